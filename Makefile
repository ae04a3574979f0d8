# The whole set-up on a fresh Debian 12 machine: `make run` or `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test deps configure build test-sanitizers fuzz

deps:
	@tools/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/brindlecast-desktop

# The Debian package brindlecast-desktop_<version>_<architecture>.deb, left in $(BUILD).
.PHONY: package
package: build
	cd $(BUILD) && cpack -G DEB

# Tests that need a display get their own Xvfb from xvfb-run; -noreset keeps it from
# refusing a test that connects while it resets after the last window closed. Then the
# core's tests again under sanitizers, and a short pass of each fuzzer.
test: build
	cd $(BUILD) && xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" ctest --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory test-sanitizers

test-sanitizers: deps
	JOBS=$(JOBS) tools/test-sanitized.sh asan
	JOBS=$(JOBS) tools/test-sanitized.sh tsan
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=10

# Each fuzzer for FUZZ_SECONDS; crashing inputs land in build-fuzz/crashes/.
FUZZ_SECONDS ?= 60
fuzz: deps
	@cmake -S fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-16 -DBRINDLECAST_FUZZ_SECONDS=$(FUZZ_SECONDS) >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	cd build-fuzz && ctest --output-on-failure -j $(JOBS)

# Benchmarks in their own optimised build, printed as one table (see docs/performance.md).
# Not part of `make test`: the figures are measurements, not checks.
.PHONY: bench
bench: deps
	@cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build-bench -j $(JOBS) --target brindlecast-bridge brindlecast-probe brindlecast-desktop brindlecast-shell-probe \
		brindlecast-window-bench
	xvfb-run -a -s "-screen 0 1920x1080x24" bench/run.py build-bench
