#!/usr/bin/env bash
# Measures the round trip through mailbox-bridge + mailbox-sim (echo mode) against request size,
# with mailbox-bench's in-process framed echo baseline interleaved in the same runs, prints a
# Markdown table of the figures and plots p50/p99 of both against size with gnuplot.
#
#   scripts/plot-latency.sh [-b BUILD_DIR] [-o PNG | -u] [-n REQUESTS] [-s "SIZES"] [-c CLIENTS]
#                           [-k INFLIGHT] [-r RETRIES] [-P]
#
# Everything it starts (simulator, bridge) runs on loopback and a temporary file, and is stopped
# when the script ends, however it ends. Needs jq (to read mailbox-bench --json) and, for the
# plot, gnuplot (Debian: jq gnuplot-nox).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

repo=$MBX_ROOT
build="$repo/build"
png=""
requests=5000
sizes="1 2 10 100 350 1000 2000"
clients=1
inflight=1
plot=1
retries=0
address=40000000

usage() {
    sed -n '2,10s/^# \{0,1\}//p' "$0"
    cat <<'TEXT'
Options:
  -b DIR     build directory holding mailbox-bridge, mailbox-sim, mailbox-bench (default build)
  -o PNG     where the plot goes (default: latency.png in the build directory)
  -u         update the committed plot, docs/latency.png
  -n N       measured requests per client per target and size (default 5000)
  -s SIZES   request sizes in words, blank-separated (default "1 2 10 100 350 1000 2000")
  -c C       concurrent clients (default 1)
  -k K       requests in flight per client (default 1)
  -r N       run a size again up to N times when mailbox-bench fails (default 0); every
             failure is still printed on standard error, a size that keeps failing is
             marked in the table, left out of the plot, and the script exits with 1
  -P         print the table only, no plot
TEXT
}

fail() { die "$@"; }

if [ "${1:-}" = --help ]; then
    usage
    exit 0
fi
while getopts ":b:o:un:s:c:k:r:Ph" opt; do
    case "$opt" in
        b) build=$(cd "$OPTARG" && pwd) ;;
        o) png="$OPTARG" ;;
        u) png="$repo/docs/latency.png" ;;
        n) requests="$OPTARG" ;;
        s) sizes="$OPTARG" ;;
        c) clients="$OPTARG" ;;
        k) inflight="$OPTARG" ;;
        r) retries="$OPTARG" ;;
        P) plot=0 ;;
        h) usage; exit 0 ;;
        :) usage_error "-$OPTARG needs a value" ;;
        *) usage_error "unknown option -$OPTARG" ;;
    esac
done
[ -n "$png" ] || png="$build/latency.png"

for program in mailbox-bridge mailbox-sim mailbox-bench; do
    [ -x "$build/$program" ] || fail "$build/$program is missing: build it first (cmake --build $build --target $program)"
done
command -v jq >/dev/null || fail "jq is needed to read mailbox-bench --json (apt-get install -y jq)"
if [ "$plot" = 1 ]; then
    command -v gnuplot >/dev/null || fail "gnuplot is needed for the plot (apt-get install -y gnuplot-nox), or use -P"
fi

make_work_dir plot-latency

"$build/mailbox-sim" --file "$work/memory" --address "$address" --mode echo >"$work/sim.log" 2>&1 &
pids+=($!)
await_line "$work/sim.log" "mailbox-sim: ready" "mailbox-sim"

port=$(free_port)
"$build/mailbox-bridge" -p "$port" -m "$address" -d "$work/memory" >"$work/bridge.log" 2>&1 &
pids+=($!)
await_line "$work/bridge.log" "listening" "mailbox-bridge"

# One measurement of one size into $work/run.json; false (with the reason on standard error)
# when mailbox-bench fails.
measure() {
    local words=$1
    "$build/mailbox-bench" --port "$port" --words "$words" --requests "$requests" \
        --clients "$clients" --inflight "$inflight" --baseline --json >"$work/run.json" \
        2>"$work/run.err" && return 0
    warn "mailbox-bench failed at $words words: $(tail -n 1 "$work/run.err")"
    return 1
}

data="$work/latency.tsv"
failed="$work/failed.txt"
: >"$data"
: >"$failed"
for words in $sizes; do
    warn "$words words, clients $clients, in flight $inflight"
    attempt=0
    until measure "$words"; do
        attempt=$((attempt + 1))
        if [ "$attempt" -gt "$retries" ]; then
            printf '%s\t%s\n' "$words" "$(tail -n 1 "$work/run.err")" >>"$failed"
            continue 2
        fi
    done
    jq -r --arg words "$words" '[($words | tonumber),
        .bridge.latency_us.p50, .bridge.latency_us.p99,
        .baseline.latency_us.p50, .baseline.latency_us.p99,
        .ratio.p50, .ratio.p99,
        .bridge.requests_per_second, .baseline.requests_per_second] | @tsv' \
        "$work/run.json" >>"$data"
done

echo "| words | bridge p50 µs | bridge p99 µs | baseline p50 µs | baseline p99 µs | ratio p50 | ratio p99 | bridge req/s | baseline req/s |"
echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
awk -F'\t' '{ printf "| %d | %.1f | %.1f | %.1f | %.1f | %.2f | %.2f | %.0f | %.0f |\n",
    $1, $2, $3, $4, $5, $6, $7, $8, $9 }' "$data"
awk -F'\t' '{ printf "| %d | failed: %s | | | | | | | |\n", $1, $2 }' "$failed"

if [ "$plot" = 1 ] && [ -s "$data" ]; then
    subtitle="clients $clients, in flight $inflight, $requests requests per client, size and target; loopback, $(nproc) cores"
    gnuplot -e "datafile='$data'; outfile='$png'; subtitle='$subtitle'" "$repo/scripts/plot-latency.gp"
    warn "wrote $png"
fi
[ ! -s "$failed" ] || fail "no figures for $(cut -f1 "$failed" | tr '\n' ' ')words (see the table)"
