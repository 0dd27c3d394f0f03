#!/usr/bin/env bash
# Sanitizer builds and their test runs:
#   address  AddressSanitizer + UndefinedBehaviorSanitizer (+ LeakSanitizer where it works), the
#            whole test suite, in build-asan/
#   thread   ThreadSanitizer, the concurrent end-to-end tests (CTest label e2e), in build-tsan/
# The end-to-end tests start the bridge and the simulator of the same build, so the sanitizer
# watches them too: a report makes the program exit with a status that is not 0 and writes to its
# standard error, and the tests check both.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

usage() {
    cat <<'TXT'
Usage: scripts/test-sanitizers.sh [address|thread|all] [--jobs N] [--help]
Builds with MBX_SANITIZE and runs the tests under the sanitizer (default: all).
  address   ASan + UBSan (+ LSan), whole suite, build-asan/
  thread    TSan, tests labelled e2e, build-tsan/
  --jobs N  parallel build and test jobs (default: number of processors)
TXT
}

root=$MBX_ROOT
mode=all
jobs=$MBX_JOBS
while [ $# -gt 0 ]; do
    case "$1" in
        address|thread|all) mode=$1; shift ;;
        --jobs) need_value "$1" $#; jobs=$2; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        *) usage_error "unknown argument '$1'" ;;
    esac
done
positive_number --jobs "$jobs"
generator=("${MBX_GENERATOR[@]}")

# LeakSanitizer stops the process's threads with ptrace; without that right (some containers) it
# aborts every program at exit, so it is switched off there, and said so.
leaks_work() {
    local probe
    probe=$(mktemp -d "${TMPDIR:-/tmp}/mbx-lsan-XXXXXX")
    printf '#include <cstdlib>\nvoid* volatile sink;\nint main() { sink = std::malloc(64); sink = nullptr; return 0; }\n' \
        >"$probe/leak.cpp"
    local verdict=1
    if c++ -fsanitize=address "$probe/leak.cpp" -o "$probe/leak" 2>/dev/null; then
        # The probe exits non-zero when it works: keep its status out of the verdict.
        local report
        report=$(ASAN_OPTIONS=detect_leaks=1 "$probe/leak" 2>&1 || true)
        case "$report" in
            *"detected memory leaks"*) verdict=0 ;;
        esac
    fi
    rm -rf "$probe"
    return $verdict
}

configure_and_build() {
    local sanitizer=$1 build=$2
    echo "== $sanitizer: configure ($build)"
    cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DMBX_SANITIZE="$sanitizer" >/dev/null
    echo "== $sanitizer: build"
    cmake --build "$build" --parallel "$jobs" >/dev/null
}

# run_ctest <build> <parallel> <label selection...>: every selected test, parallel jobs at once;
# a failure is counted in $failures.
failures=0
run_ctest() {
    local build=$1 parallel=$2
    shift 2
    ctest --test-dir "$build" --output-on-failure --timeout 600 --no-tests=error \
        --parallel "$parallel" "$@" || failures=$((failures + 1))
}

run_address() {
    local build="$root/build-asan"
    local leaks=1
    if ! leaks_work; then
        leaks=0
        echo "== address: LeakSanitizer cannot run here (no ptrace); leak checks are off"
    fi
    configure_and_build address "$build"
    export ASAN_OPTIONS="detect_leaks=$leaks:halt_on_error=1:abort_on_error=0:exitcode=86:strict_init_order=1:check_initialization_order=1"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=87"
    export LSAN_OPTIONS="exitcode=88"
    echo "== address: ASAN_OPTIONS=$ASAN_OPTIONS"
    run_ctest "$build" "$jobs"
    unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
}

run_thread() {
    local build="$root/build-tsan"
    configure_and_build thread "$build"
    # At exit TSan sleeps atexit_sleep_ms (1 s by default) while other threads still run, to
    # catch races at exit; a tenth of that still catches them and leaves the 1 s shutdown bound
    # meaningful.
    export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:atexit_sleep_ms=100"
    echo "== thread: TSAN_OPTIONS=$TSAN_OPTIONS"
    # Only the concurrent end-to-end tests: their children are the threaded programs. TSan runs
    # several times slower, so half as many at once.
    run_ctest "$build" "$(( (jobs + 1) / 2 ))" -L e2e
    unset TSAN_OPTIONS
}

start=$SECONDS
case "$mode" in
    address) run_address ;;
    thread) run_thread ;;
    all) run_address; run_thread ;;
esac
if [ "$failures" -ne 0 ]; then
    echo "== sanitizers ($mode): $failures test run(s) failed, $((SECONDS - start)) s" >&2
    exit 1
fi
echo "== sanitizers ($mode): clean, $((SECONDS - start)) s"
