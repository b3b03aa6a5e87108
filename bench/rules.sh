#!/bin/bash
# rules.sh [ROUNDS [REV]] - what the filter rules cost: the no-op resync of a
# tree of 100 000 small files in 1 000 directories, each directory holding a
# .tolvern-filter of three rules, at the default -j, run alternately
#   none:     without rules,
#   excludes: with 20 exclude patterns (the exclude list's fast paths),
#   rules:    with 20 mixed rules, includes, excludes and -F (the per-directory
#             files read in every directory, every entry tried against all),
# and, given REV, REV's build with the 20 excludes; the medians, each one's
# ratio to "none" (REV's excludes to this checkout's), and the load. None of
# the rules matches a name of the tree, so every entry is tried against all of
# them and the mirror stays equal to its source. Builds in bench/work/.
set -euo pipefail
rounds=${1:-7}
rev=${2:-}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$root/bench/work/rules
mkdir -p "$work"

cmake -S "$root" -B "$work/new" -DCMAKE_BUILD_TYPE=Release -DTOLVERN_TESTS=OFF >/dev/null
cmake --build "$work/new" -j4 --target tolvern >/dev/null
if [ -n "$rev" ] && [ ! -x "$work/old/tolvern" ]; then
    rm -rf "$work/old-src"
    git -C "$root" worktree add --detach "$work/old-src" "$rev" >/dev/null 2>&1
    cmake -S "$work/old-src" -B "$work/old" -DCMAKE_BUILD_TYPE=Release -DTOLVERN_TESTS=OFF >/dev/null
    cmake --build "$work/old" -j4 --target tolvern >/dev/null
    git -C "$root" worktree remove --force "$work/old-src"
fi

if [ ! -d "$work/tree" ]; then
    python3 - "$work/tree" <<'PY'
import os, sys
for d in range(1000):
    path = os.path.join(sys.argv[1], "d%04d" % d)
    os.makedirs(path)
    with open(os.path.join(path, ".tolvern-filter"), "w") as out:
        out.write("# this directory's own\n- *.bak\n+ /f000.keep\n- /scratch/\n")
    for f in range(100):
        with open(os.path.join(path, "f%03d" % f), "w") as out:
            out.write("x" * (f * 10))
PY
fi
cat >"$work/excludes" <<'LIST'
.cache/
node_modules/
__pycache__/
.git
core.dump
Thumbs.db
.DS_Store
*.o
*.pyc
*~
*.swp
*.tmp
*.log.gz
.*.swp
*.[oa]
/tmp/
build/***
**/target/*.class
src/*/gen/
cache-[0-9]*
LIST
cat >"$work/rules" <<'LIST'
+ keep.o
- *.o
+ important.log
- *.log
- .cache/
+ src/*/gen/keep
- node_modules/
- __pycache__/
+ /d0001/special
- *.pyc
- *~
+ **/target/keep.class
- **/target/*.class
- core.[0-9]*
+ *.[ch]
- *.swp
- /tmp/
+ build/***
- .*.swp
: .tolvern-filter
LIST

new=$work/new/tolvern
rm -rf "$work/target"
mkdir "$work/target"
# Status 1: something was done; 0 once nothing is left to do.
status=0
"$new" -q -e none "$work/tree" "$work/target" >/dev/null || status=$?
[ $status -le 1 ] || { echo "rules.sh: the first mirror failed: $status" >&2; exit 1; }
seconds() {
    local s e rc=0
    s=$(date +%s%N)
    "$@" >/dev/null || rc=$?
    e=$(date +%s%N)
    [ $rc -eq 0 ] || { echo "rules.sh: a no-op resync exited $rc: $*" >&2; exit 1; }
    echo $(((e - s) / 1000))
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for round in $(seq "$rounds"); do
    echo "none $(seconds "$new" -q -e none "$work/tree" "$work/target")"
    echo "excludes $(seconds "$new" -q --exclude-from="$work/excludes" -e none "$work/tree" "$work/target")"
    echo "rules $(seconds "$new" -q --filter="merge $work/rules" -e none "$work/tree" "$work/target")"
    if [ -n "$rev" ]; then
        echo "old-excludes $(seconds "$work/old/tolvern" -q --exclude-from="$work/excludes" -e none "$work/tree" "$work/target")"
    fi
done >"$work/times"
diff -r "$work/tree" "$work/target" >/dev/null || { echo "rules.sh: the mirror differs from its source" >&2; exit 1; }
base=$(awk '$1 == "none" { print $2 }' "$work/times" | median)
for kind in none excludes rules ${rev:+old-excludes}; do
    t=$(awk -v k=$kind '$1 == k { print $2 }' "$work/times" | median)
    awk -v k=$kind -v t="$t" -v b="$base" 'BEGIN { printf "%-12s %.3f s  %.2fx of none\n", k, t / 1e6, t / b }'
done
if [ -n "$rev" ]; then
    t=$(awk '$1 == "excludes" { print $2 }' "$work/times" | median)
    o=$(awk '$1 == "old-excludes" { print $2 }' "$work/times" | median)
    awk -v t="$t" -v o="$o" -v r="$rev" 'BEGIN { printf "excludes: this checkout over %s: %.2fx\n", r, t / o }'
fi
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
