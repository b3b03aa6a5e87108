#!/bin/bash
# setup.sh [build|tests|ci] - installs with apt-get the Debian packages that
# the named job needs and that are missing, and only those:
#   build  the program: cmake, g++, make, nlohmann-json (the default)
#   tests  also GoogleTest, groff for the manual page's test and tmux for
#          the status line's
#   ci     also what .ci/run uses: man, lintian, dpkg-shlibdeps, python3
#          rsync and strace (the benchmarks), promtool and node_exporter
#          (the metrics file's tests), clang with libFuzzer (the fuzz run),
#          xfsprogs and btrfs-progs (the block update's rows on file systems
#          that clone; without them those rows skip), and Open MPI, GNU
#          parallel, Slurm with munge and iproute2 (the shards run through
#          each engine; without them those tests skip)
# Installing needs root; anyone else is shown the apt-get command to run as
# root, and the script fails. Nothing is printed when nothing is missing.
set -euo pipefail

job=${1:-build}
packages=(cmake g++ make nlohmann-json3-dev)
case $job in
build) ;;
tests) packages+=(libgtest-dev groff-base tmux) ;;
ci) packages+=(libgtest-dev groff-base tmux man-db lintian dpkg-dev python3 rsync strace prometheus
              prometheus-node-exporter clang libclang-rt-14-dev xfsprogs btrfs-progs
              openmpi-bin parallel slurm-wlm munge iproute2) ;;
*)
    echo "usage: $0 [build|tests|ci]" >&2
    exit 2
    ;;
esac

if ! command -v dpkg-query >/dev/null; then
    # Not Debian: the packages have other names here, so only say what is needed.
    if command -v cmake >/dev/null && command -v c++ >/dev/null; then
        exit 0
    fi
    echo "setup.sh: no dpkg here; install cmake, a C++20 compiler, make and" \
        "nlohmann-json (GoogleTest for the tests) with this system's package manager" >&2
    exit 1
fi

missing=()
for pkg in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$pkg")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

command="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" != 0 ]; then
    echo "setup.sh: missing packages: ${missing[*]}; as root, run:" >&2
    echo "    $command" >&2
    exit 1
fi
echo "setup.sh: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
