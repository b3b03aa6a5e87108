#!/bin/bash
# check_install.sh BUILD_DIR - checks that a built tree installs and packages:
# a DESTDIR install under another prefix; the Debian package built by CPack,
# which lintian must pass without an error or a warning; and (as root) that
# package installed with dpkg, run, its manual page shown, and removed again.
set -euo pipefail

build=${1:?usage: check_install.sh BUILD_DIR}
build=$(cd "$build" && pwd)
version='$Id: tolvern 2.1 2004/11/12 15:00:00 trevik Exp $'
work=$(mktemp -d)
installed_pkg=0

cleanup() {
    if [ "$installed_pkg" = 1 ]; then
        dpkg -r tolvern >/dev/null || echo "check_install: dpkg -r tolvern failed" >&2
    fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "check_install: $*" >&2
    exit 1
}

check_version() {
    local got option
    for option in -V --version; do
        got=$("$1" $option) || fail "$1 $option exited with status $?"
        [ "$got" = "$version" ] || fail "$1 $option printed '$got'"
    done
}

# The page renders without a single warning, by man when it is there.
check_page() {
    local err
    if command -v man >/dev/null; then
        err=$(MANROFFOPT=-ww MANWIDTH=80 man -l "$1" 2>&1 >/dev/null) || fail "man -l $1 failed: $err"
    elif command -v groff >/dev/null; then
        err=$(zcat "$1" | groff -man -Tutf8 -ww -z 2>&1) || fail "groff failed on $1: $err"
    else
        echo "check_install: neither man nor groff, page not rendered"
        return 0
    fi
    [ -z "$err" ] || fail "warnings rendering $1: $err"
}

# What every install holds, below the prefix.
installed_files=(
    bin/tolvern
    share/man/man1/tolvern.1.gz
    share/bash-completion/completions/tolvern
    share/doc/tolvern/README.md
    share/doc/tolvern/copyright
    share/doc/tolvern/changelog.gz
    share/doc/tolvern/examples/exceptions
    share/doc/tolvern/examples/tolvern-nightly.service
    share/doc/tolvern/examples/tolvern-nightly.timer
)

# 1. DESTDIR install under a prefix of our own, under umask 077: the modes
#    must be the install's own, not the installer's umask.
prefix=/opt/tolvern-check
(umask 077 && DESTDIR="$work/dest" cmake --install "$build" --prefix "$prefix" >/dev/null)
odd=$(find "$work/dest" \( -type d ! -perm 0755 \) -o \( -type f ! -perm 0644 ! -path '*/bin/tolvern' \))
[ -z "$odd" ] || fail "modes taken from the umask: $odd"
for f in "${installed_files[@]}"; do
    [ -f "$work/dest$prefix/$f" ] || fail "DESTDIR install lacks $prefix/$f"
done
[ -x "$work/dest$prefix/bin/tolvern" ] || fail "installed tolvern is not executable"
[ ! -e "$prefix" ] || fail "DESTDIR not honoured: $prefix exists"
check_version "$work/dest$prefix/bin/tolvern"
check_page "$work/dest$prefix/share/man/man1/tolvern.1.gz"
echo "check_install: DESTDIR install ok"

# 2. The Debian package, and lintian's verdict on it.
(umask 077 && cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >/dev/null)
deb=$(ls "$work"/pkg/tolvern_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "cpack made no package"
contents=$(dpkg-deb -c "$deb")
for f in "${installed_files[@]}"; do
    grep -q " \./usr/$f\$" <<<"$contents" || fail "package lacks /usr/$f"
done
command -v lintian >/dev/null || fail "lintian is not installed (./setup.sh ci installs it)"
# Root is warned against on standard error only; the tags go to standard output.
tags=$(lintian --fail-on error,warning "$deb" 2>/dev/null) || fail "lintian failed on $(basename "$deb"):
$tags"
if grep -qE '^[EW]: ' <<<"$tags"; then
    fail "lintian reports errors or warnings:
$tags"
fi
echo "check_install: package $(basename "$deb") ok, lintian clean${tags:+ (
$tags)}"

# 3. Installing it, only as root and only when no tolvern package is there
#    already, so that removing ours afterwards takes nothing away.
if [ "$(id -u)" != 0 ]; then
    echo "check_install: not root, package not installed"
    exit 0
fi
if dpkg-query -W -f='${Status}' tolvern 2>/dev/null | grep -q 'install ok installed'; then
    echo "check_install: a tolvern package is installed already, not replacing it"
    exit 0
fi
dpkg -i "$deb" >/dev/null
installed_pkg=1
check_version /usr/bin/tolvern
[ "$(command -v tolvern)" = /usr/bin/tolvern ] || echo "check_install: note: tolvern on PATH is $(command -v tolvern)"
check_page /usr/share/man/man1/tolvern.1.gz
if command -v man >/dev/null; then
    [ "$(man -w tolvern)" = /usr/share/man/man1/tolvern.1.gz ] || fail "man does not find the installed page"
    page=$(MANPAGER=cat MANWIDTH=80 man tolvern 2>&1) || fail "man tolvern failed: $page"
    grep -q 'make target directory trees mirror source directory trees' <<<"$page" ||
        fail "man tolvern shows another page: $(head -n 5 <<<"$page")"
fi
dpkg -r tolvern >/dev/null
installed_pkg=0
[ ! -e /usr/bin/tolvern ] || fail "dpkg -r left /usr/bin/tolvern"
echo "check_install: dpkg -i, tolvern --version, man tolvern and dpkg -r ok"
