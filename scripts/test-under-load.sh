#!/usr/bin/env bash
# Runs the test suite as a loaded machine runs it: builds once, then, round after round, several
# whole suites at once on the same processors, each with as many tests at a time as there are
# processors, so that each test gets a share of a processor (a quarter with four suites). Every
# failure is reported by its test's name; the exit status is 1 when there was any.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

usage() {
    cat <<'TXT'
Usage: scripts/test-under-load.sh [--suites N] [--rounds N] [--cpus LIST] [--tests REGEX]
                                  [--build-dir DIR] [--help]
Builds everything in DIR (default: build/), then runs N whole test suites at once, round after
round, and names every test that failed, with the round and suite of each failure.
  --suites N       suites at once in each round (default 4)
  --rounds N       rounds (default 5)
  --cpus LIST      run everything on these processors, as taskset -c takes them (9-14, 0,1);
                   default: all of them
  --tests REGEX    run only the tests whose names match (ctest -R)
  --build-dir DIR  build tree to use
Each suite runs as many tests at a time as there are processors in LIST, from its own copy of
CTest's files, so that the suites share the programs and nothing else. Logs are kept in
DIR/load/round-R-suite-S.log.
TXT
}

build="$MBX_ROOT/build"
suites=4
rounds=5
cpus=""
tests=""
while [ $# -gt 0 ]; do
    case "$1" in
        --suites) need_value "$1" $#; suites=$2; shift 2 ;;
        --rounds) need_value "$1" $#; rounds=$2; shift 2 ;;
        --cpus) need_value "$1" $#; cpus=$2; shift 2 ;;
        --tests) need_value "$1" $#; tests=$2; shift 2 ;;
        --build-dir) need_value "$1" $#; build=$2; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        *) usage_error "unknown option '$1'" ;;
    esac
done
positive_number --suites "$suites"
positive_number --rounds "$rounds"
[[ -z "$cpus" || "$cpus" =~ ^[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*$ ]] ||
    usage_error "--cpus takes a list of processors such as 9-14 or 0,1, not '$cpus'"

# pinned COMMAND...: runs it on the chosen processors.
pinned() {
    if [ -n "$cpus" ]; then taskset -c "$cpus" "$@"; else "$@"; fi
}

# The number of processors in a taskset list such as 0,2-5.
count_cpus() {
    local total=0 part
    IFS=, read -ra parts <<<"$1"
    for part in "${parts[@]}"; do
        if [[ "$part" == *-* ]]; then
            total=$((total + ${part#*-} - ${part%-*} + 1))
        else
            total=$((total + 1))
        fi
    done
    echo "$total"
}

if [ -n "$cpus" ]; then
    command -v taskset >/dev/null 2>&1 || die "--cpus needs taskset (Debian: util-linux)"
    per_suite=$(count_cpus "$cpus")
    [ "$per_suite" -gt 0 ] || usage_error "--cpus names no processor"
else
    per_suite=$(nproc)
fi

ensure_packages "${MBX_BUILD_PACKAGES[@]}" "${MBX_TEST_PACKAGES[@]}"
mkdir -p "$build"
build=$(cd "$build" && pwd)
say "configure and build ($build)"
cmake -S "$MBX_ROOT" -B "$build" "${MBX_GENERATOR[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
pinned cmake --build "$build" --parallel "$MBX_JOBS" >/dev/null

# Each suite gets its own copy of CTest's files (they name the programs by absolute paths), so
# that the suites never write one log or one file of test times together.
logs="$build/load"
rm -rf "$logs"
mkdir -p "$logs"
suite_dir() { echo "$logs/suite-$1"; }
for suite in $(seq "$suites"); do
    mkdir -p "$(suite_dir "$suite")"
    (cd "$build" && find . -name CTestTestfile.cmake -print0 |
        xargs -0 -I{} cp --parents {} "$(suite_dir "$suite")/")
done

ctest_args=(--output-on-failure --parallel "$per_suite" --timeout 300)
if [ -n "$tests" ]; then ctest_args+=(-R "$tests"); fi

say "$rounds rounds of $suites suites at once, $per_suite tests at a time each${cpus:+, on processors $cpus}"
failures=()
failed_runs=0
runs=()
# An interrupted check leaves no suite running.
stop_runs() {
    local pid
    for pid in "${runs[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop_runs EXIT
for round in $(seq "$rounds"); do
    started=$SECONDS
    runs=()
    for suite in $(seq "$suites"); do
        log="$logs/round-$round-suite-$suite.log"
        pinned ctest --test-dir "$(suite_dir "$suite")" "${ctest_args[@]}" >"$log" 2>&1 &
        runs+=("$!")
    done
    round_failures=0
    for suite in $(seq "$suites"); do
        log="$logs/round-$round-suite-$suite.log"
        if wait "${runs[$((suite - 1))]}"; then continue; fi
        failed_runs=$((failed_runs + 1))
        # ctest's list of failures: "  12 - Suite.Test (Failed)" after "The following tests FAILED:".
        names=$(sed -n '/The following tests FAILED:/,$s/^[[:space:]]*[0-9]* - \([^ ]*\).* (.*$/\1/p' "$log")
        [ -n "$names" ] || names="(no test named: see $log)"
        while IFS= read -r name; do
            failures+=("round $round, suite $suite: $name")
            round_failures=$((round_failures + 1))
        done <<<"$names"
    done
    runs=()
    summary=$(grep -h "tests passed" "$logs"/round-"$round"-suite-*.log | sed 's/^[[:space:]]*//' |
        paste -sd ';' -)
    say "round $round: $round_failures failures in $((SECONDS - started)) s ($summary)"
done

for failure in "${failures[@]}"; do
    say "FAILED $failure"
done
say "$((rounds * suites)) suite runs, $failed_runs failed, ${#failures[@]} test failures"
[ ${#failures[@]} -eq 0 ]
