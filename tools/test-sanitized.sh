#!/usr/bin/env bash
# Builds the core and its tests under a sanitizer and runs them. Any report fails the run,
# also one from a bridge tool that a test started: every instrumented process writes its
# reports into one folder, which must stay empty.
#   tools/test-sanitized.sh asan   AddressSanitizer and UndefinedBehaviorSanitizer, every core test
#   tools/test-sanitized.sh tsan   ThreadSanitizer, the job table, cancel, tool memory, concurrency and hardware tests
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:?asan or tsan}
jobs=${JOBS:-$(nproc)}
dir=build-$kind
launcher=()
case $kind in
  asan)
    sanitizers=address,undefined
    targets=(all)
    selection=() ;;
  tsan)
    sanitizers=thread
    targets=(jobs_unit_tests core_dispatch_tests core_engine_tests jobs_bridge_tests robustness_tests jobs_hardware_tests)
    selection=(-R '(^|/)(JobTest|JobThreads|ToolQueue|RecentAnswers|ToolAnswers|ToolAnswersReal|FakeHelpers|BridgeSignals|Stress|TestHardwareEncoders|UsableHardwareEncoders)\.|^BridgeJobTest\.(Cancel|Concurrent|Terminating)|^BridgeWithFakes\.CancelJob|^HardwareJobTest\.A')
    # Some kernels randomise mappings beyond what ThreadSanitizer's memory layout allows.
    if setarch "$(uname -m)" -R true 2>/dev/null; then
      launcher=(setarch "$(uname -m)" -R)
    fi ;;
  *)
    echo "usage: $0 asan|tsan" >&2
    exit 2 ;;
esac

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLECAST_SHELL=OFF -DBRINDLECAST_PAGE_TESTS=OFF \
  -DBRINDLECAST_SANITIZE="$sanitizers" >/dev/null
cmake --build "$dir" -j "$jobs" --target "${targets[@]}"

reports=$PWD/$dir/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan"

status=0
(cd "$dir" && "${launcher[@]}" ctest --output-on-failure -j "$jobs" "${selection[@]}") || status=$?
if compgen -G "$reports/*" >/dev/null; then
  for report in "$reports"/*; do
    echo "== $report"
    cat "$report"
  done
  echo "$kind: sanitizer reports above" >&2
  status=1
fi
exit $status
