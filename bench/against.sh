#!/bin/bash
# against.sh REV [ROUNDS] - the first mirror and the no-op resync of a tree
# of 100 000 small files in 1 000 directories, by this checkout's Release
# build and by revision REV's, alternating in one run; the medians, their
# ratios (this one over REV's) and the load. Builds both in bench/work/.
set -euo pipefail
rev=${1:?usage: bench/against.sh REV [ROUNDS]}
rounds=${2:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$root/bench/work/against
mkdir -p "$work"

cmake -S "$root" -B "$work/new" -DCMAKE_BUILD_TYPE=Release -DTOLVERN_TESTS=OFF >/dev/null
cmake --build "$work/new" -j4 >/dev/null
if [ ! -x "$work/old/tolvern" ]; then
    rm -rf "$work/old-src"
    git -C "$root" worktree add --detach "$work/old-src" "$rev" >/dev/null 2>&1
    cmake -S "$work/old-src" -B "$work/old" -DCMAKE_BUILD_TYPE=Release -DTOLVERN_TESTS=OFF >/dev/null
    cmake --build "$work/old" -j4 >/dev/null
    git -C "$root" worktree remove --force "$work/old-src"
fi

if [ ! -d "$work/tree" ]; then
    python3 - "$work/tree" <<'PY'
import os, sys
for d in range(1000):
    path = os.path.join(sys.argv[1], "d%04d" % d)
    os.makedirs(path)
    for f in range(100):
        with open(os.path.join(path, "f%03d" % f), "w") as out:
            out.write("x" * (f * 10))
PY
fi

seconds() { local s e; s=$(date +%s%N); "$@" >/dev/null; e=$(date +%s%N); echo $(((e - s) / 1000)); }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for round in $(seq "$rounds"); do
    for who in old new; do
        rm -rf "$work/target-$who"
        mkdir "$work/target-$who"
        echo "$who first $(seconds "$work/$who/tolvern" -q -e none "$work/tree" "$work/target-$who")"
        echo "$who noop $(seconds "$work/$who/tolvern" -q -e none "$work/tree" "$work/target-$who")"
    done
done >"$work/times"
for scenario in first noop; do
    old=$(awk -v s=$scenario '$1 == "old" && $2 == s { print $3 }' "$work/times" | median)
    new=$(awk -v s=$scenario '$1 == "new" && $2 == s { print $3 }' "$work/times" | median)
    awk -v s=$scenario -v o="$old" -v n="$new" -v r="$rev" \
        'BEGIN { printf "%-5s %s %.3f s, this checkout %.3f s: %.2fx\n", s, r, o / 1e6, n / 1e6, n / o }'
done
echo "medians of $rounds rounds; load: $(cut -d' ' -f1-3 /proc/loadavg)"
