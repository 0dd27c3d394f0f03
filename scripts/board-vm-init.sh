#!/bin/sh
# /init of the emulated board that scripts/test-board-vm.sh boots: a busybox initramfs with the
# static arm64 programs and no root file system. It runs the bridge on the kernel's /dev/mem at
# 0x78000000, past the kernel's RAM (mem=896M), with mailbox-sim playing the firmware on the same
# physical memory, and checks it, as it is, with -r exact and over UDP (-U), directly and through
# mailbox-bench's lossy relay. Every step is bounded in time. It prints one line per check,
# "board: PASS <check>" or "board: FAIL <check>: <why>", which the host script collects, lets the
# host run its own clients through the forwarded port when it prints "board: host-<mode> ready"
# (the host answers on the console; "board: host-<mode> skipped" when the bridge could not start),
# and powers the machine off at the end.

PATH=/bin:/usr/bin
export PATH
/bin/busybox --install -s /bin
mount -t devtmpfs devtmpfs /dev
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mkdir -p /tmp
mount -t tmpfs tmpfs /tmp
# Kernel messages on the console would break the lines the host reads.
dmesg -n 1

ADDRESS=78000000
PORT=60001
ERROR_PORT=60002
UDP_PORT=50001
RELAY_PORT=50002
HOST_WAIT=120
MODULES=/lib/modules
PASSED=0
FAILED=0
SIM=""
BRIDGE=""

say() { echo "board: $*"; }
pass() { PASSED=$((PASSED + 1)); say "PASS $1"; }
fail() { FAILED=$((FAILED + 1)); say "FAIL $1: $2"; }

# wait_for_line FILE TEXT SECONDS: succeeds once FILE holds a line that starts with TEXT.
wait_for_line() {
    tries=$(($3 * 10))
    while [ "$tries" -gt 0 ]; do
        grep -q "^$2" "$1" 2>/dev/null && return 0
        usleep 100000
        tries=$((tries - 1))
    done
    return 1
}

# stop_process PID: SIGINT, then SIGKILL after 10 s; leaves the exit status in STOP_STATUS.
stop_process() {
    kill -INT "$1" 2>/dev/null
    (sleep 10 && kill -KILL "$1" 2>/dev/null) &
    watchdog=$!
    wait "$1"
    STOP_STATUS=$?
    kill "$watchdog" 2>/dev/null
    wait "$watchdog" 2>/dev/null
}

start_sim() {
    mailbox-sim --device /dev/mem --address "$ADDRESS" --mode "$1" </dev/null >/tmp/sim.out 2>&1 &
    SIM=$!
    wait_for_line /tmp/sim.out "mailbox-sim: ready" 20 && return 0
    fail "sim-$1-start" "$(cat /tmp/sim.out)"
    return 1
}

# start_bridge [OPTION...]: the options follow the port and the address.
start_bridge() {
    mailbox-bridge -p "$PORT" -m "0x$ADDRESS" "$@" </dev/null >/tmp/bridge.out 2>/tmp/bridge.err &
    BRIDGE=$!
    # The listening line comes before the device is mapped: a failed map follows it at once.
    if wait_for_line /tmp/bridge.out "Server is listening on port $PORT" 20; then
        sleep 1
        kill -0 "$BRIDGE" 2>/dev/null && return 0
    fi
    fail "bridge-start" "$(cat /tmp/bridge.out /tmp/bridge.err)"
    return 1
}

stop_both() {
    [ -n "$BRIDGE" ] && stop_process "$BRIDGE"
    [ -n "$SIM" ] && stop_process "$SIM"
    BRIDGE=""
    SIM=""
}

# bench CHECK ARGS...: one mailbox-bench run that must verify every reply.
bench() {
    check=$1
    shift
    if timeout 90 mailbox-bench --port "$PORT" "$@" </dev/null >/tmp/bench.out 2>&1 &&
        grep -q "measured replies verified" /tmp/bench.out; then
        pass "$check"
    else
        fail "$check" "$(tail -n 3 /tmp/bench.out | tr '\n' ' ')"
    fi
}

