#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz/), replays each target's seed corpus, then
# fuzzes each target for a bounded time on a copy of its corpus (the committed corpus never
# grows). Prints the executions of every target; exits non-zero when any target finds a fault,
# leaving the crashing input in build-fuzz/fuzz-artifacts/.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

usage() {
    cat <<'TXT'
Usage: scripts/fuzz.sh [--seconds N] [--build-dir DIR] [--target NAME] [--help]
Builds the fuzz targets with clang++ and runs each one for N seconds (default 15; four targets
make about a minute).
  --seconds N      fuzzing time per target
  --build-dir DIR  build tree (default: build-fuzz/ in the repository)
  --target NAME    run only this target (fuzz_frame_reader, fuzz_reply_decoding,
                   fuzz_window_transfers, fuzz_ipbus_packets)
Needs Debian's clang-14 and libclang-rt-14-dev (libFuzzer and the sanitizer runtimes).
TXT
}

root=$MBX_ROOT
build="$root/build-fuzz"
seconds=15
only=""
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) need_value "$1" $#; seconds=$2; shift 2 ;;
        --build-dir) need_value "$1" $#; build=$2; shift 2 ;;
        --target) need_value "$1" $#; only=$2; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        *) usage_error "unknown option '$1'" ;;
    esac
done
positive_number --seconds "$seconds"

compiler=""
for candidate in clang++ clang++-14; do
    if command -v "$candidate" >/dev/null 2>&1; then compiler=$(command -v "$candidate"); break; fi
done
[ -n "$compiler" ] || die "clang++ not found (apt-get install clang-14 libclang-rt-14-dev)"
generator=("${MBX_GENERATOR[@]}")
jobs=$MBX_JOBS

echo "== fuzz: configure ($build, $compiler)"
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="$compiler" -DMBX_FUZZ=ON -DMBX_BUILD_TESTS=OFF >/dev/null
echo "== fuzz: build"
cmake --build "$build" --target fuzzers --parallel "$jobs" >/dev/null

# Inputs a target reads at most: enough for its structure, small enough to mutate quickly.
max_len_of() {
    case "$1" in
        fuzz_frame_reader) echo 8192 ;;
        fuzz_reply_decoding) echo 8192 ;;
        fuzz_window_transfers) echo 512 ;;
        fuzz_ipbus_packets) echo 4096 ;;
        *) echo 4096 ;;
    esac
}

artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
work=$(mktemp -d "${TMPDIR:-/tmp}/mbx-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT
# Leaks count as faults; a sanitizer report makes the run fail.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:allocator_may_return_null=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

failed=0
summary=()
for binary in "$build"/fuzz/fuzz_*; do
    [ -x "$binary" ] || continue
    name=$(basename "$binary")
    if [ -n "$only" ] && [ "$name" != "$only" ]; then continue; fi
    seeds="$root/fuzz/corpus/$name"
    log="$work/$name.log"

    echo "== fuzz: $name: replaying $(ls "$seeds" | wc -l) seeds"
    if ! timeout 120 "$binary" -rss_limit_mb=2048 "$seeds"/* </dev/null >"$log" 2>&1; then
        warn "$name fails on its seed corpus:"
        tail -n 30 "$log" >&2
        failed=1
        summary+=("$name: FAILED on the seed corpus")
        continue
    fi

    corpus="$work/$name.corpus"
    mkdir -p "$corpus"
    cp "$seeds"/* "$corpus"/
    echo "== fuzz: $name: fuzzing for ${seconds} s"
    status=0
    timeout $((seconds + 120)) "$binary" -max_total_time="$seconds" -max_len="$(max_len_of "$name")" \
        -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
        "$corpus" </dev/null >"$log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    units=$(ls "$corpus" | wc -l)
    if [ "$status" -ne 0 ]; then
        warn "$name found a fault (exit $status):"
        tail -n 40 "$log" >&2
        failed=1
        summary+=("$name: FAILED after ${runs:-?} executions (input in $artifacts)")
    else
        summary+=("$name: ${runs:-?} executions in ${seconds} s, corpus $(ls "$seeds" | wc -l) -> $units inputs")
    fi
done

echo "== fuzz: summary"
for line in "${summary[@]}"; do echo "  $line"; done
if [ ${#summary[@]} -eq 0 ]; then
    warn "no fuzz target ran"
    exit 1
fi
exit "$failed"
