#!/usr/bin/env bash
# Checks the packages that scripts/package.sh made with the distributions' own tools: lintian and
# the maintainer scripts of the .deb files; rpm's view of the RPMs, their scriptlets, an install,
# an upgrade and an erase in a temporary root, and rpmlint; the manual pages of both.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

usage() {
    cat <<'EOF'
Usage: scripts/check-packages.sh [--dir DIR]
Checks the packages that scripts/package.sh left in DIR (default build-pkg/): the .deb for amd64
and arm64 and the RPMs for x86_64 and aarch64, all four required. Run it as root (the RPMs are
installed into a temporary root).
  .deb  lintian: no error, no warning, no unused override; the maintainer scripts run on
        stand-ins for the commands they call, for an install, an upgrade, a removal, a purge
  RPM   rpm -qip, -qlp, -qpR and --scripts; the scriptlets run on stand-ins for an install, an
        upgrade and an erase; installed into a temporary root (without scriptlets, which need
        a shell there, and dependencies, which its empty database lacks), reinstalled over an
        edited settings file and erased, leaving nothing but that file's .rpmsave; rpmlint with
        packaging/rpm/rpmlint.toml and mailbox-bridge.rpmlintrc: no error, no warning
  both  each manual page rendered by man and groff -ww without a warning
Ends with one line: all checks passed, or the failed ones (exit status 1).
EOF
}

DIR="$MBX_ROOT/build-pkg"
while [ $# -gt 0 ]; do
    case "$1" in
        -h|--help) usage; exit 0 ;;
        --dir) need_value "$1" $#; DIR="$2"; shift ;;
        *) usage_error "unknown argument: $1" ;;
    esac
    shift
done

need() { command -v "$1" >/dev/null 2>&1 || die "$1 not found (apt-get install $2)"; }
need dpkg-deb dpkg
need lintian lintian
need rpm rpm
need rpmlint rpmlint
need groff groff-base
need man man-db
[ "$(id -u)" -eq 0 ] || die "run it as root: the RPMs are installed into a temporary root"

PACKAGING="$MBX_ROOT/packaging"
VERSION="$(sed -n '1s/^mailbox-bridge (\([^)]*\)).*/\1/p' "$PACKAGING/changelog")"
[ -n "$VERSION" ] || die "no version in the first line of $PACKAGING/changelog"
PAGES=(/usr/share/man/man8/mailbox-bridge.8.gz /usr/share/man/man1/mailbox-sim.1.gz
       /usr/share/man/man1/mailbox-bench.1.gz)
