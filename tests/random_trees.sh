#!/bin/bash
# random_trees.sh - runs the random-tree test on ever new seeds for as long
# as asked, several test processes at once, and prints each failing seed.
# A failing seed is reproduced with
#   TOLVERN_RANDOM_SEEDS=SEED:1 BUILD/tolvern_tests --gtest_filter='seeds/random_tree.*'
set -euo pipefail

usage() {
    echo "usage: $0 [--seconds N] [--build DIR] [--first SEED] [--batch N] [--jobs N] [--log DIR]" >&2
    echo "  --seconds N  stop starting batches after N seconds (default 60)" >&2
    echo "  --build DIR  the build directory holding tolvern_tests (default build)" >&2
    echo "  --first SEED the first seed (default: one drawn from the clock)" >&2
    echo "  --batch N    seeds per test process (default 200)" >&2
    echo "  --jobs N     test processes at once (default: the number of processors)" >&2
    echo "  --log DIR    keep each failing batch's output there" >&2
    exit 2
}

seconds=60
build=build
first=$(( $(date +%s) % 1000000 * 1000 ))
batch=200
jobs=$(nproc)
log=
while [ $# -gt 0 ]; do
    case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --first) first=$2; shift 2 ;;
    --batch) batch=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --log) log=$2; shift 2 ;;
    *) usage ;;
    esac
done
tests="$build/tolvern_tests"
[ -x "$tests" ] || { echo "$0: no $tests; build first" >&2; exit 2; }
[ -z "$log" ] || mkdir -p "$log"

work=$(mktemp -d "${TMPDIR:-/tmp}/random-trees-XXXXXX")
trap 'rm -rf "$work"' EXIT

# One batch: its failing seeds go to done-START once it has ended, its whole
# output to the log when something failed.
run_batch() {
    local start=$1 out="$work/batch-$1" status=0
    TOLVERN_RANDOM_SEEDS="$start:$batch" "$tests" --gtest_filter='seeds/random_tree.*' \
        >"$out" 2>&1 || status=$?
    grep -a '^random tree seed [0-9]* failed$' "$out" | awk '{print "failing seed " $4}' \
        >"$work/seeds-$start" || true
    if [ "$status" -ne 0 ] && [ ! -s "$work/seeds-$start" ]; then
        echo "batch $start:$batch ended with status $status and no failing seed" >>"$work/seeds-$start"
    fi
    if [ -n "$log" ] && [ "$status" -ne 0 ]; then
        cp "$out" "$log/batch-$start.txt"
    fi
    rm -f "$out"
    mv "$work/seeds-$start" "$work/done-$start"
}

failures=0
broken=0
report_done() {
    local f
    for f in "$work"/done-*; do
        [ -e "$f" ] || continue
        cat "$f"
        failures=$((failures + $(grep -c '^failing seed' "$f" || true)))
        broken=$((broken + $(grep -vc '^failing seed' "$f" || true)))
        rm -f "$f"
    done
}

end=$(( $(date +%s) + seconds ))
next=$first
running=0
while [ "$(date +%s)" -lt "$end" ]; do
    if [ "$running" -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
        report_done
    fi
    run_batch "$next" &
    running=$((running + 1))
    next=$((next + batch))
done
wait
report_done
echo "seeds $first to $((next - 1)): $failures failing, $broken batches ended abnormally"
[ "$failures" -eq 0 ] && [ "$broken" -eq 0 ]
