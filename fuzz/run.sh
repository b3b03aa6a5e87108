#!/bin/sh
# run.sh - builds the libFuzzer targets with clang++ (address and undefined
# behaviour sanitizers on) and runs each for a bounded time.
#   fuzz/run.sh [seconds per target, default 60] [target...]
# The targets: exception_file exception_match exclude_pattern (all, unless
# some are named).
# New inputs that libFuzzer finds go to build-fuzz/corpus/<target>; copy the
# interesting ones into fuzz/corpus/<target> to keep them as regressions.
set -eu

seconds=${1:-60}
if [ $# -gt 0 ]; then shift; fi
targets=${*:-exception_file exception_match exclude_pattern}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz

if ! command -v clang++ >/dev/null 2>&1; then
    echo "clang++ not found: the fuzz targets need it" >&2
    exit 1
fi

# No NDEBUG: the lookup's assertions are checked while fuzzing.
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DTOLVERN_FUZZ=ON -DTOLVERN_SANITIZE=ON -DTOLVERN_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target $(for target in $targets; do echo "${target}_fuzz"; done)

for target in $targets; do
    mkdir -p "$build/corpus/$target"
    echo "== $target: $seconds s"
    "$build/${target}_fuzz" -max_total_time="$seconds" -max_len=65536 \
        -artifact_prefix="$build/$target-" "$build/corpus/$target" "$root/fuzz/corpus/$target"
done
