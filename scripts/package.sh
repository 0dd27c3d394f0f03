#!/usr/bin/env bash
# Builds the packages of mailbox-bridge: Debian packages for amd64 (native build) and arm64
# (cross build, statically linked), and RPMs for x86_64 and aarch64 (statically linked, the
# aarch64 one from the arm64 package's build), then lists their fields and contents.
# scripts/check-packages.sh checks and lints what it leaves in the output directory.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

usage() {
    cat <<'EOF'
Usage: scripts/package.sh [--arch amd64|arm64|all] [--format deb|rpm|all] [--dynamic-arm64]
                          [--out DIR] [--jobs N]
  --arch          the architectures (default all): amd64 is the .deb for amd64 and the RPM for
                  x86_64, arm64 the .deb for arm64 and the RPM for aarch64
  --format        the kind of package (default all: both)
  --dynamic-arm64 link the arm64 programs dynamically (a .deb only: an RPM for Enterprise
                  Linux needs static programs)
  --out           where the packages go (default build-pkg/)
  --jobs          parallel build jobs (default: every processor)
Builds in build-pkg/amd64 (dynamic, the amd64 .deb), build-pkg/amd64-static (the x86_64 RPM)
and build-pkg/arm64 (both arm64 packages), each once.
EOF
}

ROOT="$MBX_ROOT"
ARCHES=(amd64 arm64)
FORMATS=(deb rpm)
ARM64_STATIC=ON
OUT="$ROOT/build-pkg"
JOBS="$MBX_JOBS"
STEP_TIMEOUT="${MBX_PACKAGE_STEP_TIMEOUT:-1800}"

# pick OPTION VALUE CHOICE...: PICKED becomes VALUE, one of the CHOICEs, or all of them for "all".
pick() {
    local option="$1" value="$2"
    shift 2
    if [ "$value" = all ]; then
        PICKED=("$@")
    elif [[ " $* " == *" $value "* ]]; then
        PICKED=("$value")
    else
        local choices="$*"
        usage_error "$option must be ${choices// /, } or all, not '$value'"
    fi
}

while [ $# -gt 0 ]; do
    case "$1" in
        -h|--help) usage; exit 0 ;;
        --arch) need_value "$1" $#; pick "$1" "$2" amd64 arm64; ARCHES=("${PICKED[@]}"); shift ;;
        --format) need_value "$1" $#; pick "$1" "$2" deb rpm; FORMATS=("${PICKED[@]}"); shift ;;
        --dynamic-arm64) ARM64_STATIC=OFF ;;
        --out) need_value "$1" $#; OUT="$2"; shift ;;
        --jobs|-j) need_value "$1" $#; JOBS="$2"; shift ;;
        *) usage_error "unknown argument: $1" ;;
    esac
    shift
done
positive_number --jobs "$JOBS"
case "$OUT" in /*) ;; *) OUT="$PWD/$OUT" ;; esac
wants() { [[ " ${FORMATS[*]} " == *" $1 "* ]]; }
if [ "$ARM64_STATIC" = OFF ] && [ "${FORMATS[*]}" = rpm ]; then
    usage_error "--dynamic-arm64 makes a .deb only, and --format rpm asks for none"
fi

need() { command -v "$1" >/dev/null 2>&1 || die "$1 not found (apt-get install $2)"; }
need cmake cmake
need cpack cmake
need dpkg-deb dpkg
need timeout coreutils
if wants rpm; then need rpmbuild rpm; fi

GENERATOR=("${MBX_GENERATOR[@]}")

# step ARCH WHAT LOG COMMAND...: runs one bounded step, its output in LOG, its tail on failure.
step() {
    local arch="$1" what="$2" log="$3"
    shift 3
    timeout "$STEP_TIMEOUT" "$@" >"$log" 2>&1 || {
        tail -n 30 "$log" >&2
        die "[$arch] $what failed (log: $log)"
    }
}

# build DIR ARCH CMAKE-ARGS...: configures and builds the programs in DIR for a prefix of /usr.
build() {
    local dir="$1" arch="$2"
    shift 2
    local gen=()
    [ -f "$dir/CMakeCache.txt" ] || gen=("${GENERATOR[@]}")
    mkdir -p "$dir"
    say "[$arch] configuring $dir"
    step "$arch" configure "$dir/mbx-configure.log" cmake -S "$ROOT" -B "$dir" "${gen[@]}" "$@" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DMBX_BUILD_TESTS=OFF
    say "[$arch] building"
    step "$arch" build "$dir/mbx-build.log" cmake --build "$dir" --parallel "$JOBS"
}

# check_tree ARCH TREE SETTINGS READELF: the settings file, the unit, the manual pages and the
# programs of an unpacked package; prints each program's machine and linking, and verifies the
# unit with systemd-analyze where there is one.
check_tree() {
    local arch="$1" tree="$2" settings="$3" readelf="$4" file
    for file in "$settings" /usr/lib/systemd/system/mailbox-bridge.service \
        /usr/share/man/man8/mailbox-bridge.8.gz /usr/share/man/man1/mailbox-sim.1.gz \
        /usr/share/man/man1/mailbox-bench.1.gz; do
        [ -f "$tree$file" ] || die "[$arch] $file missing"
    done
    grep -q "^EnvironmentFile=$settings\$" "$tree/usr/lib/systemd/system/mailbox-bridge.service" ||
        die "[$arch] the unit does not read $settings"
    [ -x "$tree/usr/bin/mailbox-bridge" ] || die "[$arch] /usr/bin/mailbox-bridge missing"
    local prog machine linking
    for prog in "$tree"/usr/bin/*; do
        machine="$($readelf -h "$prog" | sed -n 's/^ *Machine: *//p')"
        if $readelf -l "$prog" | grep -q 'Requesting program interpreter'; then linking=dynamic; else linking=static; fi
        say "[$arch]   /usr/bin/$(basename "$prog"): $machine, $linking"
    done
    verify_unit "$arch" "$tree"
}

