#!/usr/bin/env python3
"""shards.py - one mirror split over processes against one process.

Uses the trees and helpers of bench.py. On the tree of a million entries
("many"), the first mirror (into an empty directory) and the no-op resync
(into a copy) are run by one process at -j 16 and by the split: --shard=top
at -j 4, then 4 shards at -j 4 each, all at once, as the README's recipes
run them on a machine of their own; the split's time is from top's start to
the last shard's end. The mark: the split within 1.2 times the one process.
Every mirror is checked against its source in the first round.

Then how evenly the hash spreads the entries: for --shard-depth 1 and 2, the
entries each of N shards walks (its summary's "compared", in inspect mode
into an empty target, so nothing is written), as the largest over the mean,
on the many tree and on a copy of /usr's names (its directories and
symbolic links, and an empty file for each of its other entries: the same
names, made once in the work directory, so that the figure does not move
with the system's packages).

    python3 bench/shards.py [--quick] [--rounds N] [--usr DIR]
"""

import argparse
import json
import os
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

SHARDS = 4
SHARD_JOBS = 4
ONE_JOBS = 16
MARK = 1.2


def load():
    return "%.1f" % os.getloadavg()[0]


def run_ok(argv):
    """Runs one tolvern command; fails the script unless status 0 or 1 and
    nothing on standard error."""
    p = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if p.returncode not in (0, 1) or p.stderr:
        raise SystemExit("FAILED: %s: status %d\n%s" % (" ".join(argv), p.returncode, p.stderr))


def one_process(tolvern, src, dst):
    start = time.monotonic()
    run_ok([tolvern, "-q", "-e", "none", "-j", str(ONE_JOBS), src, dst])
    return time.monotonic() - start


