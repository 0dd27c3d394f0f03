#!/usr/bin/env bash
# The main job without a board: builds the bridge and the simulated endpoint, starts mailbox-sim
# on a memory file and mailbox-bridge on that file, and stops both on Ctrl-C.
set -euo pipefail

usage() {
    cat <<'TXT'
Usage: scripts/run-bridge.sh [--port N] [--address HEX] [--mode ipbus|echo|silent]
                             [--file PATH] [--build-dir DIR] [--help]
Runs mailbox-bridge on the simulated endpoint until Ctrl-C (or SIGTERM).
  --port N        TCP port of the bridge (default 60001)
  --address HEX   base address of the mailbox window in the file (default 40000000)
  --mode MODE     what the simulated endpoint answers: ipbus (default), echo or silent
  --file PATH     memory file shared by the two (default: a new file in $TMPDIR or /tmp)
  --build-dir DIR where to build (default: build-run/)
Extra options for mailbox-sim can follow '--'.
TXT
}

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
port=60001
address=40000000
mode=ipbus
file=""
build="$root/build-run"
sim_extra=()
while [ $# -gt 0 ]; do
    case "$1" in
        --port) port=$2; shift 2 ;;
        --address) address=$2; shift 2 ;;
        --mode) mode=$2; shift 2 ;;
        --file) file=$2; shift 2 ;;
        --build-dir) build=$2; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        --) shift; sim_extra=("$@"); break ;;
        *) echo "run-bridge.sh: unknown option '$1' (see --help)" >&2; exit 2 ;;
    esac
done

made_file=""
if [ -z "$file" ]; then
    file=$(mktemp "${TMPDIR:-/tmp}/mailbox-bridge.XXXXXX")
    made_file=$file
fi

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
echo "run-bridge: building mailbox-bridge and mailbox-sim in $build"
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DMBX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc 2>/dev/null || echo 2)" --target mailbox-bridge mailbox-sim >/dev/null

sim_pid=""
bridge_pid=""
stop_all() {
    trap - INT TERM EXIT
    if [ -n "$bridge_pid" ]; then
        kill -INT "$bridge_pid" 2>/dev/null || true
        wait "$bridge_pid" 2>/dev/null || true
    fi
    if [ -n "$sim_pid" ]; then
        kill -TERM "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    if [ -n "$made_file" ]; then rm -f "$made_file"; fi
}
trap stop_all INT TERM EXIT

sim_log=$(mktemp "${TMPDIR:-/tmp}/mailbox-sim-log.XXXXXX")
# Each in a session of its own: Ctrl-C reaches this script alone, which stops both once, in order.
setsid "$build/mailbox-sim" --file "$file" --address "$address" --mode "$mode" "${sim_extra[@]}" \
    > >(tee "$sim_log") 2>&1 &
sim_pid=$!
for _ in $(seq 1 100); do
    if grep -q '^mailbox-sim: ready' "$sim_log" 2>/dev/null; then break; fi
    if ! kill -0 "$sim_pid" 2>/dev/null; then echo "run-bridge: mailbox-sim did not start" >&2; exit 1; fi
    sleep 0.1
done
rm -f "$sim_log"

setsid "$build/mailbox-bridge" -p "$port" -m "$address" -d "$file" &
bridge_pid=$!
sleep 0.3
if ! kill -0 "$bridge_pid" 2>/dev/null; then
    echo "run-bridge: mailbox-bridge did not start" >&2
    exit 1
fi
echo "run-bridge: connect IPbus client software to ipbustcp-2.0://localhost:$port (Ctrl-C stops)"
wait "$bridge_pid"