# udp_bench CHECK ARGS...: bench over UDP to the bridge's UDP port (or, in ARGS, another one).
udp_bench() {
    check=$1
    shift
    bench "$check" --transport udp --udp-port "$UDP_PORT" "$@"
}

# The bench through its own relay, which drops, duplicates and reorders 5 % of the datagrams each
# way: every request must still get its verified reply, none given up, and the relay must say
# what it did when it stops. A reply counts as late after 100 ms: emulated, the bridge may be
# held up longer than ControlHub's 20 ms while a loss is being repaired.
udp_relay_check() {
    mailbox-bench --relay --port "$RELAY_PORT" --relay-to "127.0.0.1:$UDP_PORT" --drop 5 \
        --duplicate 5 --reorder 5 --seed 11 </dev/null >/tmp/relay.out 2>&1 &
    relay=$!
    if ! wait_for_line /tmp/relay.out "mailbox-bench: relay listening" 20; then
        fail udp-through-lossy-relay "the relay did not start: $(cat /tmp/relay.out)"
        stop_process "$relay"
        return
    fi
    timeout 120 mailbox-bench --transport udp --udp-port "$RELAY_PORT" --mode ipbus \
        --requests 300 --inflight 4 --warmup 0 --udp-wait-ms 100 </dev/null >/tmp/bench.out 2>&1
    status=$?
    stop_process "$relay"
    if [ "$status" -eq 0 ] && grep -q "all 300 measured replies verified" /tmp/bench.out &&
        grep -q " 0 requests given up" /tmp/bench.out &&
        grep -q "^mailbox-bench: relay stopped; toward the target: " /tmp/relay.out; then
        pass udp-through-lossy-relay
    else
        fail udp-through-lossy-relay "exit $status: $(tail -n 2 /tmp/bench.out | tr '\n' ' ') $(tail -n 1 /tmp/relay.out)"
    fi
}

# UDP and TCP through the same bridge, single reads, one and 16 in flight; emulated, only the
# ratios mean anything.
udp_figures() {
    for inflight in 1 16; do
        if timeout 120 mailbox-bench --transport both --port "$PORT" --udp-port "$UDP_PORT" \
            --mode ipbus --words 3 --requests 1000 --inflight "$inflight" \
            </dev/null >/tmp/figures.out 2>&1; then
            sed -n -E "s/^(bridge|udp|ratio) .*/board: figure udp, $inflight in flight: &/p" \
                /tmp/figures.out
        else
            fail "udp-figures-$inflight-in-flight" "$(tail -n 1 /tmp/figures.out)"
        fi
    done
}

udp_echo_checks() {
    udp_bench udp-echo-350-words --mode echo --words 350 --requests 200 --warmup 10
    udp_bench udp-echo-1-4000-words --mode echo --words 1-4000 --requests 200 --warmup 10 \
        --inflight 4 --byte-order big
}

udp_ipbus_checks() {
    udp_bench udp-ipbus-bench --mode ipbus --requests 500 --warmup 10 --inflight 16
    udp_bench udp-ipbus-two-clients --mode ipbus --requests 300 --warmup 10 --clients 2
    bench udp-and-tcp-bench --transport both --udp-port "$UDP_PORT" --mode ipbus --requests 300 \
        --warmup 10
    udp_relay_check
    udp_figures
}

# host_phase MODE: the host's clients reach the bridge through the forwarded port meanwhile.
host_phase() {
    say "host-$1 ready"
    if read -t "$HOST_WAIT" answer && [ "$answer" = "host-$1 done" ]; then
        return 0
    fi
    fail "host-$1-wait" "the host did not answer within ${HOST_WAIT}s"
}