# verify_unit ARCH TREE: the unit as installed in TREE, against this machine's systemd units
# (a root needs sysinit.target), and the hardening's figure as systemd rates it. TREE is left as
# it is: the check runs on a copy.
verify_unit() {
    local arch="$1" tree="$2" verify exposure root
    if ! command -v systemd-analyze >/dev/null 2>&1 || [ ! -d /lib/systemd/system ]; then
        say "[$arch]   systemd-analyze not found: unit not verified (apt-get install systemd)"
        return
    fi
    root="$(mktemp -d)"
    TMPS+=("$root")
    cp -a "$tree/." "$root/"
    cp -an /lib/systemd/system/. "$root/usr/lib/systemd/system/"
    # Any message fails: systemd only warns about a directive it cannot parse, and ignores it.
    # It also looks up the unit's manual page (Documentation=), which is the tree's.
    if ! verify="$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" mailbox-bridge.service 2>&1)" ||
        [ -n "$verify" ]; then
        die "[$arch] systemd-analyze verify: $verify"
    fi
    say "[$arch]   mailbox-bridge.service: systemd-analyze verify passed"
    # Lower is better; systemd assumes that a unit with User=root stays root, although the
    # bridge switches to MBX_USER before it serves.
    exposure="$(systemd-analyze security --offline=true --root="$root" mailbox-bridge.service 2>/dev/null |
                sed -n 's/^.*Overall exposure level for mailbox-bridge.service: *//p')"
    say "[$arch]   mailbox-bridge.service: systemd-analyze security: ${exposure:-not rated}"
}

# publish ARCH EXPECTED FIELD PACKAGE...: the one package that a step made (PACKAGE, a glob's
# result), copied to $OUT once its architecture, which the command FIELD prints, is EXPECTED.
# PUBLISHED becomes its path there.
publish() {
    local arch="$1" expected="$2" field_command="$3" field
    shift 3
    [ $# -eq 1 ] && [ -f "$1" ] || die "[$arch] no single package made: $*"
    PUBLISHED="$OUT/$(basename "$1")"
    mkdir -p "$OUT"
    cp "$1" "$PUBLISHED"
    field="$("$field_command" "$PUBLISHED")"
    [ "$field" = "$expected" ] || die "[$arch] $PUBLISHED says Architecture: $field"
    say "[$arch] made $PUBLISHED"
}
deb_architecture() { dpkg-deb -f "$1" Architecture; }
rpm_architecture() { rpm -qp --qf '%{ARCH}' "$1"; }

readelf_for() { case "$1" in arm64) echo aarch64-linux-gnu-readelf ;; *) echo readelf ;; esac; }

