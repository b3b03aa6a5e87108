#!/usr/bin/env python3
"""big_copies.py - the first mirror of a tree of 4 MiB files among small
ones, whose big files go to the copy workers, cold and warm.

The tree: 20 directories, each of 1 000 small files (0 to 7 KB) and ten
files of 4 MiB (800 MiB in all). Cold, as root: on an ext4 image on a loop
device with direct I/O, remounted before every run, as in floors.py. The
default -j and -j 8 against floor_copy_par and, with --baseline REV,
against that revision; warm, the same without the remount. Every figure
is printed with the load average; the runs of each part alternate, a round
at a time.

  bench/big_copies.py                      3 rounds of each part
  bench/big_copies.py --baseline c8ef206   against that revision
  bench/big_copies.py --only warm          one part: warm or cold

Standard library only; uses bench.py's builds and checks and floors.py's
floors and baseline.
"""

import argparse
import os
import statistics
import sys

import bench
import floors


def make_tree(path):
    if os.path.exists(os.path.join(path, "stamp")):
        return os.path.join(path, "src")
    bench.remove_tree(path)
    for d in range(20):
        where = os.path.join(path, "src", "d%02d" % d)
        os.makedirs(where)
        for f in range(1000):
            with open(os.path.join(where, "f%03d" % f), "w") as out:
                out.write("x" * (f * 7))
        for b in range(10):
            with open(os.path.join(where, "big%d" % b), "wb") as out:
                out.write(os.urandom(1 << 20) * 4)
    open(os.path.join(path, "stamp"), "w").close()
    return os.path.join(path, "src")


def rounds(args, progs, names, src, target_dir, before_run):
    results = {name: [] for name in names}
    scratch = os.path.join(args.work, "big_copies")
    os.makedirs(scratch, exist_ok=True)
    for r in range(args.rounds):
        for name in names[r % len(names):] + names[:r % len(names)]:
            target = os.path.join(target_dir, "target")
            bench.remove_tree(target)
            os.mkdir(target, 0o755)
            before_run()
            results[name].append(floors.timed(name, progs, args, src, target, scratch))
            if not name.startswith("floor_") and bench.compare_trees(src, target, parallel=True):
                sys.exit("the mirror of %s differs from its source" % name)
    bench.remove_tree(os.path.join(target_dir, "target"))
    return results


def report(part, results):
    print("%s (median s): %s; %s" % (part, " / ".join(
        "%s %.3f" % (n, statistics.median(v)) for n, v in results.items()), floors.load()))
    for name in results:
        if name != "floor_copy_par":
            print("  %-30s %5.2fx the floor" % (name, floors.ratio(results, name,
                                                                   "floor_copy_par")))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--threads", type=int, default=15, help="threads of the floor (default 15)")
    ap.add_argument("--only", choices=["warm", "cold"], help="run one part only")
    ap.add_argument("--baseline", help="a git revision of tolvern to compare with")
    ap.add_argument("--tolvern", help="use this tolvern binary instead of building one")
    ap.add_argument("--work", default=os.path.join(bench.BENCH_DIR, "work"))
    args = ap.parse_args()
    args.work = os.path.abspath(args.work)
    args.commands = ["tolvern"]
    progs = bench.build(args)
    floors.build_floors(args, progs)
    names = ["tolvern", "tolvern-j8", "floor_copy_par"]
    if args.baseline:
        floors.build_baseline(args, progs)
        names.append("baseline")
    src = make_tree(os.path.join(args.work, "trees", "big-copies"))
    if args.only != "cold":
        bench.warm_tree(src)
        report("warm", rounds(args, progs, names, src, os.path.join(args.work, "big_copies"),
                              os.sync))
    if args.only != "warm":
        if os.geteuid() != 0:
            bench.log("note: not root; the cold part is left out")
            return
        disk = bench.ColdDisk(args.work, 4)
        try:
            cold_src = os.path.join(disk.mnt, "src")
            bench.copy_tree(src, cold_src)
            report("cold", rounds(args, progs, names, cold_src, disk.mnt, disk.remount))
        finally:
            disk.close()


if __name__ == "__main__":
    main()
