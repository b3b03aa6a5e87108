#!/usr/bin/env python3
"""floors.py - tolvern against the parallel floors, each as a ratio.

  warm first:  the first mirror of the tree of a million empty files at the
               default -j against floor_copy_par (mkdir, open,
               copy_file_range, close on THREADS threads); mark: 1.1x.
  warm no-op:  the no-op resync of that tree at the default -j against
               floor_walk_par (getdents64 and statx of every entry of both
               trees on THREADS threads); mark: 1.1x.
  cold first:  as root, the first mirror of the tree of 100 000 files on an
               ext4 image on a loop device with direct I/O, unmounted, its
               caches dropped and mounted again before every run: the default
               -j and -j 8 against floor_copy_par, and against a baseline
               build of tolvern (--baseline REV, a git revision, built in
               bench/work/baseline-REV); marks: 1.25x the floor, and 1.4x
               faster than the baseline.

  bench/floors.py                       3 rounds of each (about 10 minutes;
                                        builds the two trees first if missing)
  bench/floors.py --baseline 5f5aaca    the cold marks against that revision
  bench/floors.py --only cold           one part: warm or cold

Not part of bench/run.sh: its trees take minutes to build and its cold part
needs root. The runs of each part alternate, a round at a time; every figure
is printed with the load average when it was taken. Standard library only;
uses bench.py's trees, builds and checks.
"""

import argparse
import os
import statistics
import subprocess
import sys

import bench

COLD_COMMANDS = ["tolvern", "tolvern-j8", "floor_copy_par"]


def load():
    one, five, fifteen = os.getloadavg()
    return "load %.2f %.2f %.2f" % (one, five, fifteen)


def build_floors(args, progs):
    for name in ("floor_walk_par", "floor_copy_par"):
        src = os.path.join(bench.BENCH_DIR, name + ".cpp")
        out = os.path.join(args.work, "bin", name)
        newest = max(os.path.getmtime(src),
                     os.path.getmtime(os.path.join(bench.BENCH_DIR, "floor_pool.h")))
        if not os.path.exists(out) or os.path.getmtime(out) < newest:
            bench.run_checked(["g++", "-std=c++20", "-O2", "-Wall", "-Wextra", "-pthread", "-o",
                               out, src])
        progs[name] = out


def build_baseline(args, progs):
    """tolvern of the revision args.baseline, built in Release mode."""
    rev = subprocess.run(["git", "-C", bench.REPO_DIR, "rev-parse", "--short", args.baseline],
                         check=True, capture_output=True, text=True).stdout.strip()
    base = os.path.join(args.work, "baseline-" + rev)
    if not os.path.exists(os.path.join(base, "build", "tolvern")):
        os.makedirs(os.path.join(base, "src"), exist_ok=True)
        archive = subprocess.Popen(["git", "-C", bench.REPO_DIR, "archive", rev],
                                   stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", os.path.join(base, "src")], stdin=archive.stdout,
                       check=True)
        archive.wait()
        bench.run_checked(["cmake", "-S", os.path.join(base, "src"), "-B",
                           os.path.join(base, "build"), "-DCMAKE_BUILD_TYPE=Release",
                           "-DTOLVERN_TESTS=OFF"], stdout=subprocess.DEVNULL)
        bench.run_checked(["cmake", "--build", os.path.join(base, "build"), "-j4", "--target",
                           "tolvern"], stdout=subprocess.DEVNULL)
    progs["baseline"] = os.path.join(base, "build", "tolvern")
    return rev


def command(name, progs, args, src, dst):
    if name.startswith("floor_"):
        return [progs[name], src, dst, str(args.threads)]
    if name == "baseline":
        return [progs["baseline"], "-q", "-e", "none", src, dst]
    return bench.command_line(name, progs, src, dst)


def timed(name, progs, args, src, dst, scratch):
    err = os.path.join(scratch, "err")
    seconds, code, _ = bench.timed_run(command(name, progs, args, src, dst), err, progs,
                                       os.path.join(scratch, "measure.out"))
    ok = (code == 0 or (code == 1 and name != "floor_copy_par")) and os.path.getsize(err) == 0
    if not ok:
        sys.stderr.write(open(err).read())
        sys.exit("%s ended with status %d" % (name, code))
    bench.log("  %-15s %8.3f s  (%s)" % (name, seconds, load()))
    return seconds


