#!/usr/bin/env bash
# Cross-builds everything (bridge, tools, tests) for 64-bit Arm Linux with Debian's
# g++-aarch64-linux-gnu, statically linked unless --dynamic is given.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

usage() {
    echo "Usage: scripts/build-arm64.sh [--dynamic] [--no-tests] [--build-dir DIR] [--jobs N] [--clean] [-- CMAKE_ARGS...]"
}

ROOT="$MBX_ROOT"
TOOLCHAIN="$ROOT/cmake/aarch64-linux-gnu.cmake"
STATIC=ON
TESTS=ON
BUILD_DIR=""
JOBS="$MBX_JOBS"
CLEAN=0
EXTRA=()
CONFIGURE_TIMEOUT="${MBX_CONFIGURE_TIMEOUT:-600}"
BUILD_TIMEOUT="${MBX_BUILD_TIMEOUT:-2400}"


while [ $# -gt 0 ]; do
    case "$1" in
        -h|--help) usage; exit 0 ;;
        --dynamic) STATIC=OFF ;;
        --static) STATIC=ON ;;
        --no-tests) TESTS=OFF ;;
        --build-dir) need_value "$1" $#; BUILD_DIR="$2"; shift ;;
        --jobs|-j) need_value "$1" $#; JOBS="$2"; shift ;;
        --clean) CLEAN=1 ;;
        --) shift; EXTRA=("$@"); break ;;
        *) usage_error "unknown argument: $1" ;;
    esac
    shift
done
positive_number --jobs "$JOBS"

if [ -z "$BUILD_DIR" ]; then
    if [ "$STATIC" = ON ]; then BUILD_DIR="$ROOT/build-arm64"; else BUILD_DIR="$ROOT/build-arm64-dynamic"; fi
fi
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$PWD/$BUILD_DIR" ;; esac
[ "$BUILD_DIR" != "$ROOT/build" ] || die "$ROOT/build is the native build tree; choose another --build-dir"

need() { command -v "$1" >/dev/null 2>&1 || die "$1 not found (apt-get install $2)"; }
need cmake cmake
need timeout coreutils
need aarch64-linux-gnu-g++ g++-aarch64-linux-gnu
if [ "$TESTS" = ON ]; then
    command -v qemu-aarch64 >/dev/null 2>&1 || command -v qemu-aarch64-static >/dev/null 2>&1 ||
        die "qemu-aarch64 not found: the tests are discovered by running them (apt-get install qemu-user)"
    [ -f /usr/src/googletest/CMakeLists.txt ] ||
        die "/usr/src/googletest not found: GoogleTest is compiled for aarch64 from it (apt-get install googletest)"
fi

GENERATOR=()
if [ "$CLEAN" = 1 ] && [ -d "$BUILD_DIR" ]; then
    say "removing $BUILD_DIR"
    rm -rf "$BUILD_DIR"
fi
if [ -f "$BUILD_DIR/CMakeCache.txt" ]; then
    grep -q "^CMAKE_TOOLCHAIN_FILE:.*=$TOOLCHAIN\$" "$BUILD_DIR/CMakeCache.txt" ||
        die "$BUILD_DIR was configured without $TOOLCHAIN; rerun with --clean"
else
    GENERATOR=("${MBX_GENERATOR[@]}")
fi

if [ "$STATIC" = ON ]; then LINK=static; else LINK=dynamic; fi
mkdir -p "$BUILD_DIR"
LOG="$BUILD_DIR/mbx-configure.log"
say "configuring $BUILD_DIR (aarch64, $LINK, tests $TESTS)"
timeout "$CONFIGURE_TIMEOUT" cmake -S "$ROOT" -B "$BUILD_DIR" "${GENERATOR[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DMBX_STATIC="$STATIC" \
    -DMBX_BUILD_TESTS="$TESTS" \
    "${EXTRA[@]}" >"$LOG" 2>&1 || {
    tail -n 30 "$LOG" >&2
    die "configure failed (log: $LOG)"
}

say "building with $JOBS jobs"
start=$SECONDS
timeout "$BUILD_TIMEOUT" cmake --build "$BUILD_DIR" --parallel "$JOBS" ||
    die "build failed (or took more than ${BUILD_TIMEOUT}s)"
say "built in $((SECONDS - start))s: $BUILD_DIR"

for prog in mailbox-bridge mailbox-sim mailbox-bench; do
    [ -f "$BUILD_DIR/$prog" ] || die "$BUILD_DIR/$prog was not built"
    machine="$(aarch64-linux-gnu-readelf -h "$BUILD_DIR/$prog" | sed -n 's/^ *Machine: *//p')"
    case "$machine" in *AArch64*) ;; *) die "$prog is not an AArch64 program (Machine: $machine)" ;; esac
    if aarch64-linux-gnu-readelf -l "$BUILD_DIR/$prog" | grep -q 'Requesting program interpreter'; then
        kind="dynamically linked"
        [ "$STATIC" = OFF ] || die "$prog is dynamically linked although MBX_STATIC=ON"
    else
        kind="statically linked"
    fi
    say "  $prog: AArch64, $kind"
done
