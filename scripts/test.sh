#!/usr/bin/env bash
# Builds the bridge, its tools and its tests, then runs the whole test suite with CTest.
set -euo pipefail

usage() {
    cat <<'TXT'
Usage: scripts/test.sh [--build-dir DIR] [--label LABEL] [--help]
Configures and builds everything in DIR (default: build/), then runs the tests.
  --build-dir DIR   build tree to use
  --label LABEL     run only the tests with this CTest label (unit, e2e, reliability)
TXT
}

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build"
label=""
while [ $# -gt 0 ]; do
    case "$1" in
        --build-dir) build=$2; shift 2 ;;
        --label) label=$2; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        *) echo "test.sh: unknown option '$1' (see --help)" >&2; exit 2 ;;
    esac
done

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
jobs=$(nproc 2>/dev/null || echo 2)

echo "== configure ($build)"
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
echo "== build"
cmake --build "$build" --parallel "$jobs"
echo "== test"
ctest_args=(--test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 300)
if [ -n "$label" ]; then ctest_args+=(-L "$label"); fi
ctest "${ctest_args[@]}"
