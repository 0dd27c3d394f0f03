#!/usr/bin/env bash
# The main job without a board: builds the bridge and the simulated endpoint, starts mailbox-sim
# on a memory file and mailbox-bridge on that file, and stops both on Ctrl-C. On a fresh Debian
# machine it installs what the build needs when run as root, and otherwise names the packages.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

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
Needs cmake, g++ and two header-only libraries (Debian: cmake g++ ninja-build libcli11-dev
nlohmann-json3-dev); run as root, it installs those missing.
TXT
}

port=60001
address=40000000
mode=ipbus
file=""
build="$MBX_ROOT/build-run"
sim_extra=()
while [ $# -gt 0 ]; do
    case "$1" in
        --port) need_value "$1" $#; port=$2; shift 2 ;;
        --address) need_value "$1" $#; address=$2; shift 2 ;;
        --mode) need_value "$1" $#; mode=$2; shift 2 ;;
        --file) need_value "$1" $#; file=$2; shift 2 ;;
        --build-dir) need_value "$1" $#; build=$2; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        --) shift; sim_extra=("$@"); break ;;
        *) usage_error "unknown option '$1'" ;;
    esac
done

ensure_packages "${MBX_BUILD_PACKAGES[@]}"
if [ ${#MBX_GENERATOR[@]} -eq 0 ] && command -v ninja >/dev/null 2>&1; then MBX_GENERATOR=(-G Ninja); fi

made_file=""
if [ -z "$file" ]; then
    file=$(mktemp "${TMPDIR:-/tmp}/mailbox-bridge.XXXXXX")
    made_file=$file
fi

say "building mailbox-bridge and mailbox-sim in $build"
cmake -S "$MBX_ROOT" -B "$build" "${MBX_GENERATOR[@]}" -DCMAKE_BUILD_TYPE=Release -DMBX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --parallel "$MBX_JOBS" --target mailbox-bridge mailbox-sim >/dev/null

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
    if ! kill -0 "$sim_pid" 2>/dev/null; then die "mailbox-sim did not start"; fi
    sleep 0.1
done
rm -f "$sim_log"

setsid "$build/mailbox-bridge" -p "$port" -m "$address" -d "$file" &
bridge_pid=$!
sleep 0.3
if ! kill -0 "$bridge_pid" 2>/dev/null; then
    die "mailbox-bridge did not start"
fi
echo "run-bridge: connect IPbus client software to ipbustcp-2.0://localhost:$port (Ctrl-C stops)"
wait "$bridge_pid"
