#!/usr/bin/env bash
# Counts, from outside the program, the accesses that mailbox-bridge makes to its memory window
# per transaction, with -r page and with -r exact: the bridge runs under valgrind's lackey
# (--trace-mem=yes), which logs every load and store of the process, and the accesses that fall
# inside the bridge's mapping of the window are counted. mailbox-sim (echo mode) answers on a
# memory file, and mailbox-bench sends the echo requests.
#
#   scripts/count-window-accesses.sh [-b BUILD_DIR] [-n REQUESTS] [-s "SIZES"] [-a MICROSECONDS]
#
# On a board every access is one round trip on the bus to the programmable logic, so the table
# also gives the bus time that the accesses stand for at a given time per access.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

build="$MBX_ROOT/build"
requests=20
sizes="1 3 350 2000"
access_us=0.5
address=40000000

usage() {
    sed -n '2,11s/^# \{0,1\}//p' "$0"
    cat <<'TEXT'
Options:
  -b DIR     build directory holding mailbox-bridge, mailbox-sim, mailbox-bench (default build)
  -n N       echo requests per mode and size (default 20)
  -s SIZES   request sizes in words, blank-separated (default "1 3 350 2000")
  -a US      bus time of one access in microseconds, for the last column (default 0.5)
Needs valgrind. Each mode and size runs a bridge of its own (some 5 s each under lackey).
TEXT
}

if [ "${1:-}" = --help ]; then
    usage
    exit 0
fi
while getopts ":b:n:s:a:h" opt; do
    case "$opt" in
        b) build=$(cd "$OPTARG" && pwd) ;;
        n) requests="$OPTARG" ;;
        s) sizes="$OPTARG" ;;
        a) access_us="$OPTARG" ;;
        h) usage; exit 0 ;;
        :) usage_error "-$OPTARG needs a value" ;;
        *) usage_error "unknown option -$OPTARG" ;;
    esac
done
shift $((OPTIND - 1))
[ $# -eq 0 ] || usage_error "unexpected argument: $1"
positive_number -n "$requests"
for words in $sizes; do positive_number -s "$words"; done
[[ "$access_us" =~ ^[0-9]+(\.[0-9]+)?$ ]] || usage_error "-a must be a number of microseconds, not '$access_us'"

for program in mailbox-bridge mailbox-sim mailbox-bench; do
    [ -x "$build/$program" ] || die "$build/$program is missing: build it first (cmake --build $build --target $program)"
done
command -v valgrind >/dev/null || die "valgrind is needed (apt-get install -y valgrind)"

make_work_dir count-window-accesses

"$build/mailbox-sim" --file "$work/memory" --address "$address" --mode echo >"$work/sim.log" 2>&1 &
pids+=($!)
await_line "$work/sim.log" "mailbox-sim: ready" "mailbox-sim" 100

# Prints "<loads> <stores> <status> <other>": the accesses inside [lo, hi) of the trace on
# standard input, those of them to the status block's two granules, and those that were not one
# aligned 8-byte granule.
count_window() {
    mawk -v lo="$1" -v hi="$2" '
        function hex(text,    i, n) {
            n = 0
            for (i = 1; i <= length(text); i++)
                n = n * 16 + index("0123456789abcdef", substr(text, i, 1)) - 1
            return n
        }
        BEGIN { low = hex(lo); high = hex(hi) }
        /^ [LSM] / {
            split($2, part, ",")
            at = hex(part[1])
            if (at < low || at >= high) next
            if ($1 == "L" || $1 == "M") loads++
            if ($1 == "S" || $1 == "M") stores++
            if (at - low < 16) status++
            if (part[2] != 8 || (at - low) % 8 != 0) other++
        }
        END { printf "%d %d %d %d\n", loads, stores, status, other }'
}

# One bridge under lackey in mode, requests echo requests of words words; prints the counts.
measure() {
    local mode=$1 words=$2 trace="$work/trace" log="$work/bridge.log" port pid range skip
    port=$(free_port)
    valgrind --tool=lackey --trace-mem=yes --log-file="$trace" \
        "$build/mailbox-bridge" -p "$port" -m "$address" -d "$work/memory" -r "$mode" \
        >"$log" 2>&1 &
    pid=$!
    pids+=("$pid")
    await_line "$log" "Memory window:" "mailbox-bridge under valgrind" 600
    range=$(awk -v file="$work/memory" '$6 == file { print $1; exit }' "/proc/$pid/maps")
    [ -n "$range" ] || die "the bridge's mapping of $work/memory is not in /proc/$pid/maps"
    # Everything logged so far is the start-up, before any transaction.
    skip=$(stat -c %s "$trace")
    "$build/mailbox-bench" --port "$port" --mode echo --words "$words" --requests "$requests" \
        --warmup 0 --timeout-ms 60000 >"$work/bench.log" 2>&1 ||
        die "mailbox-bench failed: $(tail -n 3 "$work/bench.log")"
    grep -q "all $requests measured replies verified" "$work/bench.log" ||
        die "mailbox-bench did not verify every reply: $(tail -n 3 "$work/bench.log")"
    kill -INT "$pid"
    wait "$pid" || die "the bridge under valgrind did not stop in order: $(tail -n 3 "$log")"
    tail -c +"$((skip + 1))" "$trace" | count_window "${range%-*}" "${range#*-}"
}

say "accesses to the memory window per transaction, counted by valgrind's lackey ($requests echo requests per row; bus time at $access_us us per access)"
printf '%-6s %6s %9s %7s %7s %6s %12s\n' mode words accesses loads stores polls "bus time us"
misshapen=0
for mode in page exact; do
    for words in $sizes; do
        read -r loads stores status other < <(measure "$mode" "$words")
        misshapen=$((misshapen + other))
        # The status block: three reads (page) or two (exact) before the request, then one
        # access per poll in exact mode, two in page mode.
        awk -v mode="$mode" -v words="$words" -v n="$requests" -v loads="$loads" \
            -v stores="$stores" -v status="$status" -v us="$access_us" 'BEGIN {
                polls = mode == "page" ? (status / n - 3) / 2 : status / n - 2
                printf "%-6s %6d %9.1f %7.1f %7.1f %6.1f %12.1f\n", mode, words,
                       (loads + stores) / n, loads / n, stores / n, polls,
                       (loads + stores) / n * us
            }'
    done
done
if [ "$misshapen" -ne 0 ]; then
    die "$misshapen accesses to the window were not one aligned 8-byte granule"
fi
say "every access to the window was one aligned 8-byte granule"