bring_up_network() {
    for module in failover net_failover virtio_mmio virtio_net; do
        insmod "$MODULES/$module.ko" || { fail network "insmod $module failed"; return 1; }
    done
    tries=50
    while [ ! -e /sys/class/net/eth0 ] && [ "$tries" -gt 0 ]; do
        usleep 100000
        tries=$((tries - 1))
    done
    ip link set lo up &&
        ip addr add 10.0.2.15/24 dev eth0 &&
        ip link set eth0 up &&
        pass network && return 0
    fail network "eth0 did not come up"
    return 1
}

# echo_sizes PREFIX REQUESTS: an echo of every size, each check's name after PREFIX.
echo_sizes() {
    for words in 1 2 350 2000 4000; do
        bench "$1echo-$words-words" --mode echo --words "$words" --requests "$2" --warmup 10
    done
}

echo_checks() {
    echo_sizes "" 200
    # Two clients of their own, each with its own connection and request sizes.
    timeout 90 mailbox-bench --port "$PORT" --mode echo --words 1-2000 --requests 300 --seed 7 \
        </dev/null >/tmp/client-a.out 2>&1 &
    client_a=$!
    timeout 90 mailbox-bench --port "$PORT" --mode echo --words 350 --requests 300 --seed 8 \
        </dev/null >/tmp/client-b.out 2>&1 &
    client_b=$!
    wait "$client_a"
    status_a=$?
    wait "$client_b"
    status_b=$?
    if [ "$status_a" -eq 0 ] && [ "$status_b" -eq 0 ] &&
        grep -q "all 300 measured replies verified" /tmp/client-a.out &&
        grep -q "all 300 measured replies verified" /tmp/client-b.out; then
        pass two-concurrent-clients
    else
        fail two-concurrent-clients "exit $status_a and $status_b: $(tail -n 1 /tmp/client-a.out) / $(tail -n 1 /tmp/client-b.out)"
    fi
}

# The round trip against the in-process echo baseline; emulated, only the ratios mean anything.
latency_figures() {
    for words in 1 350 2000; do
        if timeout 120 mailbox-bench --port "$PORT" --mode echo --words "$words" --requests 1000 \
            --baseline </dev/null >/tmp/figures.out 2>&1; then
            sed -n -E "s/^(bridge|baseline|ratio) .*/board: figure $words words: &/p" /tmp/figures.out
        else
            fail "latency-$words-words" "$(tail -n 1 /tmp/figures.out)"
        fi
    done
}

# A write and its read-back in one IPbus packet: header, write of 0xcafe1234 to 0x123, read of
# 0x123. The reply must hold the write's and the read's headers with info code 0, and the value.
ipbus_read_back() {
    echo 00000018 f0000020 1f010120 23010000 3412feca 0f020120 23010000 | tr -d ' ' |
        xxd -r -p | timeout 10 nc 127.0.0.1 "$PORT" | xxd -p | tr -d '\n' >/tmp/read-back.hex
    case "$(cat /tmp/read-back.hex)" in
        ????????f000002010010120000201203412feca*) pass ipbus-write-read-back ;;
        *) fail ipbus-write-read-back "reply $(cat /tmp/read-back.hex)" ;;
    esac
}

# The bridge that reads only the words a transaction needs (-r exact) on the same memory.
exact_checks() {
    if start_sim echo && start_bridge -r exact; then
        echo_sizes exact- 100
        bench exact-echo-1-2000-words --mode echo --words 1-2000 --requests 100 --seed 9
    fi
    stop_both
    if start_sim ipbus && start_bridge -r exact; then
        bench exact-ipbus-bench --mode ipbus --words 3-2000 --requests 300 --warmup 10
    fi
    stop_both
}

ipbus_checks() {
    bench ipbus-bench --mode ipbus --requests 500 --warmup 10
    bench ipbus-bench-large --mode ipbus --words 1000-2000 --requests 100 --warmup 10
    ipbus_read_back
}

