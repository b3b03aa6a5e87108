#!/usr/bin/env python3
"""How closely `tolvern --watch` follows a source, beside lsyncd 2.2 with its
default rsync action and the same delay: on a tree of --files files (100 000),
--changes changes (1 000, each a file rewritten with new contents) spread
over --spread seconds (10), the lag of each (from the write to the moment
the target holds the new contents; median and 99th percentile), the CPU time
of the watcher (its children, lsyncd's rsync runs, included) and its peak
resident set; then the CPU time of --idle seconds (60) of nothing, as an
hour's; and the start-up time (from the start until the watcher is ready,
the target already a mirror) on a tree of --startup-files files (1 000 000).

Marks: the 99th-percentile lag under 1 s and below lsyncd's; idle CPU under
1 s an hour.

Standard library only; needs root for fanotify, and lsyncd (Debian: lsyncd)
for its rows, which are left out, said, without it. The trees live in
bench/work/watch/ and are reused."""
import argparse
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
TICK = os.sysconf("SC_CLK_TCK")


def make_tree(root, files, per_dir=100, size=100):
    """A tree of files in directories of per_dir files, two levels deep;
    reused when it is there with that many files."""
    stamp = os.path.join(root + ".made")
    if os.path.exists(stamp) and open(stamp).read() == str(files):
        return
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    body = b"x" * size
    for i in range(files):
        d = os.path.join(root, "d%03d" % (i // per_dir // 100), "e%03d" % (i // per_dir % 100))
        if i % per_dir == 0:
            os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%03d" % (i % per_dir)), "wb") as f:
            f.write(body if size else b"")
    with open(stamp, "w") as f:
        f.write(str(files))


def files_of(root):
    out = []
    for d, _, names in os.walk(root):
        out += [os.path.relpath(os.path.join(d, n), root) for n in names]
    return sorted(out)


def cpu_seconds(pid):
    """User and system time of pid and of the children it waited for."""
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return sum(int(fields[i]) for i in (11, 12, 13, 14)) / TICK


def peak_rss_mib(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return 0.0


class Watcher:
    """One watcher, started on source and target and ready once it says so."""

    def __init__(self, kind, tolvern, source, target, delay_ms, work):
        self.kind = kind
        self.log = open(os.path.join(work, kind + ".log"), "w")
        started = time.monotonic()
        if kind == "tolvern":
            path = os.path.join(work, "notify.sock")
            if os.path.exists(path):
                os.unlink(path)
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            sock.bind(path)
            env = dict(os.environ, NOTIFY_SOCKET=path)
            self.proc = subprocess.Popen(
                [tolvern, "--watch", "--watch-delay=%d" % delay_ms, "-q", "-e", "none", source, target],
                stdout=self.log, stderr=subprocess.STDOUT, env=env)
            sock.settimeout(3600)
            while sock.recv(64) != b"READY=1":
                pass
            sock.close()
        else:
            config = os.path.join(work, "lsyncd.conf")
            with open(config, "w") as f:
                f.write('settings { nodaemon = true, insist = true }\n'
                        'sync { default.rsync, source = "%s", target = "%s", delay = %g }\n'
                        % (source, target, delay_ms / 1000))
            self.proc = subprocess.Popen(["lsyncd", "-log", "Normal", config],
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            for line in self.proc.stdout:
                self.log.write(line)
                if "Startup of" in line and "finished" in line:
                    break
            threading.Thread(target=self.drain, daemon=True).start()
        self.startup = time.monotonic() - started

    def drain(self):
        for line in self.proc.stdout:
            self.log.write(line)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.log.close()


def lag_round(watcher, source, target, names, changes, spread, seed):
    """Rewrites changes files over spread seconds; the lag of each, in s."""
    rng = random.Random(seed)
    picked = rng.sample(names, changes)
    pending = {}
    lags = []
    lock = threading.Lock()
    done = threading.Event()

    def poll():
        while not done.is_set() or pending:
            with lock:
                items = list(pending.items())
            for name, (text, t0) in items:
                try:
                    with open(os.path.join(target, name), "rb") as f:
                        if f.read() == text:
                            with lock:
                                del pending[name]
                            lags.append(time.monotonic() - t0)
                except OSError:
                    pass
            time.sleep(0.005)
            if done.is_set() and time.monotonic() > deadline:
                break

    deadline = float("inf")
    poller = threading.Thread(target=poll)
    poller.start()
    cpu_before = cpu_seconds(watcher.proc.pid)
    start = time.monotonic()
    for i, name in enumerate(picked):
        due = start + spread * i / changes
        wait = due - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        # New contents each run: the tree is reused, and holds the last run's.
        text = b"change %d %d %d\n" % (seed, i, time.time_ns())
        with lock:
            pending[name] = (text, time.monotonic())
        with open(os.path.join(source, name), "wb") as f:
            f.write(text)
    deadline = time.monotonic() + 60
    done.set()
    poller.join()
    cpu = cpu_seconds(watcher.proc.pid) - cpu_before
    return lags, len(pending), cpu


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--files", type=int, default=100000)
    ap.add_argument("--changes", type=int, default=1000)
    ap.add_argument("--spread", type=float, default=10)
    ap.add_argument("--delay-ms", type=int, default=200)
    ap.add_argument("--idle", type=float, default=60)
    ap.add_argument("--startup-files", type=int, default=1000000)
    ap.add_argument("--watchers", default="tolvern,lsyncd")
    ap.add_argument("--tolvern", default=os.path.join(TOP, "build", "tolvern"))
    ap.add_argument("--work", default=os.path.join(HERE, "work", "watch"))
    ap.add_argument("--quick", action="store_true", help="10 000 files, 200 changes over 4 s, 5 s idle, no start-up tree")
    args = ap.parse_args()
    if args.quick:
        args.files, args.changes, args.spread, args.idle, args.startup_files = 10000, 200, 4, 5, 0
    os.makedirs(args.work, exist_ok=True)
    watchers = args.watchers.split(",")
    if "lsyncd" in watchers and shutil.which("lsyncd") is None:
        print("lsyncd is not installed (Debian: lsyncd): its rows are left out")
        watchers.remove("lsyncd")
    source = os.path.join(args.work, "source")
    make_tree(source, args.files)
    names = files_of(source)
    print("tree: %d files; %d changes over %g s; delay %d ms" %
          (len(names), args.changes, args.spread, args.delay_ms))
    print("%-8s %9s %9s %9s %9s %10s %12s" %
          ("watcher", "start s", "lag p50", "lag p99", "missed", "CPU s", "idle CPU s/h"), end="")
    print(" %9s" % "peak MiB")
    for seed, kind in enumerate(watchers):
        target = os.path.join(args.work, "target-" + kind)
        shutil.rmtree(target, ignore_errors=True)
        os.makedirs(target)
        subprocess.run(["rsync", "-a", "--delete", source + "/", target + "/"], check=True)
        w = Watcher(kind, args.tolvern, source, target, args.delay_ms, args.work)
        lags, missed, cpu = lag_round(w, source, target, names, args.changes, args.spread, seed + 1)
        time.sleep(2 * args.delay_ms / 1000 + 1)
        idle_before = cpu_seconds(w.proc.pid)
        time.sleep(args.idle)
        idle = (cpu_seconds(w.proc.pid) - idle_before) * 3600 / args.idle
        peak = peak_rss_mib(w.proc.pid)
        w.stop()
        print("%-8s %9.2f %9.3f %9.3f %9d %10.2f %12.2f %9.1f" %
              (kind, w.startup, statistics.median(lags) if lags else float("nan"),
               percentile(lags, 99) if lags else float("nan"), missed, cpu, idle, peak))
    if args.startup_files:
        big = os.path.join(args.work, "startup-source")
        make_tree(big, args.startup_files, per_dir=100, size=0)
        for kind in watchers:
            target = os.path.join(args.work, "startup-target")
            shutil.rmtree(target, ignore_errors=True)
            subprocess.run(["rsync", "-a", big + "/", target + "/"], check=True)
            w = Watcher(kind, args.tolvern, big, target, args.delay_ms, args.work)
            w.stop()
            print("start-up on %d files, the target a mirror: %-8s %.2f s" % (args.startup_files, kind, w.startup))
            shutil.rmtree(target, ignore_errors=True)


if __name__ == "__main__":
    main()