# The directories that the RPM owns, which its erase takes away too; the others it installs into
# belong to other packages (filesystem, systemd, man-db).
OWN_DIRS=(/usr/share/doc/mailbox-bridge /usr/share/licenses/mailbox-bridge)

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
PASSED=0
FAILED=()
pass() { PASSED=$((PASSED + 1)); say "ok   $*"; }
fail() { FAILED+=("$1"); warn "FAIL $1"; [ $# -lt 2 ] || printf '%s\n' "$2" | sed 's/^/       /' >&2; }
# expect NAME EXPECTED ACTUAL
expect() {
    if [ "$2" = "$3" ]; then pass "$1"; else fail "$1" "$(diff <(echo "$2") <(echo "$3") || true)"; fi
}

# one_package PATTERN: the one file in $DIR that matches.
one_package() {
    local found=("$DIR"/$1)
    [ "${#found[@]}" -eq 1 ] && [ -f "${found[0]}" ] ||
        die "expected one $1 in $DIR (scripts/package.sh makes them)"
    echo "${found[0]}"
}

# check_pages LABEL ROOT: the manual pages under ROOT render without a warning.
check_pages() {
    local label="$1" root="$2" page messages
    for page in "${PAGES[@]}"; do
        if [ ! -f "$root$page" ]; then
            fail "$label: $page missing"
            continue
        fi
        messages="$( { zcat "$root$page" | groff -ww -man -Tutf8 -z; } 2>&1 &&
                     LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root$page" 2>&1 >/dev/null)" ||
            messages="${messages:-failed}"
        if [ -z "$messages" ]; then pass "$label: $page renders"; else fail "$label: $page renders" "$messages"; fi
    done
}

# Stand-ins for the commands that the maintainer scripts and scriptlets call: each writes its
# command line to $STUB_LOG; getent finds the service's user only with STUB_USER=exists.
STUBS="$WORK/stubs"
mkdir -p "$STUBS"
for command in systemctl deb-systemd-helper deb-systemd-invoke useradd groupadd getent; do
    cat >"$STUBS/$command" <<'EOF'
#!/bin/sh
echo "$(basename "$0") $*" >>"$STUB_LOG"
[ "$(basename "$0")" != getent ] || [ "$STUB_USER" = exists ]
EOF
    chmod +x "$STUBS/$command"
done

# run_script NAME SCRIPT USER EXPECTED ARG...: runs SCRIPT with ARG on the stand-ins and compares
# the commands it called with EXPECTED (one a line).
run_script() {
    local name="$1" script="$2" user="$3" expected="$4" log="$WORK/stub.log" status=0
    shift 4
    : >"$log"
    STUB_LOG="$log" STUB_USER="$user" PATH="$STUBS:$PATH" sh "$script" "$@" >"$WORK/script.out" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
        fail "$name" "exit status $status: $(cat "$WORK/script.out")"
        return
    fi
    expect "$name" "$expected" "$(cat "$log")"
}

# lines LINE...: the non-empty arguments, one a line.
lines() {
    local line
    for line in "$@"; do [ -z "$line" ] || printf '%s\n' "$line"; done
}

check_deb() {
    local deb="$1" arch="$2" label output status=0 tags
    label="$(basename "$deb")"
    output="$(lintian --fail-on error,warning --display-info "$deb" 2>&1)" || status=$?
    tags="$(printf '%s\n' "$output" | grep -E '^[EW]: |: (unused|mismatched)-override' || true)"
    if [ "$status" -eq 0 ] && [ -z "$tags" ]; then
        pass "$label: lintian: no error, no warning, no unused override"
    else
        fail "$label: lintian" "${tags:-$output}"
    fi
    local tree="$WORK/deb-$arch"
    dpkg-deb -x "$deb" "$tree"
    dpkg-deb -e "$deb" "$tree/DEBIAN"
    check_pages "$label" "$tree"
    check_deb_scripts "$label" "$tree/DEBIAN"
}

check_deb_scripts() {
    local label="$1" control="$2" useradd systemd=without reload="" restart="" stop=""
    useradd="useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin --comment mailbox-bridge service mailbox-bridge"
    # Only a machine that runs systemd gets the calls of systemctl and deb-systemd-invoke.
    if [ -d /run/systemd/system ]; then
        systemd=with
        reload="systemctl --system daemon-reload"
        restart="deb-systemd-invoke try-restart mailbox-bridge.service"
        stop="deb-systemd-invoke stop mailbox-bridge.service"
    fi
    local record="deb-systemd-helper update-state mailbox-bridge.service"
    say "     $label: the maintainer scripts run as on a machine $systemd systemd"
    run_script "$label: postinst, first install: creates the user, enables nothing" "$control/postinst" missing \
        "$(lines "getent passwd mailbox-bridge" "$useradd" "$record" "$reload")" configure ""
    run_script "$label: postinst, upgrade: keeps the user, restarts a running service" "$control/postinst" exists \
        "$(lines "getent passwd mailbox-bridge" "$record" "$reload" "$restart")" configure 0.9.0
    run_script "$label: prerm, removal: stops and disables the service" "$control/prerm" exists \
        "$(lines "$stop" "deb-systemd-helper disable mailbox-bridge.service")" remove
    run_script "$label: prerm, upgrade: leaves the service alone" "$control/prerm" exists "" upgrade "$VERSION"
    run_script "$label: postrm, removal: systemd forgets the unit" "$control/postrm" exists "$reload" remove
    run_script "$label: postrm, purge: forgets the unit's links too" "$control/postrm" exists \
        "$(lines "$reload" "deb-systemd-helper purge mailbox-bridge.service")" purge
}

RPM_FILES="/etc/sysconfig/mailbox-bridge
/usr/bin/mailbox-bench
/usr/bin/mailbox-bridge
/usr/bin/mailbox-sim
/usr/lib/systemd/system/mailbox-bridge.service
/usr/lib/sysusers.d/mailbox-bridge.conf
/usr/share/doc/mailbox-bridge
/usr/share/doc/mailbox-bridge/README.md
/usr/share/doc/mailbox-bridge/changelog.gz
/usr/share/doc/mailbox-bridge/docs
/usr/share/doc/mailbox-bridge/docs/bad-input.md
/usr/share/doc/mailbox-bridge/docs/board.md
/usr/share/doc/mailbox-bridge/docs/developing.md
/usr/share/doc/mailbox-bridge/docs/mailbox.md
/usr/share/doc/mailbox-bridge/docs/performance.md
/usr/share/licenses/mailbox-bridge
/usr/share/licenses/mailbox-bridge/LICENSE
/usr/share/licenses/mailbox-bridge/copyright
/usr/share/man/man1/mailbox-bench.1.gz
/usr/share/man/man1/mailbox-sim.1.gz
/usr/share/man/man8/mailbox-bridge.8.gz"

# info_field INFO NAME: a field of rpm -qip's output.
info_field() { printf '%s\n' "$1" | sed -n "s/^$2 *: //p" | head -n 1; }

check_rpm_queries() {
    local rpm="$1" arch="$2" label="$3" info scripts requires
    info="$(rpm -qip "$rpm")"
    expect "$label: rpm -qip: name, version, release, architecture" \
        "mailbox-bridge $VERSION 1 $arch" \
        "$(info_field "$info" Name) $(info_field "$info" Version) $(info_field "$info" Release) $(info_field "$info" Architecture)"
    expect "$label: rpm -qip: licence as packaging/copyright says" \
        "$(sed -n 's/^License: *//p' "$PACKAGING/copyright" | head -n 1)" "$(info_field "$info" License)"
    expect "$label: rpm -qlp: the files" "$RPM_FILES" "$(rpm -qlp "$rpm" | LC_ALL=C sort)"
    expect "$label: the settings are %config(noreplace)" "/etc/sysconfig/mailbox-bridge cn" \
        "$(rpm -qp --qf '[%{FILENAMES} %{FILEFLAGS:fflags}\n]' "$rpm" | grep '^/etc/')"
    scripts="$(rpm -qp --scripts "$rpm")"
    expect "$label: rpm --scripts: the four scriptlets" \
        $'preinstall scriptlet (using /bin/sh):\npostinstall scriptlet (using /bin/sh):\npreuninstall scriptlet (using /bin/sh):\npostuninstall scriptlet (using /bin/sh):' \
        "$(printf '%s\n' "$scripts" | grep 'scriptlet')"
    # Static programs need no library: only the scriptlets' shell and commands.
    requires="$(rpm -qpR "$rpm" | grep -v '^rpmlib(' | LC_ALL=C sort -u)"
    expect "$label: rpm -qpR: no library, the scriptlets' commands" \
        $'/bin/sh\nconfig(mailbox-bridge) = '"$VERSION"$'-1\nshadow-utils\nsystemd' "$requires"
}

# rpm_scriptlet RPM TAG FILE: one scriptlet (PREIN, POSTIN, PREUN, POSTUN) into FILE.
rpm_scriptlet() { rpm -qp --qf "%{$2}" "$1" >"$3"; }

check_rpm_scriptlets() {
    local rpm="$1" label="$2" dir="$WORK/scriptlets" tag
    mkdir -p "$dir"
    for tag in PREIN POSTIN PREUN POSTUN; do rpm_scriptlet "$rpm" "$tag" "$dir/$tag"; done
    local group="getent group mailbox-bridge" user="getent passwd mailbox-bridge"
    # $1 of a scriptlet: how many of the package are installed once it has run (1 on the first
    # install, 2 on an upgrade, 0 after an erase, 1 after the erase of an upgrade's old package).
    run_script "$label: %pre, first install: creates the group and the user of the sysusers.d file" "$dir/PREIN" missing \
        "$(lines "$group" "groupadd -r mailbox-bridge" "$user" \
            "useradd -r -g mailbox-bridge -d /nonexistent -s /usr/sbin/nologin -c mailbox-bridge service mailbox-bridge")" 1
    run_script "$label: %pre, upgrade: keeps the user" "$dir/PREIN" exists "$(lines "$group" "$user")" 2
    run_script "$label: %post, first install: the presets decide" "$dir/POSTIN" exists \
        "systemctl --no-reload preset mailbox-bridge.service" 1
    run_script "$label: %post, upgrade: nothing" "$dir/POSTIN" exists "" 2
    run_script "$label: %preun, erase: stops and disables the service first" "$dir/PREUN" exists \
        "systemctl --no-reload disable --now mailbox-bridge.service" 0
    run_script "$label: %preun, upgrade: leaves the service running" "$dir/PREUN" exists "" 1
    run_script "$label: %postun, erase: systemd rereads its units" "$dir/POSTUN" exists "systemctl daemon-reload" 0
    run_script "$label: %postun, upgrade: restarts a running service" "$dir/POSTUN" exists \
        "$(lines "systemctl daemon-reload" "systemctl try-restart mailbox-bridge.service")" 1
    rm -rf "$dir"
}

# in_root ROOT RPM-ARGS...: rpm on the temporary root, its database where Enterprise Linux has it.
# Debian's rpm warns on standard error that dpkg owns this machine: shown only on a failure.
in_root() {
    local root="$1" output
    shift
    output="$(rpm --root "$root" --dbpath /var/lib/rpm "$@" 2>"$WORK/rpm.err")" || {
        echo "rpm --root $root $*: $(cat "$WORK/rpm.err")" >&2
        return 1
    }
    [ -z "$output" ] || printf '%s\n' "$output"
}
# What a bare root cannot run or satisfy: the scriptlets (no shell there), the dependencies (an
# empty database), and for aarch64 on this machine the architecture.
INSTALL_OPTIONS=(--nodeps --noscripts --ignorearch)
ERASE_OPTIONS=(--nodeps --noscripts)

# leftovers ROOT: files and links under ROOT outside the rpm database, and the package's own
# directories if they are still there.
leftovers() {
    local root="$1" dir
    (cd "$root" && find . -path ./var/lib/rpm -prune -o ! -type d -print | sed 's/^\.//' | LC_ALL=C sort)
    for dir in "${OWN_DIRS[@]}"; do [ ! -d "$root$dir" ] || echo "$dir/"; done
}

check_rpm_root() {
    local rpm="$1" label="$2" root="$WORK/root-$2" settings="/etc/sysconfig/mailbox-bridge" output
    mkdir -p "$root"
    if ! output="$(in_root "$root" --initdb 2>&1 && in_root "$root" -i "${INSTALL_OPTIONS[@]}" "$rpm" 2>&1)"; then
        fail "$label: rpm --root -i" "$output"
        return
    fi
    expect "$label: installed into a temporary root, rpm -V finds every file as packaged" "" \
        "$(in_root "$root" -V --nodeps mailbox-bridge 2>&1)"
    expect "$label: the unit reads $settings" "EnvironmentFile=$settings" \
        "$(grep '^EnvironmentFile=' "$root/usr/lib/systemd/system/mailbox-bridge.service")"
    check_pages "$label" "$root"
    # Enterprise Linux has no common licences to point to: the RPM carries the text itself.
    expect "$label: the licence's text is the project's LICENSE" "" \
        "$(cmp "$MBX_ROOT/LICENSE" "$root/usr/share/licenses/mailbox-bridge/LICENSE" 2>&1)"
    in_root "$root" -e "${ERASE_OPTIONS[@]}" mailbox-bridge
    expect "$label: the erase leaves nothing behind" "" "$(leftovers "$root")"

    in_root "$root" -i "${INSTALL_OPTIONS[@]}" "$rpm"
    sed -i 's/^MBX_ADDRESS=.*/MBX_ADDRESS=0xa0000000/' "$root$settings"
    in_root "$root" -U --replacepkgs "${INSTALL_OPTIONS[@]}" "$rpm"
    # A reinstall takes the upgrade's path through the configuration files; with defaults that
    # changed, noreplace (checked above) would also keep the edited file and add a .rpmnew.
    expect "$label: a reinstall (rpm -U --replacepkgs) keeps the edited settings, adds no .rpmnew" \
        "MBX_ADDRESS=0xa0000000" "$(grep '^MBX_ADDRESS=' "$root$settings"; ls "$root$settings.rpmnew" 2>/dev/null)"
    in_root "$root" -e "${ERASE_OPTIONS[@]}" mailbox-bridge
    expect "$label: the erase keeps only the edited settings, as .rpmsave" \
        "$settings.rpmsave MBX_ADDRESS=0xa0000000" \
        "$(leftovers "$root") $(grep '^MBX_ADDRESS=' "$root$settings.rpmsave" 2>/dev/null)"
    rm -rf "$root"
}

check_rpmlint() {
    local output status=0
    output="$(rpmlint -c "$PACKAGING/rpm/rpmlint.toml" -r "$PACKAGING/rpm/mailbox-bridge.rpmlintrc" "$@" 2>&1)" || status=$?
    local messages
    messages="$(printf '%s\n' "$output" | grep -E ': [EW]: ' || true)"
    if [ "$status" -eq 0 ] && [ -z "$messages" ] &&
        printf '%s\n' "$output" | grep -q "$# packages and 0 specfiles checked; 0 errors, 0 warnings"; then
        pass "rpmlint: no error, no warning ($(for rpm in "$@"; do printf '%s ' "$(basename "$rpm")"; done))"
    else
        fail "rpmlint" "${messages:-$output}"
    fi
}

DEB_AMD64="$(one_package 'mailbox-bridge_*_amd64.deb')"
DEB_ARM64="$(one_package 'mailbox-bridge_*_arm64.deb')"
RPM_X86_64="$(one_package 'mailbox-bridge-*.x86_64.rpm')"
RPM_AARCH64="$(one_package 'mailbox-bridge-*.aarch64.rpm')"

check_deb "$DEB_AMD64" amd64
check_deb "$DEB_ARM64" arm64
for pair in "x86_64 $RPM_X86_64" "aarch64 $RPM_AARCH64"; do
    arch="${pair%% *}"
    rpm="${pair#* }"
    label="$(basename "$rpm")"
    check_rpm_queries "$rpm" "$arch" "$label"
    check_rpm_scriptlets "$rpm" "$label"
    check_rpm_root "$rpm" "$label"
done
check_rpmlint "$RPM_X86_64" "$RPM_AARCH64"

if [ "${#FAILED[@]}" -eq 0 ]; then
    say "PASS, all $PASSED checks passed"
    exit 0
fi
say "FAIL, ${#FAILED[@]} of $((PASSED + ${#FAILED[@]})) checks failed:"
printf '  %s\n' "${FAILED[@]}"
exit 1
