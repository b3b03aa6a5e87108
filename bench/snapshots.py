#!/usr/bin/env python3
"""snapshots.py - times a nightly snapshot with --link-dest beside rsync's,
30 snapshot nights in a row (time and new inodes per night), and what
--backup-dir costs on the changed-tree resync.

Uses the trees and helpers of bench.py. The previous snapshot is a copy of
the source; the night's snapshot mirrors the changed source (1% of the files
changed, 1% deleted) into an empty directory, linking what did not change:
`tolvern --link-dest=PREV` at its default -j beside
`rsync -a --delete --link-dest=PREV`. Each snapshot is checked against its
source, and the files it shares with the previous one are counted. The
backup-directory scenario resyncs a copy of the source to the changed
source with and without `--backup-dir`.

The nights: a live copy of the source changes every night (1% of the files
rewritten, 0.5% deleted, 0.5% added, 1% of the symbolic links given a new
text) and each command snapshots it into a new directory linked to its own
snapshot of the night before; the time of each night and the inodes it
added (entries of the snapshot that are not the same inode as in the one
before: directories, changed and new files, and what a command does not
link) are set side by side. Run through bench/run.sh's python:

    python3 bench/snapshots.py [--quick] [--rounds N] [--nights N] [--tree small]
"""

import argparse
import os
import random
import stat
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


KINDS = ((stat.S_ISDIR, "directories"), (stat.S_ISREG, "files"),
         (stat.S_ISLNK, "links"), (stat.S_ISFIFO, "pipes"))


def inodes(root):
    """{(dev, ino): kind name} of every entry of the tree, its root too."""
    st = os.lstat(root)
    out = {(st.st_dev, st.st_ino): "directories"}
    for _path, dirnames, filenames, dir_fd in os.fwalk(root):
        for name in dirnames + filenames:
            st = os.lstat(name, dir_fd=dir_fd)
            kind = next((k for test, k in KINDS if test(st.st_mode)), "other")
            out[(st.st_dev, st.st_ino)] = kind
    return out


def new_inodes(now, before):
    """The inodes of now that before lacks, counted by kind."""
    counts = {k: 0 for _t, k in KINDS}
    for key, kind in now.items():
        if key not in before:
            counts[kind] = counts.get(kind, 0) + 1
    return counts


