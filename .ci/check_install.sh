#!/bin/bash
# check_install.sh BUILD_DIR - checks that a built tree installs and packages:
# a DESTDIR install under another prefix, the Debian package built by CPack,
# and (as root) that package installed with dpkg, run, and removed again.
set -euo pipefail

build=${1:?usage: check_install.sh BUILD_DIR}
build=$(cd "$build" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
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
    local got
    got=$("$1" -V) || fail "$1 -V exited with status $?"
    [ "$got" = "$version" ] || fail "$1 -V printed '$got'"
}

# The page renders without a single warning, by man when it is there.
check_page() {
    local err
    if command -v man >/dev/null; then
        err=$(MANROFFOPT=-ww MANWIDTH=80 man -l "$1" 2>&1 >/dev/null) || fail "man -l $1 failed: $err"
    elif command -v groff >/dev/null; then
        err=$(groff -man -Tutf8 -ww -z "$1" 2>&1) || fail "groff failed on $1: $err"
    else
        echo "check_install: neither man nor groff, page not rendered"
        return 0
    fi
    [ -z "$err" ] || fail "warnings rendering $1: $err"
}

# 1. DESTDIR install under a prefix of our own.
prefix=/opt/tolvern-check
DESTDIR="$work/dest" cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/tolvern share/man/man1/tolvern.1; do
    [ -f "$work/dest$prefix/$f" ] || fail "DESTDIR install lacks $prefix/$f"
done
[ -x "$work/dest$prefix/bin/tolvern" ] || fail "installed tolvern is not executable"
[ ! -e "$prefix" ] || fail "DESTDIR not honoured: $prefix exists"
check_version "$work/dest$prefix/bin/tolvern"
check_page "$work/dest$prefix/share/man/man1/tolvern.1"
echo "check_install: DESTDIR install ok"

# 2. The Debian package.
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >/dev/null)
deb=$(ls "$work"/pkg/tolvern_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "cpack made no package"
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/tolvern ./usr/share/man/man1/tolvern.1; do
    grep -q " $f\$" <<<"$contents" || fail "package lacks $f"
done
echo "check_install: package $(basename "$deb") ok"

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
check_page /usr/share/man/man1/tolvern.1
if command -v man >/dev/null; then
    [ "$(man -w tolvern)" = /usr/share/man/man1/tolvern.1 ] || fail "man does not find the installed page"
fi
echo "check_install: dpkg -i, tolvern -V and the manual page ok"