# SIGINT: stdout is the listening line, the line that names the window, a line per client, then
# the two stop lines; status 0.
sigint_check() {
    stop_process "$BRIDGE"
    BRIDGE=""
    first=$(head -n 2 /tmp/bridge.out | tr '\n' '|')
    last=$(tail -n 2 /tmp/bridge.out | tr '\n' '|')
    others=$(sed '1,2d' /tmp/bridge.out | grep -v -c '^Client connected: [0-9.]*:[0-9]*$')
    if [ "$STOP_STATUS" -eq 0 ] &&
        [ "$first" = "Server is listening on port $PORT|Memory window: 524288 bytes at 0x$ADDRESS of /dev/mem|" ] &&
        [ "$last" = "Interrupt signal (2) received.|Server stopped.|" ] && [ "$others" -eq 2 ]; then
        pass sigint
    else
        fail sigint "exit $STOP_STATUS, stdout: $(tr '\n' '|' </tmp/bridge.out)"
    fi
}

# device_error CHECK ADDRESS EXPECTED: the bridge refuses the address with EXPECTED on standard
# error after the listening line, and exit status 1.
device_error() {
    timeout 20 mailbox-bridge -p "$ERROR_PORT" -m "$2" </dev/null >/tmp/error.out 2>/tmp/error.err
    status=$?
    if [ "$status" -eq 1 ] && [ "$(cat /tmp/error.out)" = "Server is listening on port $ERROR_PORT" ] &&
        [ "$(cat /tmp/error.err)" = "$3" ]; then
        pass "$1"
    else
        fail "$1" "exit $status, stdout '$(cat /tmp/error.out)', stderr '$(cat /tmp/error.err)'"
    fi
}

# Nothing answers at 0x90000000: it maps, and the first transaction's first access, at the
# status block, is a bus error. The bridge names the device and the physical address there.
bus_error_check() {
    timeout 20 mailbox-bridge -p "$ERROR_PORT" -m 0x90000000 </dev/null >/tmp/error.out \
        2>/tmp/error.err &
    bridge=$!
    wait_for_line /tmp/error.out "Server is listening on port $ERROR_PORT" 20
    sleep 1
    timeout 10 mailbox-bench --port "$ERROR_PORT" --mode echo --words 1 --requests 1 --warmup 0 \
        </dev/null >/dev/null 2>&1
    wait "$bridge"
    status=$?
    if [ "$status" -eq 1 ] &&
        grep -q -x "Error: Bus error on /dev/mem at physical address 0x9000000[0-9a-f]" /tmp/error.err; then
        pass device-bus-error
    else
        fail device-bus-error "exit $status, stderr '$(tr '\n' '|' </tmp/error.err)'"
    fi
}

device_checks() {
    # Well inside the kernel's RAM (0x40000000 to 0x77ffffff), which STRICT_DEVMEM keeps.
    device_error device-kernel-ram 0x50000000 "Error: Failed to map /dev/mem: Operation not permitted"
    device_error device-unaligned 0x78000100 "Error: Failed to map /dev/mem: Invalid argument"
    bus_error_check
}

say "init started at $(cut -d' ' -f1 /proc/uptime) s of uptime, kernel $(uname -r)"
if bring_up_network; then
    if start_sim echo && start_bridge -U "$UDP_PORT"; then
        echo_checks
        udp_echo_checks
        latency_figures
        host_phase echo
    else
        say "host-echo skipped"
    fi
    stop_both
    exact_checks
    if start_sim ipbus && start_bridge -U "$UDP_PORT"; then
        udp_ipbus_checks
        host_phase udp
    else
        say "host-udp skipped"
    fi
    stop_both
    if start_sim ipbus && start_bridge; then
        ipbus_checks
        host_phase ipbus
        sigint_check
    else
        say "host-ipbus skipped"
    fi
    stop_both
fi
device_checks
say "summary: $PASSED passed, $FAILED failed"
say "powering off at $(cut -d' ' -f1 /proc/uptime) s of uptime"
poweroff -f
