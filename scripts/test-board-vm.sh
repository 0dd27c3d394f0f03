#!/usr/bin/env bash
# Boots Debian's arm64 kernel in full-system emulation (qemu-system-aarch64, the virt machine) with
# a busybox initramfs holding the static arm64 programs, and checks the bridge there on the
# kernel's own /dev/mem: mailbox-sim plays the firmware on the same physical memory, and the
# guest's /init (scripts/board-vm-init.sh) runs its checks and powers off. Meanwhile the host's
# x86-64 mailbox-bench reaches the guest's bridge through a forwarded port, TCP and UDP, the
# latter also through the bench's own lossy relay. Ends with a PASS/FAIL summary; exit status 0
# only when every check passed.
#
# Downloads and builds are kept in build-board/ and reused; the arm64 packages come from the
# Debian mirror (the arm64 architecture must be enabled, as .ci/run does).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
MBX_SCRIPT=board-vm

usage() {
    echo "Usage: scripts/test-board-vm.sh [--port HOST_PORT] [--timeout SECONDS] [--jobs N] [--clean]"
    echo "  --port     host port forwarded to the guest's bridge, TCP and UDP (default: a free one below the ephemeral range)"
    echo "  --timeout  bound of the whole emulated run (default 180)"
    echo "  --jobs     build jobs (default 8)"
    echo "  --clean    remove build-board/ first (downloads included)"
}

ROOT="$MBX_ROOT"
WORK="$ROOT/build-board"
CACHE="$WORK/cache"
ARM64_BUILD="$WORK/arm64"
HOST_BUILD="$WORK/host"
RUN="$WORK/run"
HOST_PORT=""
GUEST_PORT=60001
GUEST_UDP_PORT=50001
RUN_TIMEOUT=180
JOBS=8
CLEAN=0
# The virtio network driver and what it needs; the kernel package ships them as modules.
MODULES=(kernel/net/core/failover.ko kernel/drivers/net/net_failover.ko
         kernel/drivers/virtio/virtio_mmio.ko kernel/drivers/net/virtio_net.ko)
# The bus-error check needs the bridge to report a bus error on its window; it is shown apart.
BUS_ERROR_CHECK=device-bus-error


while [ $# -gt 0 ]; do
    case "$1" in
        -h|--help) usage; exit 0 ;;
        --port) need_value "$1" $#; HOST_PORT="$2"; shift ;;
        --timeout) need_value "$1" $#; RUN_TIMEOUT="$2"; shift ;;
        --jobs|-j) need_value "$1" $#; JOBS="$2"; shift ;;
        --clean) CLEAN=1 ;;
        *) usage_error "unknown argument: $1" ;;
    esac
    shift
done
positive_number --timeout "$RUN_TIMEOUT"
positive_number --jobs "$JOBS"
[ -z "$HOST_PORT" ] || positive_number --port "$HOST_PORT"

need() { command -v "$1" >/dev/null 2>&1 || die "$1 not found (apt-get install $2)"; }
need qemu-system-aarch64 qemu-system-arm
need cpio cpio
need dpkg-deb dpkg
need apt-get apt
need cmake cmake
need ss iproute2
need timeout coreutils
[ "$(id -u)" = 0 ] || die "run as root: the initramfs needs a dev/console device node"

start=$SECONDS
if [ "$CLEAN" = 1 ] && [ -d "$WORK" ]; then
    say "removing $WORK"
    rm -rf "$WORK"
fi
mkdir -p "$CACHE" "$RUN"

