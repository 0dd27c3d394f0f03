#!/usr/bin/env bash
# Cross-builds everything for aarch64 (scripts/build-arm64.sh) and runs the whole test suite,
# unit and end-to-end, under qemu-aarch64: the test programs, and the bridge and simulator they
# start, all run as arm64 programs.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

usage() {
    echo "Usage: scripts/test-arm64.sh [--dynamic] [--cpu QEMU_CPU] [--jobs N] [--timeout SECONDS] [--total-timeout SECONDS] [--no-build] [-- CTEST_ARGS...]"
}

ROOT="$MBX_ROOT"
SYSROOT=/usr/aarch64-linux-gnu
BUILD_ARGS=()
BUILD_DIR="$ROOT/build-arm64"
# Each end-to-end test runs an emulated bridge and simulator, both of which poll while a
# transaction is on: half as many tests at once as cores keeps them clear of each other (on 15
# cores the suite passes even with as many as cores).
CORES="$MBX_JOBS"
JOBS=$(( CORES / 2 > 0 ? CORES / 2 : 1 ))
TEST_TIMEOUT=300
TOTAL_TIMEOUT=2700
BUILD=1
CTEST_EXTRA=()
CPU=""


while [ $# -gt 0 ]; do
    case "$1" in
        -h|--help) usage; exit 0 ;;
        --dynamic) BUILD_ARGS+=(--dynamic); BUILD_DIR="$ROOT/build-arm64-dynamic" ;;
        --static) BUILD_ARGS+=(--static); BUILD_DIR="$ROOT/build-arm64" ;;
        --cpu) need_value "$1" $#; CPU="$2"; shift ;;
        --jobs|-j) need_value "$1" $#; JOBS="$2"; shift ;;
        --timeout) need_value "$1" $#; TEST_TIMEOUT="$2"; shift ;;
        --total-timeout) need_value "$1" $#; TOTAL_TIMEOUT="$2"; shift ;;
        --no-build) BUILD=0 ;;
        --) shift; CTEST_EXTRA=("$@"); break ;;
        *) usage_error "unknown argument: $1" ;;
    esac
    shift
done
positive_number --jobs "$JOBS"
positive_number --timeout "$TEST_TIMEOUT"
positive_number --total-timeout "$TOTAL_TIMEOUT"

QEMU="$(command -v qemu-aarch64 || command -v qemu-aarch64-static || true)"
[ -n "$QEMU" ] || die "qemu-aarch64 not found (apt-get install qemu-user)"
command -v ctest >/dev/null 2>&1 || die "ctest not found (apt-get install cmake)"
[ -e "$SYSROOT/lib/ld-linux-aarch64.so.1" ] ||
    die "$SYSROOT has no aarch64 C library (apt-get install g++-aarch64-linux-gnu)"

if [ "$BUILD" = 1 ]; then
    "$ROOT/scripts/build-arm64.sh" "${BUILD_ARGS[@]}" --jobs "$CORES"
fi
[ -f "$BUILD_DIR/CTestTestfile.cmake" ] || die "$BUILD_DIR holds no test build; run without --no-build"

# The end-to-end tests start the arm64 bridge and simulator through this emulator.
export MBX_TEST_EMULATOR="$QEMU -L $SYSROOT"
export QEMU_LD_PREFIX="$SYSROOT"
# qemu's default CPU is "max" (SVE and every other extension), so glibc picks its SVE string
# functions; --cpu names a board's core instead (cortex-a53, cortex-a72, ...). QEMU_CPU reaches
# every qemu-aarch64 started, by ctest or by the tests.
if [ -n "$CPU" ]; then
    cpus="$("$QEMU" -cpu help 2>&1 || true)"   # it lists them, then exits with status 1
    grep -w -- "${CPU%%,*}" <<<"$cpus" >/dev/null || die "qemu-aarch64 knows no CPU '$CPU' (qemu-aarch64 -cpu help)"
    export QEMU_CPU="$CPU"
else
    unset QEMU_CPU
fi
say "emulator: $MBX_TEST_EMULATOR (CPU ${QEMU_CPU:-max, the default})"

# The bridge itself under qemu: with no arguments it must refuse to start with its one-line
# error ("Error: Both port and memory address must be ... and non-zero.") and exit code 1.
set +e
output="$(timeout 60 $MBX_TEST_EMULATOR "$BUILD_DIR/mailbox-bridge" </dev/null 2>&1)"
code=$?
set -e
if [ "$code" -ne 1 ] || [[ "$output" != "Error: Both port and memory address must be "*" and non-zero." ]]; then
    die "mailbox-bridge under qemu with no arguments: exit $code, output '$output' (expected exit 1 and the 'Both port and memory address' error)"
fi
say "mailbox-bridge runs under qemu (no arguments: exit 1, '$output')"

say "running ctest in $BUILD_DIR ($JOBS jobs, ${TEST_TIMEOUT}s a test, ${TOTAL_TIMEOUT}s in all)"
cd "$BUILD_DIR"
# --timeout bounds the tests that carry no TIMEOUT of their own; mbx_add_test gives each 120 s.
set +e
timeout --kill-after=30 "$TOTAL_TIMEOUT" ctest --output-on-failure --no-tests=error \
    --parallel "$JOBS" --timeout "$TEST_TIMEOUT" "${CTEST_EXTRA[@]}" 2>&1 | tee "$BUILD_DIR/mbx-ctest.log"
code=${PIPESTATUS[0]}
set -e
summary="$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\1 \2/p' "$BUILD_DIR/mbx-ctest.log" | tail -n 1)"
if [ -n "$summary" ]; then
    read -r failed total <<<"$summary"
    echo "arm64: $((total - failed)) passed, $failed failed"
fi
if [ "$code" -eq 124 ]; then
    die "ctest did not finish within ${TOTAL_TIMEOUT}s"
elif [ "$code" -ne 0 ]; then
    die "ctest failed (exit $code); logs: $BUILD_DIR/Testing/Temporary/LastTest.log"
fi
say "all tests passed under qemu-aarch64"
