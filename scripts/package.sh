#!/usr/bin/env bash
# Builds the Debian packages of mailbox-bridge: amd64 (native build) and arm64 (cross build,
# statically linked), then lists their control fields and contents.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

usage() {
    echo "Usage: scripts/package.sh [--arch amd64|arm64|all] [--dynamic-arm64] [--out DIR] [--jobs N]"
}

ROOT="$MBX_ROOT"
ARCHES=(amd64 arm64)
ARM64_STATIC=ON
OUT="$ROOT/build-pkg"
JOBS="$MBX_JOBS"
STEP_TIMEOUT="${MBX_PACKAGE_STEP_TIMEOUT:-1800}"


while [ $# -gt 0 ]; do
    case "$1" in
        -h|--help) usage; exit 0 ;;
        --arch)
            need_value "$1" $#
            case "$2" in
                amd64|arm64) ARCHES=("$2") ;;
                all) ARCHES=(amd64 arm64) ;;
                *) usage_error "--arch must be amd64, arm64 or all, not '$2'" ;;
            esac
            shift ;;
        --dynamic-arm64) ARM64_STATIC=OFF ;;
        --out) need_value "$1" $#; OUT="$2"; shift ;;
        --jobs|-j) need_value "$1" $#; JOBS="$2"; shift ;;
        *) usage_error "unknown argument: $1" ;;
    esac
    shift
done
positive_number --jobs "$JOBS"
case "$OUT" in /*) ;; *) OUT="$PWD/$OUT" ;; esac

need() { command -v "$1" >/dev/null 2>&1 || die "$1 not found (apt-get install $2)"; }
need cmake cmake
need cpack cmake
need dpkg-deb dpkg
need timeout coreutils

GENERATOR=("${MBX_GENERATOR[@]}")

# build_package ARCH: configures, builds and packs one architecture into $OUT.
build_package() {
    local arch="$1" dir="$ROOT/build-pkg/$1" readelf=readelf args=()
    case "$arch" in
        amd64)
            need g++ g++
            need dpkg-shlibdeps dpkg-dev
            [ "$(dpkg --print-architecture)" = amd64 ] || die "the amd64 package is a native build; this machine is $(dpkg --print-architecture)"
            args=(-DMBX_STATIC=OFF)
            ;;
        arm64)
            need aarch64-linux-gnu-g++ g++-aarch64-linux-gnu
            readelf=aarch64-linux-gnu-readelf
            args=(-DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/aarch64-linux-gnu.cmake" -DMBX_STATIC="$ARM64_STATIC")
            ;;
    esac
    local gen=()
    [ -f "$dir/CMakeCache.txt" ] || gen=("${GENERATOR[@]}")
    mkdir -p "$dir"
    say "[$arch] configuring $dir"
    timeout "$STEP_TIMEOUT" cmake -S "$ROOT" -B "$dir" "${gen[@]}" "${args[@]}" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DMBX_BUILD_TESTS=OFF \
        >"$dir/mbx-configure.log" 2>&1 || {
        tail -n 30 "$dir/mbx-configure.log" >&2
        die "[$arch] configure failed (log: $dir/mbx-configure.log)"
    }
    say "[$arch] building"
    timeout "$STEP_TIMEOUT" cmake --build "$dir" --parallel "$JOBS" >"$dir/mbx-build.log" 2>&1 || {
        tail -n 30 "$dir/mbx-build.log" >&2
        die "[$arch] build failed (log: $dir/mbx-build.log)"
    }
    say "[$arch] packing"
    rm -rf "$dir/cpack"
    timeout "$STEP_TIMEOUT" cpack --config "$dir/CPackConfig.cmake" -G DEB -B "$dir/cpack" \
        >"$dir/mbx-cpack.log" 2>&1 || {
        tail -n 30 "$dir/mbx-cpack.log" >&2
        die "[$arch] cpack failed (log: $dir/mbx-cpack.log)"
    }
    local debs=("$dir"/cpack/*.deb)
    [ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || die "[$arch] cpack made no single .deb in $dir/cpack"
    local deb="$OUT/$(basename "${debs[0]}")"
    mkdir -p "$OUT"
    cp "${debs[0]}" "$deb"

    # Check what went in: the architecture field, and the programs' machine and linking.
    local field
    field="$(dpkg-deb -f "$deb" Architecture)"
    [ "$field" = "$arch" ] || die "[$arch] $deb says Architecture: $field"
    local tmp
    tmp="$(mktemp -d)"
    dpkg-deb -x "$deb" "$tmp"
    [ -f "$tmp/etc/default/mailbox-bridge" ] || { rm -rf "$tmp"; die "[$arch] /etc/default/mailbox-bridge missing"; }
    [ -f "$tmp/usr/lib/systemd/system/mailbox-bridge.service" ] || { rm -rf "$tmp"; die "[$arch] unit missing"; }
    local prog machine linking
    for prog in "$tmp"/usr/bin/*; do
        machine="$($readelf -h "$prog" | sed -n 's/^ *Machine: *//p')"
        if $readelf -l "$prog" | grep -q 'Requesting program interpreter'; then linking=dynamic; else linking=static; fi
        say "[$arch]   /usr/bin/$(basename "$prog"): $machine, $linking"
    done
    [ -x "$tmp/usr/bin/mailbox-bridge" ] || { rm -rf "$tmp"; die "[$arch] /usr/bin/mailbox-bridge missing"; }
    # The unit as installed, against this machine's systemd units (a root needs sysinit.target).
    if command -v systemd-analyze >/dev/null 2>&1 && [ -d /lib/systemd/system ]; then
        cp -an /lib/systemd/system/. "$tmp/usr/lib/systemd/system/"
        # Any message fails: systemd only warns about a directive it cannot parse, and ignores it.
        if ! verify="$(systemd-analyze verify --root="$tmp" mailbox-bridge.service 2>&1)" || [ -n "$verify" ]; then
            rm -rf "$tmp"
            die "[$arch] systemd-analyze verify: $verify"
        fi
        say "[$arch]   mailbox-bridge.service: systemd-analyze verify passed"
        # The hardening's figure as systemd rates it (lower is better; it assumes that a unit with
        # User=root stays root, although the bridge switches to MBX_USER before it serves).
        exposure="$(systemd-analyze security --offline=true --root="$tmp" mailbox-bridge.service 2>/dev/null |
                    sed -n 's/^.*Overall exposure level for mailbox-bridge.service: *//p')"
        say "[$arch]   mailbox-bridge.service: systemd-analyze security: ${exposure:-not rated}"
    else
        say "[$arch]   systemd-analyze not found: unit not verified (apt-get install systemd)"
    fi
    rm -rf "$tmp"
    say "[$arch] made $deb"
    BUILT+=("$deb")
}

BUILT=()
for arch in "${ARCHES[@]}"; do
    build_package "$arch"
done

for deb in "${BUILT[@]}"; do
    echo
    echo "=== $deb"
    dpkg-deb -I "$deb"
    echo "--- contents"
    dpkg-deb -c "$deb"
done
echo
say "packages:"
for deb in "${BUILT[@]}"; do echo "  $deb"; done