# --- the arm64 kernel and busybox, downloaded once -----------------------------------------------
fetch_packages() {
    dpkg --print-foreign-architectures | grep -qx arm64 ||
        die "the arm64 architecture is not enabled (dpkg --add-architecture arm64 && apt-get update)"
    local kernel
    kernel="$(apt-cache depends linux-image-arm64:arm64 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[0-9].*-arm64\)\(:arm64\)\{0,1\}$/\1/p' | head -n 1)"
    [ -n "$kernel" ] || die "apt knows no linux-image-arm64:arm64 (apt-get update after dpkg --add-architecture arm64)"
    if [ -f "$CACHE/stamp" ] && [ "$(cat "$CACHE/stamp")" = "$kernel" ] &&
        [ -x "$CACHE/boot/busybox" ] && [ "$(ls "$CACHE/boot/modules" | wc -l)" = "${#MODULES[@]}" ]; then
        say "kernel $kernel and busybox-static already in $CACHE"
        return
    fi
    say "downloading $kernel and busybox-static (arm64)"
    rm -rf "$CACHE/debs" "$CACHE/root" "$CACHE/boot" "$CACHE/stamp"
    mkdir -p "$CACHE/debs" "$CACHE/boot/modules"
    # apt drops its privileges to _apt for downloads where it may.
    chown _apt "$CACHE/debs" 2>/dev/null || true
    (cd "$CACHE/debs" && timeout 600 apt-get download -q "$kernel:arm64" busybox-static:arm64) \
        >"$CACHE/download.log" 2>&1 || { tail -n 20 "$CACHE/download.log" >&2; die "download failed"; }
    for deb in "$CACHE"/debs/*.deb; do
        dpkg-deb -x "$deb" "$CACHE/root"
    done
    # Only the kernel, the network modules and busybox are kept: the rest is some 400 MB.
    cp "$CACHE"/root/boot/vmlinuz-* "$CACHE/boot/"
    cp "$CACHE/root/bin/busybox" "$CACHE/boot/busybox"
    local module_dir module
    module_dir="$(ls -d "$CACHE"/root/lib/modules/* | head -n 1)"
    for module in "${MODULES[@]}"; do
        cp "$module_dir/$module" "$CACHE/boot/modules/" || die "the kernel package has no $module"
    done
    rm -rf "$CACHE/debs" "$CACHE/root"
    echo "$kernel" >"$CACHE/stamp"
}
fetch_packages
KERNEL_IMAGE="$(ls "$CACHE"/boot/vmlinuz-* 2>/dev/null | head -n 1)"
[ -f "$KERNEL_IMAGE" ] && [ -x "$CACHE/boot/busybox" ] ||
    die "$CACHE lacks the kernel or busybox; rerun with --clean"

# --- the programs: static arm64 for the guest, x86-64 mailbox-bench for the host ----------------
say "building the static arm64 programs"
"$ROOT/scripts/build-arm64.sh" --no-tests --build-dir "$ARM64_BUILD" --jobs "$JOBS" |
    sed 's/^/  /'
say "building the host's mailbox-bench"
generator=()
if [ ! -f "$HOST_BUILD/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
cmake -S "$ROOT" -B "$HOST_BUILD" "${generator[@]}" -DMBX_BUILD_TESTS=OFF >"$WORK/host-configure.log" 2>&1 ||
    { tail -n 20 "$WORK/host-configure.log" >&2; die "host configure failed"; }
cmake --build "$HOST_BUILD" --target mailbox-bench --parallel "$JOBS" >"$WORK/host-build.log" 2>&1 ||
    { tail -n 30 "$WORK/host-build.log" >&2; die "host build failed"; }
HOST_BENCH="$HOST_BUILD/mailbox-bench"

# --- the initramfs --------------------------------------------------------------------------------
say "packing the initramfs"
INITRAMFS_ROOT="$WORK/initramfs"
rm -rf "$INITRAMFS_ROOT"
mkdir -p "$INITRAMFS_ROOT"/{bin,usr/bin,dev,proc,sys,tmp,lib/modules}
cp "$CACHE/boot/busybox" "$INITRAMFS_ROOT/bin/busybox"
ln -s busybox "$INITRAMFS_ROOT/bin/sh"
cp "$ROOT/scripts/board-vm-init.sh" "$INITRAMFS_ROOT/init"
chmod 755 "$INITRAMFS_ROOT/init"
for prog in mailbox-bridge mailbox-sim mailbox-bench; do
    cp "$ARM64_BUILD/$prog" "$INITRAMFS_ROOT/usr/bin/$prog"
done
for module in "${MODULES[@]}"; do
    cp "$CACHE/boot/modules/$(basename "$module")" "$INITRAMFS_ROOT/lib/modules/" ||
        die "$CACHE lacks $(basename "$module"); rerun with --clean"
done
# The kernel opens it for /init before devtmpfs is mounted.
mknod -m 600 "$INITRAMFS_ROOT/dev/console" c 5 1
INITRAMFS="$WORK/initramfs.cpio"
(cd "$INITRAMFS_ROOT" && find . -print | cpio -o -H newc --quiet) >"$INITRAMFS"

# --- boot, and the host's checks while the guest waits --------------------------------------------
# The host port forwards both TCP and UDP: both must be free.
port_is_free() { [ -z "$(ss -Htuan "sport = :$1")" ]; }
# Prints a port below the ephemeral range that is free for TCP and UDP; fails when none is found.
pick_free_port() {
    local ephemeral_low span candidate
    read -r ephemeral_low _ </proc/sys/net/ipv4/ip_local_port_range
    span=$((ephemeral_low - 20000))
    [ "$span" -gt 100 ] || return 1
    for _ in $(seq 1 50); do
        candidate=$((20000 + RANDOM % span))
        if port_is_free "$candidate"; then echo "$candidate"; return 0; fi
    done
    return 1
}
pick_port() {
    HOST_PORT=$(pick_free_port) || die "found no free port below the ephemeral range; give --port"
}

CONSOLE="$RUN/console.log"
CONSOLE_IN="$RUN/console.in"
rm -f "$CONSOLE_IN"
mkfifo "$CONSOLE_IN"
# Held open for writing on both ends, so that the emulator's console input never sees an end.
exec 3<>"$CONSOLE_IN"

QEMU_PID=""
cleanup() {
    if [ -n "$QEMU_PID" ] && kill -0 "$QEMU_PID" 2>/dev/null; then
        kill "$QEMU_PID" 2>/dev/null || true
        wait "$QEMU_PID" 2>/dev/null || true
    fi
}
trap cleanup EXIT

boot() {
    say "booting $(basename "$KERNEL_IMAGE") (host port $HOST_PORT -> guest port $GUEST_PORT, UDP $GUEST_UDP_PORT; at most ${RUN_TIMEOUT}s)"
    : >"$CONSOLE"
    boot_start=$(date +%s%N)
    # restrict=off: the restricted user network drops every UDP datagram the guest sends, the
    # replies to a forwarded port among them. The guest has no default route and runs only its
    # checks, so it reaches nothing but its forwarded ports' peers meanwhile.
    timeout --kill-after=10 "$RUN_TIMEOUT" qemu-system-aarch64 \
        -M virt -cpu cortex-a72 -smp 2 -m 1024 -nographic -no-reboot \
        -kernel "$KERNEL_IMAGE" -initrd "$INITRAMFS" \
        -append "console=ttyAMA0 mem=896M panic=-1 quiet" \
        -netdev "user,id=n0,restrict=off,hostfwd=tcp:127.0.0.1:$HOST_PORT-:$GUEST_PORT,hostfwd=udp:127.0.0.1:$HOST_PORT-:$GUEST_UDP_PORT" \
        -device virtio-net-device,netdev=n0 \
        <&3 >"$CONSOLE" 2>&1 &
    QEMU_PID=$!
}

# Another program may take the chosen port before the emulator binds it: then it ends at once
# with "Could not set up host forwarding rule", and another port is tried.
given_port="$HOST_PORT"
for attempt in 1 2 3 4 5; do
    if [ -n "$given_port" ]; then
        port_is_free "$HOST_PORT" || die "port $HOST_PORT is in use"
    else
        pick_port
    fi
    boot
    while kill -0 "$QEMU_PID" 2>/dev/null && ! grep -q . "$CONSOLE"; do sleep 0.1; done
    sleep 0.2
    if kill -0 "$QEMU_PID" 2>/dev/null || ! grep -q "Could not set up host forwarding rule" "$CONSOLE"; then
        break
    fi
    wait "$QEMU_PID" || true
    QEMU_PID=""
    [ -z "$given_port" ] && [ "$attempt" -lt 5 ] || die "the emulator could not forward port $HOST_PORT: $(head -n 1 "$CONSOLE")"
    say "port $HOST_PORT was taken meanwhile; trying another"
done

HOST_RESULTS=()
host_pass() { HOST_RESULTS+=("PASS $1"); say "  host: PASS $1"; }
host_fail() { HOST_RESULTS+=("FAIL $1: $2"); say "  host: FAIL $1: $2"; }

# Shows the guest's lines as they come and returns once one starts with "board: $1" (a basic
# regular expression) (0), or the emulator has ended (1).
shown=0
follow_until() {
    while :; do
        local lines
        lines="$(tr -d '\r' <"$CONSOLE" | grep '^board: ' || true)"
        local count
        count=$(printf '%s' "$lines" | grep -c '' || true)
        if [ "$count" -gt "$shown" ]; then
            printf '%s\n' "$lines" | tail -n +"$((shown + 1))" | sed 's/^board: /  guest: /'
            shown=$count
        fi
        if [ -n "$1" ] && grep -q "^board: $1" <<<"$lines"; then return 0; fi
        kill -0 "$QEMU_PID" 2>/dev/null || return 1
        sleep 0.2
    done
}

host_bench() {
    local check="$1"
    shift
    local log="$RUN/$check.log"
    if timeout 90 "$HOST_BENCH" --port "$HOST_PORT" "$@" >"$log" 2>&1 &&
        grep -q "measured replies verified" "$log"; then
        host_pass "$check"
    else
        host_fail "$check" "$(tail -n 2 "$log" | tr '\n' ' ')"
    fi
}

# The host's bench through a relay of its own, which loses 5 % of the datagrams each way, to the
# guest's forwarded UDP port: every request must get its verified reply, none given up. A reply
# counts as late after 100 ms, as the emulated bridge may be held up longer than 20 ms.
host_relay() {
    local check=host-udp-through-lossy-relay relay_port
    relay_port=$(pick_free_port) || { host_fail "$check" "no free port for the relay"; return; }
    "$HOST_BENCH" --relay --port "$relay_port" --relay-to "127.0.0.1:$HOST_PORT" --drop 5 \
        --duplicate 5 --reorder 5 --seed 11 >"$RUN/relay.out" 2>&1 &
    local relay=$!
    local tries=100
    while [ "$tries" -gt 0 ] && ! grep -q "relay listening" "$RUN/relay.out"; do
        sleep 0.1
        tries=$((tries - 1))
    done
    local log="$RUN/$check.log"
    if timeout 120 "$HOST_BENCH" --transport udp --udp-port "$relay_port" --mode ipbus \
        --requests 300 --inflight 4 --warmup 0 --udp-wait-ms 100 >"$log" 2>&1 &&
        grep -q "all 300 measured replies verified" "$log" && grep -q " 0 requests given up" "$log"; then
        host_pass "$check"
    else
        host_fail "$check" "$(tail -n 2 "$log" | tr '\n' ' ') $(cat "$RUN/relay.out")"
    fi
    kill -INT "$relay" 2>/dev/null || true
    wait "$relay" 2>/dev/null || true
}

help_text="$("$HOST_BENCH" --help 2>&1)" || true
missing_options=""
for option in --host --port --words --requests --clients --mode --baseline --transport \
    --udp-port --relay --help; do
    grep -q -- "$option" <<<"$help_text" || missing_options+=" $option"
done
if [ -z "$missing_options" ]; then host_pass host-bench-help; else host_fail host-bench-help "lacks$missing_options"; fi

booted_at=""
if follow_until "init started"; then
    booted_at=$(( ($(date +%s%N) - boot_start) / 1000000 ))
fi
for mode in echo udp ipbus; do
    if follow_until "host-$mode \(ready\|skipped\)" &&
        grep -q "^board: host-$mode ready" <<<"$(tr -d '\r' <"$CONSOLE")"; then
        if [ "$mode" = echo ]; then
            host_bench host-echo-350-words --mode echo --words 350 --requests 200 --warmup 10
            host_bench host-echo-1-4000-words --mode echo --words 1-4000 --requests 200 --warmup 10
            host_bench host-udp-echo-350-words --transport udp --udp-port "$HOST_PORT" --mode echo \
                --words 350 --requests 200 --warmup 10
        elif [ "$mode" = udp ]; then
            host_bench host-udp-ipbus --transport udp --udp-port "$HOST_PORT" --mode ipbus \
                --requests 500 --warmup 10 --inflight 16
            host_bench host-udp-and-tcp --transport both --udp-port "$HOST_PORT" --mode ipbus \
                --requests 300 --warmup 10
            host_relay
        else
            host_bench host-ipbus --mode ipbus --requests 500 --warmup 10
        fi
        echo "host-$mode done" >&3
    else
        host_fail "host-$mode" "the guest never let the host's clients in"
    fi
done
follow_until "" || true
set +e
wait "$QEMU_PID"
qemu_status=$?
set -e
QEMU_PID=""
run_ms=$(( ($(date +%s%N) - boot_start) / 1000000 ))

# --- summary ---------------------------------------------------------------------------------------
mapfile -t GUEST_RESULTS < <(tr -d '\r' <"$CONSOLE" | sed -n 's/^board: \(\(PASS\|FAIL\) .*\)/\1/p')
guest_summary="$(tr -d '\r' <"$CONSOLE" | sed -n 's/^board: summary: //p')"
passed=0
failed=0
bus_error_result="FAIL $BUS_ERROR_CHECK: not run"
echo
echo "board-vm: results"
for result in "${GUEST_RESULTS[@]}" "${HOST_RESULTS[@]}"; do
    name="${result#* }"
    name="${name%%:*}"
    if [ "$name" = "$BUS_ERROR_CHECK" ]; then bus_error_result="$result"; continue; fi
    echo "  $result"
    case "$result" in PASS*) passed=$((passed + 1)) ;; *) failed=$((failed + 1)) ;; esac
done
if [ -z "$guest_summary" ]; then
    failed=$((failed + 1))
    if [ "$qemu_status" -eq 124 ]; then
        echo "  FAIL guest: did not finish its checks within ${RUN_TIMEOUT}s (console: $CONSOLE)"
    else
        echo "  FAIL guest: did not finish its checks (emulator exit $qemu_status; console: $CONSOLE)"
    fi
    tail -n 20 "$CONSOLE" | tr -d '\r' | sed 's/^/    | /'
elif [ "$qemu_status" -ne 0 ]; then
    failed=$((failed + 1))
    echo "  FAIL guest: the emulator ended with status $qemu_status (console: $CONSOLE)"
fi
echo "board-vm: bus error check (the bridge's report of a bus error on its window):"
echo "  $bus_error_result"
echo "board-vm: boot to /init ${booted_at:-?} ms, emulated run ${run_ms} ms, whole script $((SECONDS - start)) s"
tr -d '\r' <"$CONSOLE" | sed -n 's/^board: figure /board-vm: guest latency, /p'
total=$((passed + failed + 1))
if [ "$failed" -eq 0 ]; then
    case "$bus_error_result" in
        PASS*) echo "board-vm: PASS, all $total checks passed (the bus error check included)"; exit 0 ;;
        *) echo "board-vm: FAIL, only the bus error check failed; the other $passed checks passed"; exit 1 ;;
    esac
fi
case "$bus_error_result" in PASS*) ;; *) failed=$((failed + 1)) ;; esac
echo "board-vm: FAIL, $failed of $total checks failed (console: $CONSOLE)"
exit 1