# deb_package ARCH DIR: packs the build in DIR into a .deb in $OUT and checks what went in.
deb_package() {
    local arch="$1" dir="$2"
    say "[$arch] packing the .deb"
    rm -rf "$dir/cpack"
    step "$arch" cpack "$dir/mbx-cpack.log" cpack --config "$dir/CPackConfig.cmake" -G DEB -B "$dir/cpack"
    publish "$arch" "$arch" deb_architecture "$dir"/cpack/*.deb
    DEBS+=("$PUBLISHED")
    local tree
    tree="$(mktemp -d)"
    TMPS+=("$tree")
    dpkg-deb -x "$PUBLISHED" "$tree"
    check_tree "$arch" "$tree" /etc/default/mailbox-bridge "$(readelf_for "$arch")"
}

# rpm_changelog: the entries of packaging/changelog (Debian's form) in the form of an RPM's
# %changelog: "* <day> <maintainer> - <version>-1", then each "*" item as a "-" item.
rpm_changelog() {
    awk '
        /^[a-z0-9][a-z0-9.+-]* \(/ { version = $2; gsub(/[()]/, "", version); items = ""; next }
        /^  \* / { items = items "- " substr($0, 5) "\n"; next }
        /^    [^ ]/ { items = items "  " substr($0, 5) "\n"; next }
        /^ -- / {
            line = substr($0, 5)
            split(line, parts, ">  ")
            day = ""
            command = "LC_ALL=C date -u -d \"" parts[2] "\" \"+%a %b %d %Y\""
            command | getline day
            close(command)
            if (day == "") { print "bad date in packaging/changelog: " parts[2] > "/dev/stderr"; exit 1 }
            printf "* %s %s> - %s-1\n%s\n", day, parts[1], version, items
        }' "$ROOT/packaging/changelog"
}

# rpm_package ARCH DIR: stages the build in DIR with the RPM's layout and makes the RPM in $OUT.
rpm_package() {
    local arch="$1" dir="$2" target version packager license
    case "$arch" in amd64) target=x86_64 ;; arm64) target=aarch64 ;; esac
    version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")"
    packager="$(sed -n 's/^MBX_DEB_MAINTAINER:STRING=//p' "$dir/CMakeCache.txt")"
    [ -n "$version" ] && [ -n "$packager" ] || die "[$arch] no project version or maintainer in $dir/CMakeCache.txt"
    license="$(sed -n 's/^License: *//p' "$ROOT/packaging/copyright" | head -n 1)"
    local work="$dir/rpm"
    rm -rf "$work"
    mkdir -p "$work/stage" "$work/top"
    say "[$arch] staging the RPM's files"
    step "$arch" "staged install" "$work/install.log" env MBX_SETTINGS_DIR=sysconfig \
        DESTDIR="$work/stage" cmake --install "$dir" --component Unspecified --strip
    check_tree "$arch" "$work/stage" /etc/sysconfig/mailbox-bridge "$(readelf_for "$arch")"
    { cat "$ROOT/packaging/rpm/mailbox-bridge.spec"; echo; echo "%changelog"; rpm_changelog; } >"$work/mailbox-bridge.spec"
    say "[$arch] packing the RPM for $target"
    step "$arch" rpmbuild "$work/rpmbuild.log" rpmbuild -bb --target "$target-linux" \
        --define "_topdir $work/top" --define "mbx_stage $work/stage" \
        --define "mbx_version $version" --define "mbx_packager $packager" \
        --define "mbx_license $license" --define "mbx_license_file $ROOT/LICENSE" \
        "$work/mailbox-bridge.spec"
    publish "$arch" "$target" rpm_architecture "$work"/top/RPMS/"$target"/*.rpm
    RPMS+=("$PUBLISHED")
}

TMPS=()
trap 'rm -rf "${TMPS[@]}"' EXIT
DEBS=()
RPMS=()
for arch in "${ARCHES[@]}"; do
    case "$arch" in
        amd64)
            [ "$(dpkg --print-architecture)" = amd64 ] || die "the amd64 packages are native builds; this machine is $(dpkg --print-architecture)"
            need g++ g++
            if wants deb; then
                need dpkg-shlibdeps dpkg-dev
                build "$ROOT/build-pkg/amd64" amd64 -DMBX_STATIC=OFF
                deb_package amd64 "$ROOT/build-pkg/amd64"
            fi
            # The RPM's programs are static: linked dynamically against this machine's C
            # library, they would need a newer one than Enterprise Linux 8 and 9 have.
            if wants rpm; then
                build "$ROOT/build-pkg/amd64-static" amd64 -DMBX_STATIC=ON
                rpm_package amd64 "$ROOT/build-pkg/amd64-static"
            fi
            ;;
        arm64)
            need aarch64-linux-gnu-g++ g++-aarch64-linux-gnu
            build "$ROOT/build-pkg/arm64" arm64 -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/aarch64-linux-gnu.cmake" \
                -DMBX_STATIC="$ARM64_STATIC"
            if wants deb; then deb_package arm64 "$ROOT/build-pkg/arm64"; fi
            if wants rpm && [ "$ARM64_STATIC" = ON ]; then
                rpm_package arm64 "$ROOT/build-pkg/arm64"
            elif wants rpm; then
                say "[arm64] no RPM from a dynamically linked build"
            fi
            ;;
    esac
done

for deb in "${DEBS[@]}"; do
    echo
    echo "=== $deb"
    dpkg-deb -I "$deb"
    echo "--- contents"
    dpkg-deb -c "$deb"
done
for rpm in "${RPMS[@]}"; do
    echo
    echo "=== $rpm"
    rpm -qip "$rpm"
    echo "--- contents"
    rpm -qlvp "$rpm"
done
echo
say "packages:"
for package in "${DEBS[@]}" "${RPMS[@]}"; do echo "  $package"; done
