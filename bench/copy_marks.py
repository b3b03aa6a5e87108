#!/usr/bin/env python3
"""copy_marks.py - the marks of the file copy, each printed as met or not met.

  big files:  the first mirror of 4 files of 256 MiB at -j 1 takes at most
              cp -a's time; both run side by side, alternating, each on a
              fresh empty target, warm cache, median of the rounds.
  calls:      at most 10 system calls per new regular file at -j 1, counted
              with strace -f -c: the calls of a first mirror of 2N small
              files less those of N files in the same directories, over N.

  bench/copy_marks.py            5 rounds on 4 x 256 MiB (about a minute)
  bench/copy_marks.py --quick    2 rounds on 4 x 16 MiB (a few seconds)

Builds tolvern in Release mode in build-bench/ at the top of the checkout
(as bench.py does), unless --tolvern names a binary; works in
bench/work/copy_marks. Standard library only.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(BENCH_DIR)
CALL_LIMIT = 10


def load():
    one, five, fifteen = os.getloadavg()
    return "load %.2f %.2f %.2f on %d processors" % (one, five, fifteen, os.cpu_count() or 1)


def build(args):
    if args.tolvern:
        return os.path.abspath(args.tolvern)
    build_dir = os.path.join(REPO_DIR, "build-bench")
    subprocess.run(["cmake", "-S", REPO_DIR, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                    "-DTOLVERN_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j4", "--target", "tolvern"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "tolvern")


def make_big_files(src, count, size):
    """count files of size random bytes; kept while their sizes match."""
    os.makedirs(src, exist_ok=True)
    names = ["big%d" % i for i in range(count)]
    for name in os.listdir(src):
        if name not in names:
            os.unlink(os.path.join(src, name))
    rng = random.Random(20261224)
    for name in names:
        path = os.path.join(src, name)
        if os.path.exists(path) and os.path.getsize(path) == size:
            continue
        with open(path, "wb") as f:
            left = size
            while left > 0:
                n = min(left, 1 << 20)
                f.write(rng.randbytes(n))
                left -= n
    os.utime(src, (1100000000, 1100000000))


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    subprocess.run(["sync"])  # the last run's write-back is not the next one's


def run_ok(cmd):
    """Runs cmd; tolvern's status 1 says it made changes, as a first mirror does."""
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL)
    if r.returncode not in (0, 1) or (r.returncode == 1 and not any("tolvern" in c for c in cmd)):
        sys.exit("%s failed with status %d" % (" ".join(cmd), r.returncode))


def timed(cmd):
    start = time.perf_counter()
    run_ok(cmd)
    return time.perf_counter() - start


def same_files(a, b):
    for name in sorted(os.listdir(a)):
        with open(os.path.join(a, name), "rb") as x, open(os.path.join(b, name), "rb") as y:
            while True:
                p, q = x.read(1 << 20), y.read(1 << 20)
                if p != q:
                    return False
                if not p:
                    break
    return True


def big_files_mark(tolvern, work, quick, rounds):
    size = (16 if quick else 256) << 20
    src = os.path.join(work, "big-src")
    dst = os.path.join(work, "big-dst")
    make_big_files(src, 4, size)
    commands = {
        "tolvern -j 1": [tolvern, "-q", "-j", "1", "-e", "none", src, dst],
        "cp -a": ["cp", "-a", src + "/.", dst],
    }
    times = {name: [] for name in commands}
    ratios = []
    for r in range(rounds + 1):  # round 0 warms the cache and is not counted
        order = list(commands) if r % 2 == 0 else list(reversed(commands))
        got = {}
        for name in order:
            fresh(dst)
            got[name] = timed(commands[name])
            if name.startswith("tolvern") and not same_files(src, dst):
                sys.exit("the mirror of %s differs from its source" % src)
        if r > 0:
            for name in commands:
                times[name].append(got[name])
            ratios.append(got["tolvern -j 1"] / got["cp -a"])
    shutil.rmtree(dst, ignore_errors=True)
    ours, theirs = (statistics.median(times[n]) for n in commands)
    ratio = statistics.median(ratios)
    print("4 x %d MiB first mirror, medians of %d: tolvern -j 1 %.3f s, cp -a %.3f s, "
          "ratio per round %.2f (rounds: %s)" % (size >> 20, rounds, ours, theirs, ratio,
          " ".join("%.2f" % x for x in ratios)))
    met = ratio <= 1.0
    print("mark: 4 x %d MiB first mirror at -j 1 at most cp -a's time: %s" %
          (size >> 20, "met" if met else "NOT met, off by a factor %.2f" % ratio))
    return met


