#!/usr/bin/env python3
"""What --max-delete costs: the runs of the "small" tree (100 000 files; a
small one with --quick) timed with --max-delete=50% and without it, at the
default -j, the log on /dev/null: the no-op resync (the mark: at most 1.2x
the run without it; also at -j 1), a first mirror into an empty target, and a run with
deletions (the changed source, which lacks some of the files, into a
mirror of the source, made again before each timed run). Neither limit is
reached: every run mirrors.

The trees are bench.py's (made there, reused here), the binary
copy_marks.py's build; the targets are in bench/work/max_delete_cost/."""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402
import copy_marks  # noqa: E402

LIMIT = "--max-delete=50%"


def timed(cmd):
    """Wall-clock seconds of one run."""
    started = time.monotonic()
    rc = subprocess.call(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    took = time.monotonic() - started
    if rc not in (0, 1):
        sys.exit("%s: exit status %d" % (" ".join(cmd), rc))
    return took


def fresh_dir(path):
    if os.path.exists(path):
        shutil.rmtree(path)
    os.makedirs(path)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--quick", action="store_true", help="the small trees, 3 rounds")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--work", default=os.path.join(bench.BENCH_DIR, "work"))
    ap.add_argument("--tolvern", help="the binary to time (default: a Release build in build-bench/)")
    args = ap.parse_args()
    if args.quick:
        args.rounds = 3
    args.trees = ["small"]
    recipes = bench.QUICK_TREES if args.quick else bench.FULL_TREES
    src, changed = bench.ensure_trees(args, recipes)["small"]
    dst = os.path.join(args.work, "max_delete_cost", "quick" if args.quick else "full")
    base = [copy_marks.build(args), "-q", "-e", "none"]

    def first(limited):
        fresh_dir(dst)
        return [], base + ([LIMIT] if limited else []) + [src, dst]

    def noop(limited):
        return [], base + ([LIMIT] if limited else []) + [src, dst]

    def noop_one_thread(limited):
        return [], base + ["-j", "1"] + ([LIMIT] if limited else []) + [src, dst]

    def deletions(limited):
        # The mirror of the source again, untimed, then the changed source.
        return [base + [src, dst]], base + ([LIMIT] if limited else []) + [changed, dst]

    fresh_dir(dst)
    subprocess.call(base + [src, dst], stdout=subprocess.DEVNULL)
    met = True
    for name, scenario in (("no-op resync", noop), ("no-op resync at -j 1", noop_one_thread),
                           ("first mirror", first), ("run with deletions", deletions)):
        times = {False: [], True: []}
        for r in range(args.rounds + 1):
            # Alternating which goes first, so that neither gets the warmer
            # cache; the first round warms and is not counted.
            for limited in ((False, True) if r % 2 == 0 else (True, False)):
                before, cmd = scenario(limited)
                for b in before:
                    subprocess.call(b, stdout=subprocess.DEVNULL)
                took = timed(cmd)
                if r > 0:
                    times[limited].append(took)
        without, with_limit = statistics.median(times[False]), statistics.median(times[True])
        ratio = with_limit / without
        line = ("%s of small%s: without %.3f s (%.3f-%.3f), with %s %.3f s "
                "(%.3f-%.3f): %.3fx"
                % (name, " (quick)" if args.quick else "", without, min(times[False]),
                   max(times[False]), LIMIT, with_limit, min(times[True]), max(times[True]), ratio))
        if scenario is noop:
            ok = ratio <= 1.2
            met = met and ok
            line += " (mark 1.2x: %s)" % ("met" if ok else "NOT met")
        print(line + ", medians of %d, load %.1f" % (args.rounds, os.getloadavg()[0]))
        # The next scenario starts from a mirror of the source.
        subprocess.call(base + [src, dst], stdout=subprocess.DEVNULL)
    return 0 if met or args.quick else 1


if __name__ == "__main__":
    sys.exit(main())
