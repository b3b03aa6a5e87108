#!/usr/bin/env python3
"""What -P costs: the no-op resync of the "many" tree (a million files; a
small one with --quick) timed with and without -P, standard error on a
pseudo-terminal as at a user's screen and the log on /dev/null, at -j 1 and
at the default -j. The mark: -P at most 1.05x the run without it.

The trees are bench.py's (made there, reused here; --source names another),
the binary copy_marks.py's build; the target is a first mirror made once in
bench/work/status_cost/."""
import argparse
import os
import pty
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402
import copy_marks  # noqa: E402


def timed(cmd):
    """Seconds of one run with stderr on a fresh pseudo-terminal, drained:
    wall-clock and CPU (user and system, of all its threads)."""
    master, slave = pty.openpty()
    drained = threading.Thread(target=drain, args=(master,), daemon=True)
    drained.start()
    started = time.monotonic()
    child = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave)
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = rc = os.waitstatus_to_exitcode(status)
    took = time.monotonic() - started
    os.close(slave)
    drained.join()
    os.close(master)
    if rc not in (0, 1):
        sys.exit("%s: exit status %d" % (" ".join(cmd), rc))
    return took, usage.ru_utime + usage.ru_stime


def drain(fd):
    try:
        while os.read(fd, 65536):
            pass
    except OSError:
        pass  # EIO: the run has ended


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--quick", action="store_true", help="the small trees, 3 rounds")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--work", default=os.path.join(bench.BENCH_DIR, "work"))
    ap.add_argument("--tolvern", help="the binary to time (default: a Release build in build-bench/)")
    ap.add_argument("--source", help="an existing source tree to use instead of bench.py's")
    args = ap.parse_args()
    if args.quick:
        args.rounds = 3
    args.trees = ["many"]
    recipes = bench.QUICK_TREES if args.quick else bench.FULL_TREES
    src = args.source or bench.ensure_trees(args, recipes)["many"][0]
    dst = os.path.join(args.work, "status_cost", "quick" if args.quick else "full")
    base = [copy_marks.build(args), "-e", "none"]
    if not os.path.isdir(dst):
        os.makedirs(dst)
        bench.log("first mirror into %s" % dst)
        if subprocess.call(base + ["-q", src, dst], stdout=subprocess.DEVNULL) not in (0, 1):
            sys.exit("the first mirror into %s failed" % dst)
    met = True
    for jobs in (["-j", "1"], []):
        times = {False: [], True: []}
        cpu = {False: [], True: []}
        timed(base + jobs + [src, dst])  # warm
        for r in range(args.rounds):
            # Alternating which goes first, so that neither gets the warmer cache.
            for with_p in ((False, True) if r % 2 == 0 else (True, False)):
                wall, used = timed(base + jobs + (["-P"] if with_p else []) + [src, dst])
                times[with_p].append(wall)
                cpu[with_p].append(used)
        without, with_p = statistics.median(times[False]), statistics.median(times[True])
        ratio = with_p / without
        ok = ratio <= 1.05
        met = met and ok
        load = os.getloadavg()[0]
        print("no-op resync of many%s, %s: without -P %.3f s (%.3f-%.3f), with -P %.3f s "
              "(%.3f-%.3f): %.3fx (mark 1.05x: %s), medians of %d, load %.1f"
              % (" (quick)" if args.quick else "", " ".join(jobs) or "default -j",
                 without, min(times[False]), max(times[False]), with_p, min(times[True]),
                 max(times[True]), ratio, "met" if ok else "NOT met", args.rounds, load))
        print("  CPU time: without -P %.3f s, with -P %.3f s: %.3fx"
              % (statistics.median(cpu[False]), statistics.median(cpu[True]),
                 statistics.median(cpu[True]) / statistics.median(cpu[False])))
    return 0 if met or args.quick else 1


if __name__ == "__main__":
    sys.exit(main())