def make_small_tree(src, files, dirs):
    """files regular files of 1 to 4096 bytes, spread over dirs directories."""
    shutil.rmtree(src, ignore_errors=True)
    rng = random.Random(files)
    for d in range(dirs):
        os.makedirs(os.path.join(src, "d%d" % d))
    for i in range(files):
        path = os.path.join(src, "d%d" % (i % dirs), "f%d" % i)
        with open(path, "wb") as f:
            f.write(rng.randbytes(rng.randint(1, 4096)))


def count_calls(cmd, out):
    """The system calls of cmd, all threads, as strace -c counts them."""
    run_ok(["strace", "-f", "-c", "-o", out] + cmd)
    with open(out) as f:
        for line in f:
            fields = line.split()
            if fields and fields[-1] == "total":
                return int(fields[2] if len(fields) == 4 else fields[3])
    sys.exit("no total in " + out)


def calls_mark(tolvern, work, quick):
    if shutil.which("strace") is None:
        print("mark: at most %d system calls per new regular file: not measured (no strace)" %
              CALL_LIMIT)
        return True
    files = 500 if quick else 5000
    dirs = 10
    counts = {}
    for name, cmd_of in (("tolvern -j 1", lambda s, d: [tolvern, "-q", "-j", "1", "-e", "none",
                                                         s, d]),
                         ("cp -a", lambda s, d: ["cp", "-a", s + "/.", d])):
        totals = []
        for n in (files, 2 * files):
            src = os.path.join(work, "small-src-%d" % n)
            if not os.path.isdir(src):
                make_small_tree(src, n, dirs)
            dst = os.path.join(work, "small-dst")
            fresh(dst)
            totals.append(count_calls(cmd_of(src, dst), os.path.join(work, "strace.out")))
            shutil.rmtree(dst, ignore_errors=True)
        counts[name] = (totals[1] - totals[0]) / files
    ours = counts["tolvern -j 1"]
    print("system calls per new regular file (strace -f -c, %d more files in %d directories): "
          "tolvern -j 1 %.2f, cp -a %.2f" % (files, dirs, ours, counts["cp -a"]))
    # Counted to the hundredth: a brk or mmap more in the larger run is no
    # call of a file's.
    met = round(ours, 2) <= CALL_LIMIT
    print("mark: at most %d system calls per new regular file at -j 1: %s" %
          (CALL_LIMIT, "met" if met else "NOT met: %.2f" % ours))
    return met


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="4 x 16 MiB, 2 rounds")
    parser.add_argument("--rounds", type=int, help="timed rounds (5; 2 with --quick)")
    parser.add_argument("--tolvern", help="time this binary instead of building one")
    parser.add_argument("--work", default=os.path.join(BENCH_DIR, "work", "copy_marks"))
    args = parser.parse_args()
    rounds = args.rounds or (2 if args.quick else 5)
    os.makedirs(args.work, exist_ok=True)
    tolvern = build(args)
    print("copy marks, %s, %s" % ("quick" if args.quick else "full", load()))
    # A mark not met is a figure to report, as in bench.py; only a wrong
    # mirror or a failed command makes the script fail.
    big_files_mark(tolvern, args.work, args.quick, rounds)
    calls_mark(tolvern, args.work, args.quick)
    print("after the runs: " + load())
    return 0


if __name__ == "__main__":
    sys.exit(main())
