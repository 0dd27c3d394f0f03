#!/usr/bin/env bash
# Builds the bridge, its tools and its tests, then runs the whole test suite with CTest. On a
# fresh Debian machine it installs what the build needs when run as root, and otherwise names the
# packages to install.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

usage() {
    cat <<'TXT'
Usage: scripts/test.sh [--build-dir DIR] [--label LABEL] [--help]
Configures and builds everything in DIR (default: build/), then runs the tests.
  --build-dir DIR   build tree to use
  --label LABEL     run only the tests with this CTest label (unit, e2e, reliability)
Needs cmake, g++, two header-only libraries and GoogleTest (Debian: cmake g++ ninja-build
libcli11-dev nlohmann-json3-dev libgtest-dev); run as root, it installs those that are missing.
TXT
}

build="$MBX_ROOT/build"
label=""
while [ $# -gt 0 ]; do
    case "$1" in
        --build-dir) need_value "$1" $#; build=$2; shift 2 ;;
        --label) need_value "$1" $#; label=$2; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        *) usage_error "unknown option '$1'" ;;
    esac
done

ensure_packages "${MBX_BUILD_PACKAGES[@]}" "${MBX_TEST_PACKAGES[@]}"
if [ ${#MBX_GENERATOR[@]} -eq 0 ] && command -v ninja >/dev/null 2>&1; then MBX_GENERATOR=(-G Ninja); fi

echo "== configure ($build)"
cmake -S "$MBX_ROOT" -B "$build" "${MBX_GENERATOR[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
echo "== build"
cmake --build "$build" --parallel "$MBX_JOBS"
echo "== test"
ctest_args=(--test-dir "$build" --output-on-failure --parallel "$MBX_JOBS" --timeout 300)
if [ -n "$label" ]; then ctest_args+=(-L "$label"); fi
ctest "${ctest_args[@]}"
