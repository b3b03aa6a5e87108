#!/usr/bin/env python3
"""snapshots.py - times a nightly snapshot with --link-dest beside rsync's,
and what --backup-dir costs on the changed-tree resync.

Uses the trees and helpers of bench.py. The previous snapshot is a copy of
the source; the night's snapshot mirrors the changed source (1% of the files
changed, 1% deleted) into an empty directory, linking what did not change:
`tolvern --link-dest=PREV` at its default -j beside
`rsync -a --delete --link-dest=PREV`. Each snapshot is checked against its
source, and the files it shares with the previous one are counted. The
backup-directory scenario resyncs a copy of the source to the changed
source with and without `--backup-dir`. Run through bench/run.sh's python:

    python3 bench/snapshots.py [--quick] [--rounds N] [--tree small]
"""

import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402


def shared_files(prev, snap):
    """Regular files of snap that are the same inode as prev's at that path."""
    n = 0
    for rel in bench.regular_files(snap):
        try:
            a, b = os.lstat(os.path.join(prev, rel)), os.lstat(os.path.join(snap, rel))
        except FileNotFoundError:
            continue
        n += (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)
    return n


def timed(argv, run_dir, name, progs):
    seconds, code, rss = bench.timed_run(argv, os.path.join(run_dir, name + ".stderr"), progs,
                                         os.path.join(run_dir, name + ".report"))
    ok = code in (0, 1) if name.startswith("tolvern") else code == 0
    return seconds, ok


def snapshot_line(progs, name, prev, src, dst):
    if name == "tolvern":
        return [progs["tolvern"], "-q", "--link-dest=" + prev, "-e", "none", src, dst]
    return [progs["rsync"], "-a", "--delete", "--link-dest=" + prev, src + "/", dst + "/"]


def backup_line(progs, name, src, dst, backup):
    line = [progs["tolvern"], "-q", "-e", "none", src, dst]
    if name == "tolvern --backup-dir":
        line[2:2] = ["--backup-dir=" + backup]
    return line


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="the quick trees, 2 rounds")
    ap.add_argument("--rounds", type=int, help="rounds per scenario (default 5, quick 2)")
    ap.add_argument("--tree", default="small", help="the tree of bench.py to use (default small)")
    ap.add_argument("--tolvern", help="use this tolvern binary instead of building one")
    ap.add_argument("--work", default=os.path.join(bench.BENCH_DIR, "work"), help="scratch directory")
    args = ap.parse_args()
    args.rounds = args.rounds or (2 if args.quick else 5)
    args.work = os.path.abspath(args.work)
    args.commands = ["tolvern", "rsync"]
    args.trees = [args.tree]
    recipes = bench.QUICK_TREES if args.quick else bench.FULL_TREES
    progs = bench.build(args)
    src, changed = bench.ensure_trees(args, recipes)[args.tree]
    run_dir = os.path.join(args.work, "run", "snapshots-" + args.tree)
    bench.remove_tree(run_dir)
    os.makedirs(run_dir)
    prev = os.path.join(run_dir, "prev")
    bench.copy_tree(src, prev)
    files = len(bench.regular_files(changed))

    times = {}
    failed = []
    for r in range(args.rounds):
        for name in [c for c in ("tolvern", "rsync") if c in progs]:
            snap = os.path.join(run_dir, "snap-" + name)
            bench.remove_tree(snap)
            os.mkdir(snap, 0o755)
            os.sync()
            seconds, ok = timed(snapshot_line(progs, name, prev, changed, snap), run_dir, name, progs)
            equal = not bench.compare_trees(changed, snap)
            shared = shared_files(prev, snap)
            bench.log("snapshot %s round %d: %.3f s, equal %s, %d of %d files shared"
                      % (name, r, seconds, equal, shared, files))
            if not (ok and equal):
                failed.append("snapshot " + name)
            times.setdefault("snapshot " + name, []).append(seconds)
        for name in ("tolvern", "tolvern --backup-dir"):
            target = os.path.join(run_dir, "resync")
            backup = os.path.join(run_dir, "removed-%d" % r)
            bench.remove_tree(target)
            bench.remove_tree(backup)
            bench.copy_tree(src, target)
            os.sync()
            seconds, ok = timed(backup_line(progs, name, changed, target, backup), run_dir,
                                name.replace(" ", ""), progs)
            equal = not bench.compare_trees(changed, target)
            bench.log("changed %s round %d: %.3f s, equal %s" % (name, r, seconds, equal))
            if not (ok and equal):
                failed.append("changed " + name)
            times.setdefault("changed " + name, []).append(seconds)

    med = {k: statistics.median(v) for k, v in times.items()}
    print("Tree %s (%d files in the changed source), %d rounds, medians in seconds; "
          "tolvern at its default -j" % (args.tree, files, args.rounds))
    print("")
    print("| scenario | command | median s | min-max s |")
    print("|---|---|---:|---:|")
    for k, v in times.items():
        scenario, command = k.split(" ", 1)
        print("| %s | %s | %.3f | %.3f-%.3f |" % (scenario, command, med[k], min(v), max(v)))
    print("")
    if "snapshot rsync" in med:
        print("snapshot: tolvern / rsync = %.2f (the mark: at most 0.30)"
              % (med["snapshot tolvern"] / med["snapshot rsync"]))
    print("changed: --backup-dir / without = %.2f"
          % (med["changed tolvern --backup-dir"] / med["changed tolvern"]))
    if failed:
        bench.log("FAILED: " + ", ".join(sorted(set(failed))))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