def split(tolvern, src, dst):
    """Top, then the shards at once; seconds from top's start to the end."""
    start = time.monotonic()
    run_ok([tolvern, "-q", "-e", "none", "-j", str(SHARD_JOBS), "--shard=top", src, dst])
    procs = [subprocess.Popen([tolvern, "-q", "-e", "none", "-j", str(SHARD_JOBS),
                               "--shard=%d/%d" % (k, SHARDS), src, dst],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
             for k in range(SHARDS)]
    for p in procs:
        err = p.stderr.read()
        if p.wait() not in (0, 1) or err:
            raise SystemExit("FAILED: a shard: status %d\n%s" % (p.returncode, err))
    return time.monotonic() - start


def check(src, dst, what):
    problems = bench.compare_trees(src, dst, parallel=True)
    if problems:
        raise SystemExit("FAILED: %s differs from its source:\n%s" % (what, "\n".join(problems)))


def timings(args, tolvern, src, work):
    dst = os.path.join(work, "shards-target")
    rows = []
    for scenario in ("first", "noop"):
        if scenario == "noop":
            bench.prepare_target("noop", src, dst)
        results = {"one": [], "split": []}
        for rnd in range(args.rounds):
            order = ["one", "split"] if rnd % 2 == 0 else ["split", "one"]
            for name in order:
                if scenario == "first":
                    bench.prepare_target("first", src, dst)
                else:
                    os.sync()
                seconds = (one_process if name == "one" else split)(tolvern, src, dst)
                results[name].append((seconds, load()))
                bench.log("%s %s round %d: %.2f s, load %s" % (scenario, name, rnd + 1, seconds,
                                                                 results[name][-1][1]))
                if rnd == 0:
                    check(src, dst, "%s %s" % (scenario, name))
        one = sorted(s for s, _ in results["one"])[len(results["one"]) // 2]
        two = sorted(s for s, _ in results["split"])[len(results["split"]) // 2]
        rows.append((scenario, one, two, results))
    bench.remove_tree(dst)
    return rows


def usr_names(work, usr):
    """A copy of usr's names: directories, links, an empty file for the rest."""
    copy = os.path.join(work, "usr-names")
    stamp = os.path.join(work, "usr-names.stamp")
    if os.path.exists(stamp):
        return copy
    bench.remove_tree(copy)
    os.mkdir(copy)
    for dirpath, dirnames, filenames in os.walk(usr):
        rel = os.path.relpath(dirpath, usr)
        here = copy if rel == "." else os.path.join(copy, rel)
        kept = []
        for d in dirnames:
            p = os.path.join(dirpath, d)
            if os.path.islink(p):
                filenames.append(d)
            elif os.path.ismount(p):
                continue
            else:
                os.mkdir(os.path.join(here, d))
                kept.append(d)
        dirnames[:] = kept
        for f in filenames:
            p = os.path.join(dirpath, f)
            st = os.lstat(p)
            if stat.S_ISLNK(st.st_mode):
                os.symlink(os.readlink(p), os.path.join(here, f))
            else:
                open(os.path.join(here, f), "w").close()
    open(stamp, "w").close()
    return copy


def dirs_at(tree, depth):
    """The directories at depth below tree, links to directories left out."""
    n = 0
    for dirpath, dirnames, _ in os.walk(tree):
        rel = os.path.relpath(dirpath, tree)
        level = 0 if rel == "." else rel.count(os.sep) + 1
        if level == depth - 1:
            n += sum(1 for d in dirnames if not os.path.islink(os.path.join(dirpath, d)))
            dirnames[:] = []
    return n


def shares(tolvern, tree, work, counts):
    """{(depth, n): max/mean of the entries each shard walks}."""
    empty = os.path.join(work, "shards-empty")
    os.makedirs(empty, exist_ok=True)
    summary = os.path.join(work, "shard-%K.json")
    out = {}
    for depth in (1, 2):
        dirs = dirs_at(tree, depth)
        for n in counts:
            walked = []
            for k in range(n):
                run_ok([tolvern, "-i", "-q", "-e", "none", "--shard-depth=%d" % depth,
                        "--shard=%d/%d" % (k, n), "--summary=" + summary, tree, empty])
                with open(summary.replace("%K", str(k))) as f:
                    walked.append(json.load(f)["totals"]["compared"])
            mean = sum(walked) / n
            out[(depth, n)] = (max(walked) / mean if mean else 0.0, dirs, sum(walked), load())
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="the quick trees, 1 round")
    ap.add_argument("--rounds", type=int, default=None)
    ap.add_argument("--usr", default="/usr", help="the tree whose names are copied")
    ap.add_argument("--tolvern", default=None, help="a binary to time instead of building one")
    ap.add_argument("--work", default=os.path.join(bench.BENCH_DIR, "work"))
    args = ap.parse_args()
    args.rounds = args.rounds or (1 if args.quick else 3)
    args.commands = ["tolvern"]
    args.trees = ["many"]
    os.makedirs(args.work, exist_ok=True)
    progs = bench.build(args)
    tolvern = progs["tolvern"]
    src, _changed = bench.ensure_trees(args, bench.QUICK_TREES if args.quick else bench.FULL_TREES)["many"]
    bench.warm_tree(src)
    bench.log("load at the start: %s, %d processors" % (load(), os.cpu_count() or 0))

    rows = timings(args, tolvern, src, args.work)
    usr = usr_names(args.work, args.usr)
    spread = {"many": shares(tolvern, src, args.work, (4, 16)),
              "usr": shares(tolvern, usr, args.work, (4, 16))}

    print("\n## One mirror split: top + %d shards at -j %d beside one process at -j %d\n"
          % (SHARDS, SHARD_JOBS, ONE_JOBS))
    print("| scenario | one process | split | split / one | mark | load (one; split) |")
    print("|---|---|---|---|---|---|")
    failed = False
    for scenario, one, two, results in rows:
        ratio = two / one
        met = ratio <= MARK
        failed = failed or not met
        loads = "%s; %s" % (" ".join(l for _, l in results["one"]),
                            " ".join(l for _, l in results["split"]))
        print("| %s | %.2f s | %.2f s | %.2f | %s (<= %.1f) | %s |"
              % (scenario, one, two, ratio, "met" if met else "NOT met", MARK, loads))
    print("\n## The largest shard's share of the entries (max over mean)\n")
    print("| tree | --shard-depth | directories at that depth | N | entries | max/mean | load |")
    print("|---|---|---|---|---|---|---|")
    for tree, table in spread.items():
        for (depth, n), (share, dirs, entries, ld) in sorted(table.items()):
            print("| %s | %d | %d | %d | %d | %.2f | %s |" % (tree, depth, dirs, n, entries, share, ld))
    bench.log("load at the end: %s" % load())
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
