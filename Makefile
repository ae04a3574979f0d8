# The whole set-up on a fresh Debian 12 machine: `make run` or `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test deps configure build

deps:
	@tools/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/brindlecast-desktop

# Tests that need a display get their own Xvfb from xvfb-run.
test: build
	cd $(BUILD) && xvfb-run -a -s "-screen 0 1920x1080x24" ctest --output-on-failure -j $(JOBS)
