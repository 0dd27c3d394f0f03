# What the project's scripts share: where the checkout is, how many jobs to run, which CMake
# generator to use, one way to say things and to fail, and the packages a fresh machine lacks.
#
# Source it first: . "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# Exit statuses: 1 for a failure, 2 for a wrong command line (usage_error).

MBX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
MBX_SCRIPT=$(basename "${BASH_SOURCE[1]:-$0}" .sh)
MBX_JOBS=${MBX_JOBS:-$(nproc 2>/dev/null || echo 2)}
MBX_GENERATOR=()
if command -v ninja >/dev/null 2>&1; then MBX_GENERATOR=(-G Ninja); fi

say() { echo "$MBX_SCRIPT: $*"; }
warn() { echo "$MBX_SCRIPT: $*" >&2; }
die() {
    echo "$MBX_SCRIPT: error: $*" >&2
    exit 1
}
usage_error() {
    echo "$MBX_SCRIPT: $* (see --help)" >&2
    exit 2
}

# need_value OPTION "$#": an option that takes a value has one after it.
need_value() { [ "$2" -ge 2 ] || usage_error "$1 needs a value"; }

# positive_number NAME VALUE
positive_number() { [[ "$2" =~ ^[1-9][0-9]*$ ]] || usage_error "$1 must be a positive number, not '$2'"; }

# make_work_dir NAME: a private directory for the script's files in $work, in memory where /dev/shm
# allows (a memory file on disk faults again after writeback), and the list $pids of the
# processes it starts; when the script exits, those are stopped and the directory removed.
make_work_dir() {
    local base=/tmp
    if [ -w /dev/shm ]; then base=/dev/shm; fi
    work=$(mktemp -d "${TMPDIR:-$base}/$1.XXXXXX")
    pids=()
    trap stop_and_remove_work EXIT
}
stop_and_remove_work() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}

# await_line LOG TEXT WHAT [TENTHS]: waits until LOG holds TEXT, at most TENTHS tenths of a second
# (default 100); fails naming WHAT, with LOG, when it does not.
await_line() {
    local log=$1 text=$2 what=$3 tries=${4:-100}
    for _ in $(seq "$tries"); do
        grep -q "$text" "$log" 2>/dev/null && return 0
        sleep 0.1
    done
    die "$what did not start: $(cat "$log")"
}

# free_port: prints a TCP port below the kernel's ephemeral range that was free a moment ago.
free_port() {
    local low port
    low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
    for _ in $(seq 50); do
        port=$((20000 + RANDOM % (low - 20000)))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port"
            return
        fi
    done
    die "no free port below $low"
}

# missing_packages PACKAGE...: prints those of the Debian packages that are not installed.
missing_packages() {
    local package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
            echo "$package"
    done
}

# ensure_packages PACKAGE...: installs the missing ones when run as root on a machine with
# apt-get; otherwise fails with the exact command that installs them.
ensure_packages() {
    command -v dpkg-query >/dev/null 2>&1 || return 0 # not Debian: the build says what it lacks
    local missing
    missing=$(missing_packages "$@" | tr '\n' ' ')
    missing=${missing% }
    [ -n "$missing" ] || return 0
    if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
        die "missing packages; install them with: sudo apt-get install -y $missing"
    fi
    say "installing $missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >/dev/null
    apt-get install -y -q --no-install-recommends $missing >/dev/null ||
        die "apt-get install -y $missing failed"
}

# What a native build of the programs needs (the tools' command lines and JSON use two
# header-only libraries), and what its tests need beside.
MBX_BUILD_PACKAGES=(cmake g++ ninja-build libcli11-dev nlohmann-json3-dev)
MBX_TEST_PACKAGES=(libgtest-dev)