def warm(args, progs, src):
    """{scenario: {name: [seconds]}} of the tree at src, warm."""
    scratch = os.path.join(args.work, "floors")
    os.makedirs(scratch, exist_ok=True)
    target = os.path.join(scratch, "target")
    results = {"first": {"tolvern": [], "floor_copy_par": []},
               "noop": {"tolvern": [], "floor_walk_par": []}}
    bench.warm_tree(src)
    for r in range(args.rounds):
        for name in results["first"]:
            bench.remove_tree(target)
            os.mkdir(target, 0o755)
            os.sync()
            results["first"][name].append(timed(name, progs, args, src, target, scratch))
    # the last first mirror was the copy floor's: a real mirror for the no-op
    bench.remove_tree(target)
    os.mkdir(target, 0o755)
    timed("tolvern", progs, args, src, target, scratch)
    if bench.compare_trees(src, target, parallel=True):
        sys.exit("the warm first mirror differs from its source")
    for r in range(args.rounds):
        names = list(results["noop"])
        for name in names[r % 2:] + names[:r % 2]:
            results["noop"][name].append(timed(name, progs, args, src, target, scratch))
    bench.remove_tree(target)
    return results


def cold(args, progs, src, commands):
    disk = bench.ColdDisk(args.work, 4)
    results = {n: [] for n in commands}
    try:
        cold_src = os.path.join(disk.mnt, "src")
        bench.copy_tree(src, cold_src)
        target = os.path.join(disk.mnt, "first")
        for r in range(args.rounds):
            for name in commands[r % len(commands):] + commands[:r % len(commands)]:
                bench.remove_tree(target)
                os.mkdir(target, 0o755)
                disk.remount()
                results[name].append(timed(name, progs, args, cold_src, target, disk.dir))
                if r == 0 and not name.startswith("floor_") and \
                        bench.compare_trees(cold_src, target, parallel=True):
                    sys.exit("the cold first mirror of %s differs from its source" % name)
    finally:
        disk.close()
    return results


def ratio(results, a, b):
    """The median over the rounds of a's time over b's in the same round."""
    return statistics.median(x / y for x, y in zip(results[a], results[b]))


def mark(text, value, limit, at_least=False):
    met = value >= limit if at_least else value <= limit
    print("  %-62s %5.2fx  (mark %s%.2fx: %s)" % (text, value, ">= " if at_least else "<= ",
                                                 limit, "met" if met else "NOT met"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--threads", type=int, default=15, help="threads of the floors (default 15)")
    ap.add_argument("--only", choices=["warm", "cold"], help="run one part only")
    ap.add_argument("--baseline", help="a git revision of tolvern to hold the cold mirror to")
    ap.add_argument("--tolvern", help="use this tolvern binary instead of building one")
    ap.add_argument("--work", default=os.path.join(bench.BENCH_DIR, "work"))
    args = ap.parse_args()
    args.work = os.path.abspath(args.work)
    args.commands = ["tolvern"]
    do_cold = args.only != "warm"
    if do_cold and os.geteuid() != 0:
        bench.log("note: not root; the cold first mirror is left out")
        do_cold = False
    args.trees = (["many"] if args.only != "cold" else []) + (["small"] if do_cold else [])
    progs = bench.build(args)
    build_floors(args, progs)
    commands = list(COLD_COMMANDS)
    rev = None
    if do_cold and args.baseline:
        rev = build_baseline(args, progs)
        commands.append("baseline")
    trees = bench.ensure_trees(args, bench.FULL_TREES)
    print("floors at %d threads; %d processors; %s at the start" % (args.threads,
                                                                    os.cpu_count() or 1, load()))
    if "many" in trees:
        res = warm(args, progs, trees["many"][0])
        print("warm, 1 000 000 files (median s): first %s, no-op %s; %s" % (
            " / ".join("%s %.3f" % (n, statistics.median(v)) for n, v in res["first"].items()),
            " / ".join("%s %.3f" % (n, statistics.median(v)) for n, v in res["noop"].items()),
            load()))
        mark("warm first mirror, default -j / floor_copy_par",
             ratio(res["first"], "tolvern", "floor_copy_par"), 1.1)
        mark("warm no-op, default -j / floor_walk_par",
             ratio(res["noop"], "tolvern", "floor_walk_par"), 1.1)
    if do_cold:
        res = cold(args, progs, trees["small"][0], commands)
        print("cold, 100 000 files (median s): %s; %s" % (
            " / ".join("%s %.3f" % (n, statistics.median(v)) for n, v in res.items()), load()))
        mark("cold first mirror, default -j / floor_copy_par",
             ratio(res, "tolvern", "floor_copy_par"), 1.25)
        mark("cold first mirror, -j 8 / floor_copy_par", ratio(res, "tolvern-j8", "floor_copy_par"),
             1.25)
        if rev:
            mark("cold first mirror, %s / default -j (times faster)" % rev,
                 ratio(res, "baseline", "tolvern"), 1.4, at_least=True)
    print("%s at the end" % load())


if __name__ == "__main__":
    main()
