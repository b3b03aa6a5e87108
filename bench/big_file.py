#!/usr/bin/env python3
"""big_file.py - a big file with a small change in the middle, on ext4, XFS
and btrfs: the bytes each command writes and its time.

The source is a file of --size-mib MiB (2048) of random data with
--changed-mib MiB (1) rewritten in its middle and a later modification
time; before each command the target holds the old version, copied in
afresh on a loop-mounted image of each file system (sparse, made by mkfs,
removed after). The commands: `tolvern` (which clones the old file and
writes the changed blocks where the file system clones), `tolvern
--inplace`, `rsync -a --inplace --no-whole-file` and `cp -a`. The bytes
written are write_bytes of /proc/PID/io, read once the command has ended
and before it is reaped (its waited-for children included, as rsync's);
the time is the wall clock. `sync` runs before each command, and the page
cache is warm: the source was just read. Every target is checked equal to
the source after each command. Needs root (loop mounts), mkfs.ext4,
mkfs.xfs, mkfs.btrfs and rsync:

    python3 bench/big_file.py [--size-mib 2048] [--changed-mib 1] [--rounds 1]
                              [--tolvern PATH] [--work DIR]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

MIB = 1 << 20
FILE_SYSTEMS = ("ext4", "xfs", "btrfs")
COMMANDS = ("tolvern", "tolvern --inplace", "rsync --inplace --no-whole-file", "cp -a")


def argv_for(name, progs, src, dst):
    if name == "tolvern":
        return [progs["tolvern"], "-q", "-e", "none", src, dst]
    if name == "tolvern --inplace":
        return [progs["tolvern"], "--inplace", "-q", "-e", "none", src, dst]
    if name.startswith("rsync"):
        return [progs["rsync"], "-a", "--inplace", "--no-whole-file", src + "/", dst + "/"]
    return [progs["cp"], "-a", src + "/.", dst + "/"]


def write_random(path, size):
    with open(path, "wb") as f:
        for _ in range(size // MIB):
            f.write(os.urandom(MIB))


def copy_plain(src, dst):
    """Copies the data through this process, so that no block is shared."""
    with open(src, "rb") as a, open(dst, "wb") as b:
        while chunk := a.read(8 * MIB):
            b.write(chunk)
    shutil.copystat(src, dst)


def same_file(a, b):
    with open(a, "rb") as x, open(b, "rb") as y:
        while True:
            p, q = x.read(8 * MIB), y.read(8 * MIB)
            if p != q:
                return False
            if not p:
                return True


def run_measured(argv):
    """Runs argv; returns (seconds, status, write_bytes) read before reaping."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
    seconds = time.monotonic() - start
    written = -1
    with open("/proc/%d/io" % proc.pid) as f:
        for line in f:
            if line.startswith("write_bytes:"):
                written = int(line.split()[1])
    err = proc.stderr.read().decode(errors="replace")
    status = proc.wait()
    if err:
        bench.log("stderr of %s: %s" % (argv[0], err.strip()))
    return seconds, status, written


class Image:
    """A file system of its own on a sparse image, loop-mounted."""

    def __init__(self, work, fs, size):
        self.dir = os.path.join(work, "big-file-" + fs)
        self.image, self.mnt = self.dir + ".img", self.dir
        os.makedirs(self.mnt, exist_ok=True)
        subprocess.run(["umount", self.mnt], stderr=subprocess.DEVNULL)
        with open(self.image, "wb") as f:
            f.truncate(size)
        force = {"ext4": "-F", "xfs": "-f", "btrfs": "-f"}[fs]
        bench.run_checked(["mkfs." + fs, "-q", force, self.image], stdout=subprocess.DEVNULL)
        bench.run_checked(["mount", "-o", "loop", self.image, self.mnt])

    def close(self):
        subprocess.run(["umount", self.mnt])
        os.unlink(self.image)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--size-mib", type=int, default=2048)
    p.add_argument("--changed-mib", type=int, default=1)
    p.add_argument("--rounds", type=int, default=1)
    p.add_argument("--tolvern")
    p.add_argument("--work", default=os.path.join(bench.BENCH_DIR, "work"))
    args = p.parse_args()
    if os.geteuid() != 0:
        sys.exit("big_file.py: needs root, to loop-mount the file system images")
    missing = [t for t in ("mkfs.ext4", "mkfs.xfs", "mkfs.btrfs", "rsync") if not shutil.which(t)]
    if missing:
        sys.exit("big_file.py: missing " + ", ".join(missing) + " (e2fsprogs, xfsprogs, btrfs-progs, rsync)")
    args.commands = ["tolvern", "rsync", "cp"]
    os.makedirs(args.work, exist_ok=True)
    progs = bench.build(args)

    size, changed = args.size_mib * MIB, args.changed_mib * MIB
    base = os.path.join(args.work, "big-file")
    old_dir, src_dir = base + "/old", base + "/src"
    for d in (old_dir, src_dir):
        os.makedirs(d, exist_ok=True)
    old, src = old_dir + "/big", src_dir + "/big"
    if not os.path.exists(old) or os.path.getsize(old) != size:
        bench.log("writing %d MiB of random data" % args.size_mib)
        write_random(old, size)
        os.utime(old, (1600000000, 1600000000))
    copy_plain(old, src)
    with open(src, "r+b") as f:
        f.seek(size // 2 - changed // 2)
        f.write(os.urandom(changed))
    os.utime(src, (1700000000, 1700000000))

    rows = []
    for fs in FILE_SYSTEMS:
        image = Image(args.work, fs, 3 * size + (1 << 30))
        try:
            for name in COMMANDS:
                times, written, check = [], [], "equal"
                for _ in range(args.rounds):
                    target = os.path.join(image.mnt, "t")
                    bench.remove_tree(target)
                    os.makedirs(target)
                    copy_plain(old, target + "/big")
                    shutil.copystat(src_dir, target)
                    same_file(src, src)  # the source in the page cache, as for every command
                    os.sync()
                    seconds, status, wrote = run_measured(argv_for(name, progs, src_dir, target))
                    if status not in (0, 1) or not same_file(src, target + "/big"):
                        check = "FAILED (status %d)" % status
                    times.append(seconds)
                    written.append(wrote)
                rows.append((fs, name, statistics.median(times), statistics.median(written) / MIB, check))
                bench.log("%s %s: %.3f s, %.1f MiB written, %s" % rows[-1])
        finally:
            image.close()

    print("| file system | command | median s | written MiB | check |")
    print("|---|---|---:|---:|---|")
    for fs, name, seconds, mib, check in rows:
        print("| %s | `%s` | %.3f | %.1f | %s |" % (fs, name, seconds, mib, check))
    return 1 if any(r[4] != "equal" for r in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