def night_change(live, night, seed):
    """One night's changes to the live source: 1% of the files rewritten
    (with a later whole-second time), 0.5% deleted, 0.5% added and 1% of the
    links given a new text; the same for every run of the benchmark."""
    rng = random.Random(seed * 100 + night)
    pool = bench.Pool(rng, 1 << 16)
    files = bench.regular_files(live)
    links, dirs = [], [""]
    for path, dirnames, filenames, dir_fd in os.fwalk(live):
        rel = os.path.relpath(path, live)
        rel = "" if rel == "." else rel
        for name in dirnames + filenames:
            mode = os.lstat(name, dir_fd=dir_fd).st_mode
            if stat.S_ISLNK(mode):
                links.append(os.path.join(rel, name))
            elif stat.S_ISDIR(mode):
                dirs.append(os.path.join(rel, name))
    links.sort()
    dirs.sort()
    n = max(1, round(len(files) * 0.01))
    chosen = rng.sample(files, min(len(files), n + n // 2))
    t = bench.BASE_MTIME + 30_000_000 + night * 86_400
    for rel in chosen[:n]:
        p = os.path.join(live, rel)
        mode = stat.S_IMODE(os.lstat(p).st_mode)
        bench.write_file(p, rng.randint(0, 4096), pool, mode)
        os.utime(p, (t, t))
    for rel in chosen[n:]:
        os.unlink(os.path.join(live, rel))
    for i in range(max(1, n // 2)):
        p = os.path.join(live, rng.choice(dirs), "n%02d-%05d.dat" % (night, i))
        bench.write_file(p, rng.randint(0, 4096), pool)
        os.utime(p, (t, t))
    for rel in rng.sample(links, min(len(links), max(1, round(len(links) * 0.01)))):
        p = os.path.join(live, rel)
        os.unlink(p)
        os.symlink("night%02d/%s" % (night, os.path.basename(rel)), p)
        os.utime(p, (t, t), follow_symlinks=False)


def run_nights(args, progs, src, run_dir, failed):
    """The nights of both commands; returns {command: [(seconds, counts)]}."""
    os.makedirs(run_dir)
    live = os.path.join(run_dir, "live")
    bench.copy_tree(src, live)
    names = [c for c in ("tolvern", "rsync") if c in progs]
    snaps = {name: os.path.join(run_dir, "%s-00" % name) for name in names}
    before = {}
    for name in names:
        # The first snapshot is a whole mirror; it is not one of the nights.
        os.mkdir(snaps[name], 0o755)
        timed(snapshot_line(progs, name, None, live, snaps[name]), run_dir, name + "-first", progs)
        before[name] = inodes(snaps[name])
    nights = {name: [] for name in names}
    for night in range(1, args.nights + 1):
        night_change(live, night, bench.SEED)
        os.sync()
        for name in names if night % 2 else names[::-1]:
            snap = os.path.join(run_dir, "%s-%02d" % (name, night))
            os.mkdir(snap, 0o755)
            seconds, ok = timed(snapshot_line(progs, name, snaps[name], live, snap), run_dir,
                                name + "-night", progs)
            problems = bench.compare_trees(live, snap, parallel=True)
            now = inodes(snap)
            counts = new_inodes(now, before[name])
            bench.log("night %d %s: %.3f s, equal %s, new inodes %s"
                      % (night, name, seconds, not problems, counts))
            if not ok or problems:
                failed.append("night %d %s" % (night, name))
                bench.log("  " + "; ".join(problems[:3]))
            nights[name].append((seconds, counts))
            # The next night links to this one: the one before goes.
            bench.remove_tree(snaps[name])
            snaps[name], before[name] = snap, now
    return nights


def print_nights(nights, count):
    names = list(nights)
    print("%d snapshot nights, each linked to the night before; seconds and the "
          "inodes the night added" % count)
    print("")
    print("| night | " + " | ".join("%s s | %s inodes" % (n, n) for n in names) + " |")
    print("|---:|" + "---:|---:|" * len(names))
    for i in range(count):
        cells = []
        for n in names:
            seconds, counts = nights[n][i]
            cells += ["%.3f" % seconds, "%d" % sum(counts.values())]
        print("| %d | %s |" % (i + 1, " | ".join(cells)))
    print("")
    print("| command | median s | min-max s | inodes per night | " +
          " | ".join(k for _t, k in KINDS) + " |")
    print("|---|---:|---:|---:|" + "---:|" * len(KINDS))
    med = {}
    per_night = {}
    for n in names:
        secs = [x[0] for x in nights[n]]
        med[n] = statistics.median(secs)
        per_night[n] = sum(sum(c.values()) for _s, c in nights[n]) / count
        kinds = ["%.0f" % (sum(c[k] for _s, c in nights[n]) / count) for _t, k in KINDS]
        print("| %s | %.3f | %.3f-%.3f | %.0f | %s |"
              % (n, med[n], min(secs), max(secs), per_night[n], " | ".join(kinds)))
    print("")
    if "rsync" in nights and "tolvern" in nights:
        ratio = med["tolvern"] / med["rsync"]
        print("nights: tolvern / rsync time = %.3f (the mark: at most 0.10, %s)"
              % (ratio, "met" if ratio <= 0.10 else "not met"))
        print("nights: inodes per night tolvern %.0f, rsync %.0f (the mark: no more than "
              "rsync's, %s)" % (per_night["tolvern"], per_night["rsync"],
                                "met" if per_night["tolvern"] <= per_night["rsync"] else "not met"))
    print("")


def timed(argv, run_dir, name, progs):
    seconds, code, rss = bench.timed_run(argv, os.path.join(run_dir, name + ".stderr"), progs,
                                         os.path.join(run_dir, name + ".report"))
    ok = code in (0, 1) if name.startswith("tolvern") else code == 0
    return seconds, ok


def snapshot_line(progs, name, prev, src, dst):
    """The snapshot of src into dst linked to prev (none: a whole mirror)."""
    link = ["--link-dest=" + prev] if prev else []
    if name == "tolvern":
        return [progs["tolvern"], "-q"] + link + ["-e", "none", src, dst]
    return [progs["rsync"], "-a", "--delete"] + link + [src + "/", dst + "/"]


def backup_line(progs, name, src, dst, backup):
    line = [progs["tolvern"], "-q", "-e", "none", src, dst]
    if name == "tolvern --backup-dir":
        line[2:2] = ["--backup-dir=" + backup]
    return line


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="the quick trees, 2 rounds")
    ap.add_argument("--rounds", type=int, help="rounds per scenario (default 5, quick 2)")
    ap.add_argument("--nights", type=int, default=30,
                    help="snapshot nights in a row (default 30; 0 leaves them out)")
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

    nights = run_nights(args, progs, src, os.path.join(run_dir, "nights"), failed) \
        if args.nights > 0 else None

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
    print("")
    if nights:
        print_nights(nights, args.nights)
    if failed:
        bench.log("FAILED: " + ", ".join(sorted(set(failed))))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
