#!/usr/bin/env python3
"""bench.py - times tolvern against rsync, cp and the project's floor programs.

Builds tolvern (Release) and the floors, makes reproducible trees under
bench/work/trees (reused while their recipe and seed match), and measures
up to three scenarios per tree: the first mirror into an empty target, the
no-op resync of identical trees, and the resync after 1% of the files
changed and 1% were deleted. tolvern runs with its default -j and with -j 1. Every command runs on its own freshly prepared target, the
commands alternate within a round, and every mirror is checked against its
source afterwards. Standard library only; run through bench/run.sh.
"""

import argparse
import hashlib
import json
import multiprocessing
import os
import platform
import random
import shutil
import stat
import statistics
import subprocess
import sys
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(BENCH_DIR)
GENERATOR_VERSION = 3  # bump when the tree recipe changes
SEED = 20041112
BASE_MTIME = 1100000000  # whole seconds; every entry gets BASE_MTIME + n

# Tree recipes. files: regular files; dirs: directories below the root;
# depth: deepest directory level; sizes: list of (share, low, high) bytes.
FULL_TREES = {
    "small": dict(files=100_000, dirs=2_000, depth=6, links=1_000, pipes=100,
                  sizes=[(1.0, 0, 4096)]),
    "big": dict(files=4, dirs=0, depth=0, links=0, pipes=0,
                sizes=[(1.0, 256 << 20, 256 << 20)]),
    "mixed": dict(files=18_500, dirs=1_200, depth=6, links=250, pipes=50,
                  sizes=[(0.85, 0, 8 << 10), (0.14, 8 << 10, 256 << 10),
                         (0.01, 1 << 20, 6 << 20)]),
    # The small tree's shape ten times over, with empty files: it measures
    # the walk and the creations, and keeps the disk use and the write-back
    # between commands small.
    "many": dict(files=1_000_000, dirs=20_000, depth=6, links=10_000, pipes=1_000,
                 sizes=[(1.0, 0, 0)]),
    # One directory of a million empty files: one listing of a million names
    # per side, and every creation under the one directory's lock.
    "flat": dict(files=1_000_000, dirs=0, depth=0, links=0, pipes=0,
                 sizes=[(1.0, 0, 0)]),
}
QUICK_TREES = {
    "small": dict(files=2_000, dirs=60, depth=6, links=40, pipes=5,
                  sizes=[(1.0, 0, 4096)]),
    "big": dict(files=1, dirs=0, depth=0, links=0, pipes=0,
                sizes=[(1.0, 8 << 20, 8 << 20)]),
    "mixed": dict(files=400, dirs=30, depth=6, links=10, pipes=2,
                  sizes=[(0.85, 0, 8 << 10), (0.14, 8 << 10, 256 << 10),
                         (0.01, 1 << 20, 2 << 20)]),
    "many": dict(files=4_000, dirs=80, depth=6, links=40, pipes=4,
                 sizes=[(1.0, 0, 0)]),
    "flat": dict(files=4_000, dirs=0, depth=0, links=0, pipes=0,
                 sizes=[(1.0, 0, 0)]),
}
# The changed scenario copies the tree afresh before every command; on the
# directory of a million entries it would say little that "many" does not.
SCENARIOS_OF = {"flat": ["first", "noop"]}

SCENARIOS = ["first", "noop", "changed"]
# Twenty exclude patterns of every kind, as a /home mirror has them: plain
# names (a hash lookup), "*.ext" (a suffix test) and the rest (the matcher).
# The trees' names are made up, so none of them matches: the no-op resync
# with them pays for the tests alone.
EXCLUDE_PATTERNS = [
    ".cache/", "node_modules/", "__pycache__/", ".git", "core.dump", "Thumbs.db", ".DS_Store",
    "*.o", "*.pyc", "*~", "*.swp", "*.tmp", "*.log.gz",
    ".*.swp", "*.[oa]", "/tmp/", "build/***", "**/target/*.class", "src/*/gen/", "cache-[0-9]*",
]
# The commands that run with them, in the no-op scenario only (elsewhere an
# excluded entry would leave the mirror unequal to its source).
EXCLUDE_COMMANDS = ("tolvern-excl", "tolvern-excl-j1")

# Peers that do not keep all the source has (rclone: no named pipes, no empty
# directories without --create-empty-src-dirs; fpsync: its rsync jobs keep no
# hard links, ACLs or extended attributes): their mirrors are checked and
# their differences shown, but a difference is no failure of the run.
LOSSY_PEERS = ("rclone", "fpsync")

# Commands whose standard output is the log, written to a file rather than
# thrown away.
LOG_COMMANDS = ("tolvern-log",)

# The floor each scenario is measured against.
FLOOR_OF = {"first": "floor_copy", "noop": "floor_walk", "changed": "floor_walk"}


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def run_checked(argv, **kw):
    log("+", " ".join(argv))
    subprocess.run(argv, check=True, **kw)


# ---------------------------------------------------------------- building

def build(args):
    """Builds tolvern and the floors; returns a dict of program paths."""
    bin_dir = os.path.join(args.work, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    progs = {}
    for name in ("floor_walk", "floor_copy", "measure"):
        src = os.path.join(BENCH_DIR, name + ".cpp")
        out = os.path.join(bin_dir, name)
        if not os.path.exists(out) or os.path.getmtime(out) < os.path.getmtime(src):
            run_checked(["g++", "-std=c++20", "-O2", "-Wall", "-Wextra", "-o", out, src])
        progs[name] = out
    if any(c.startswith("tolvern") for c in args.commands):
        progs["exclude_file"] = os.path.join(args.work, "bench.exclude")
        with open(progs["exclude_file"], "w") as f:
            f.write("# the patterns of the no-op resync with exclusions\n")
            f.write("\n".join(EXCLUDE_PATTERNS) + "\n")
        if args.tolvern:
            progs["tolvern"] = os.path.abspath(args.tolvern)
        else:
            build_dir = os.path.join(REPO_DIR, "build-bench")
            run_checked(["cmake", "-S", REPO_DIR, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                         "-DTOLVERN_TESTS=OFF"], stdout=subprocess.DEVNULL)
            run_checked(["cmake", "--build", build_dir, "-j%d" % (os.cpu_count() or 2),
                         "--target", "tolvern"], stdout=subprocess.DEVNULL)
            progs["tolvern"] = os.path.join(build_dir, "tolvern")
    if "rsync" in args.commands:
        rsync = shutil.which("rsync")
        if not rsync and os.geteuid() == 0 and shutil.which("apt-get"):
            log("rsync is missing; installing it")
            subprocess.run(["apt-get", "update", "-qq"], stdout=subprocess.DEVNULL)
            subprocess.run(["apt-get", "install", "-y", "-qq", "rsync"], stdout=subprocess.DEVNULL)
            rsync = shutil.which("rsync")
        if rsync:
            progs["rsync"] = rsync
        else:
            log("note: rsync is not installed and cannot be; its rows are left out")
            args.commands.remove("rsync")
    if "cp" in args.commands:
        progs["cp"] = shutil.which("cp")
    for peer in ("rclone", "fpsync"):
        if peer in args.commands:
            path = shutil.which(peer)
            if path:
                progs[peer] = path
            else:
                log("note: %s is not installed; its rows are left out" % peer)
                args.commands.remove(peer)
    return progs


def command_line(name, progs, src, dst):
    if name == "tolvern":
        return [progs["tolvern"], "-q", "-e", "none", src, dst]
    if name == "tolvern-j1":
        return [progs["tolvern"], "-j", "1", "-q", "-e", "none", src, dst]
    if name == "tolvern-j8":
        return [progs["tolvern"], "-j", "8", "-q", "-e", "none", src, dst]
    if name == "tolvern-log":
        # the log on, written to a file (see LOG_COMMANDS)
        return [progs["tolvern"], "-e", "none", src, dst]
    if name in EXCLUDE_COMMANDS:
        jobs = ["-j", "1"] if name.endswith("-j1") else []
        return [progs["tolvern"]] + jobs + ["-q", "--exclude-from=" + progs["exclude_file"],
                                            "-e", "none", src, dst]
    if name in ("tolvern-H", "tolvern-X"):
        # the cost of hard links and of extended attributes, on the default threads
        return [progs["tolvern"], name[-2:], "-q", "-e", "none", src, dst]
    if name == "rsync":
        return [progs["rsync"], "-a", "--delete", src + "/", dst + "/"]
    if name == "cp":
        return [progs["cp"], "-a", src + "/.", dst + "/"]
    if name == "rclone":
        return [progs["rclone"], "sync", "--links", "--metadata", "--checkers", "8",
                "--transfers", "8", src, dst]
    if name == "fpsync":
        return [progs["fpsync"], "-n", "8", "-E", src + "/", dst + "/"]
    return [progs[name], src, dst]


# ------------------------------------------------------------------ trees

class Pool:
    """Seeded bytes for file contents: slices of one block at random offsets."""

    def __init__(self, rng, size=8 << 20):
        self.data = rng.randbytes(size)
        self.doubled = self.data + self.data
        self.rng = rng

    def chunks(self, n):
        start = self.rng.randrange(len(self.data))
        while n > 0:
            take = min(n, len(self.data))
            yield memoryview(self.doubled)[start:start + take]
            n -= take


def write_file(path, size, pool, mode=0o644):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        for chunk in pool.chunks(size):
            os.write(fd, chunk)
    finally:
        os.close(fd)
    os.chmod(path, mode)


def pick_size(rng, sizes):
    x = rng.random()
    for share, low, high in sizes:
        if x < share:
            return rng.randint(low, high)
        x -= share
    return rng.randint(sizes[-1][1], sizes[-1][2])


def make_tree(root, recipe, seed):
    """Creates the source tree at root; deterministic for a recipe and seed.

    Entries are made by names relative to one held descriptor of the root,
    so that a tree of a million files costs the system calls and little else.
    The random numbers are drawn in the same order as by the path-by-path
    builder before, so that trees of the same recipe come out the same."""
    rng = random.Random(seed)
    pool = Pool(rng)
    os.makedirs(root)
    root_fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        dirs = [("", 0)]  # (relative path, depth)
        for i in range(recipe["dirs"]):
            candidates = [d for d in dirs[-200:] if d[1] < recipe["depth"]] or [dirs[0]]
            parent, depth = rng.choice(candidates) if rng.random() < 0.7 else rng.choice(dirs)
            if depth >= recipe["depth"]:
                parent, depth = "", 0
            rel = os.path.join(parent, "d%04d" % i)
            os.mkdir(rel, 0o755, dir_fd=root_fd)
            dirs.append((rel, depth + 1))
        prefixes = [d[0] + "/" if d[0] else "" for d in dirs]
        modes = [0o644] * 8 + [0o600, 0o755]
        files = []
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC
        data, doubled, n_data = pool.data, memoryview(pool.doubled), len(pool.data)
        for i in range(recipe["files"]):
            rel = "%sf%06d.dat" % (rng.choice(prefixes), i)
            size = pick_size(rng, recipe["sizes"])
            mode = rng.choice(modes)
            start = rng.randrange(n_data)  # as Pool.chunks draws it
            fd = os.open(rel, flags, 0o600, dir_fd=root_fd)
            try:
                while size > 0:
                    take = min(size, len(data))
                    os.write(fd, doubled[start:start + take])
                    size -= take
                os.fchmod(fd, mode)
            finally:
                os.close(fd)
            files.append(rel)
        for i in range(recipe["links"]):
            rel = "%sl%05d" % (rng.choice(prefixes), i)
            if rng.random() < 0.9:
                text = os.path.relpath(rng.choice(files), os.path.dirname(rel) or ".")
            else:
                text = "dangling/%d" % i
            os.symlink(text, rel, dir_fd=root_fd)
        for i in range(recipe["pipes"]):
            os.mkfifo("%sp%04d" % (rng.choice(prefixes), i), 0o644, dir_fd=root_fd)
    finally:
        os.close(root_fd)
    set_whole_second_times(root, rng)


def set_whole_second_times(root, rng):
    """Gives every entry a whole-second mtime, directories after their contents."""
    for _path, dirnames, filenames, dir_fd in os.fwalk(root, topdown=False):
        for name in filenames + [d for d in dirnames
                                 if stat.S_ISLNK(os.lstat(d, dir_fd=dir_fd).st_mode)]:
            t = BASE_MTIME + rng.randrange(10_000_000)
            os.utime(name, (t, t), dir_fd=dir_fd, follow_symlinks=False)
        t = BASE_MTIME + rng.randrange(10_000_000)
        os.utime(dir_fd, (t, t))


def regular_files(root):
    out = []
    for dirpath, _dirs, filenames in os.walk(root):
        for name in filenames:
            p = os.path.join(dirpath, name)
            if stat.S_ISREG(os.lstat(p).st_mode):
                out.append(os.path.relpath(p, root))
    out.sort()
    return out


def make_changed(src, dst, seed):
    """dst = src with 1% of the files changed and 1% deleted (at least one each)."""
    copy_tree(src, dst)
    rng = random.Random(seed + 1)
    pool = Pool(rng, 1 << 20)
    files = regular_files(dst)
    n = max(1, round(len(files) * 0.01))
    chosen = rng.sample(files, min(len(files), 2 * n))
    changed, deleted = chosen[:n], chosen[n:2 * n]
    touched_dirs = set()
    for rel in changed:
        p = os.path.join(dst, rel)
        st = os.lstat(p)
        size = st.st_size
        if size < (1 << 20):
            # small files are rewritten whole, half of them with a new size
            size = size if rng.random() < 0.5 else rng.randint(0, max(4096, size))
            write_file(p, size, pool, stat.S_IMODE(st.st_mode))
        else:
            # big ones get one block rewritten in the middle
            with open(p, "r+b") as f:
                f.seek(size // 2)
                f.write(rng.randbytes(16384))
        t = st.st_mtime_ns // 1_000_000_000 + 1 + rng.randrange(100_000)
        os.utime(p, (t, t))
    for rel in deleted:
        os.unlink(os.path.join(dst, rel))
        touched_dirs.add(os.path.dirname(rel))
    for rel in touched_dirs:
        t = BASE_MTIME + 20_000_000 + rng.randrange(1_000_000)
        os.utime(os.path.join(dst, rel), (t, t))
    return len(changed), len(deleted)


def ensure_trees(args, recipes):
    """Returns {tree: (source, changed source)}, building what is missing."""
    trees = {}
    for name in args.trees:
        recipe = recipes[name]
        key = json.dumps([GENERATOR_VERSION, SEED, name, recipe], sort_keys=True)
        tag = hashlib.sha256(key.encode()).hexdigest()[:12]
        base = os.path.join(args.work, "trees", "%s-%s" % (name, tag))
        stamp = os.path.join(base, "stamp")
        src, changed = os.path.join(base, "src"), os.path.join(base, "changed")
        if not (os.path.exists(stamp) and open(stamp).read() == key):
            if os.path.exists(base):
                remove_tree(base)
            os.makedirs(base)
            log("building tree %s in %s" % (name, base))
            seed = SEED + sum(map(ord, name))
            make_tree(src, recipe, seed)
            counts = make_changed(src, changed, seed)
            log("  %d files changed, %d deleted in the changed source" % counts)
            with open(stamp, "w") as f:
                f.write(key)
        trees[name] = (src, changed)
    # leave trees of other recipes alone: a quick run must not wipe a full one
    return trees


# ------------------------------------------------------------ comparison

def describe(path):
    """The attributes a mirror must carry over, by entry kind."""
    st = os.lstat(path)
    mode = st.st_mode
    common = (stat.S_IFMT(mode), stat.S_IMODE(mode), st.st_uid, st.st_gid)
    secs = st.st_mtime_ns // 1_000_000_000
    if stat.S_ISLNK(mode):
        return common[:1] + common[2:] + (os.readlink(path),)  # link mode and times are not mirrored
    if stat.S_ISREG(mode):
        return common + (secs, st.st_size)
    return common + (secs,)


def same_contents(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x = fa.read(1 << 20)
            y = fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


def compare_entries(src, dst, rels, limit=10, descend=True):
    """Compares the entries at the relative paths rels of both trees, and
    with descend everything below them. Returns the differences found and,
    without descend, the paths of the compared directories' common entries."""
    problems, below = [], []

    def note(msg):
        if len(problems) <= limit:
            problems.append(msg)

    stack = list(rels)
    while stack:
        rel = stack.pop()
        s, d = os.path.join(src, rel), os.path.join(dst, rel)
        try:
            ds, dd = describe(s), describe(d)
        except OSError as e:
            note("%s: %s" % (rel or ".", e.strerror))
            continue
        if ds != dd:
            note("%s: source %r, target %r" % (rel or ".", ds, dd))
            if ds[0] != dd[0]:
                continue
        if stat.S_ISREG(ds[0]) and ds[-1] > 0 and not same_contents(s, d):
            note("%s: contents differ" % rel)
        if stat.S_ISDIR(ds[0]):
            names_s, names_d = set(os.listdir(s)), set(os.listdir(d))
            for name in sorted(names_s - names_d):
                note("%s: missing in target" % os.path.join(rel, name))
            for name in sorted(names_d - names_s):
                note("%s: not in source" % os.path.join(rel, name))
            (stack if descend else below).extend(os.path.join(rel, n) for n in names_s & names_d)
    return problems, below


def _compare_part(job):
    src, dst, rels, limit = job
    return compare_entries(src, dst, rels, limit)[0]


def compare_trees(src, dst, limit=10, parallel=False):
    """Returns a list of differences between two trees (empty when equal).

    With parallel, the entries below the root are shared among processes,
    which a tree of a million entries needs to be checked in seconds."""
    problems, below = compare_entries(src, dst, [""], limit, descend=False)
    if not parallel:
        problems += compare_entries(src, dst, below, limit)[0]
    else:
        below.sort()
        jobs = min(12, len(os.sched_getaffinity(0)))
        size = max(1, len(below) // (jobs * 16))
        parts = [(src, dst, below[i:i + size], limit) for i in range(0, len(below), size)]
        with multiprocessing.get_context("fork").Pool(jobs) as pool:
            for found in pool.imap_unordered(_compare_part, parts):
                problems += found
    return problems[:limit] + (["..."] if len(problems) > limit else [])


# ---------------------------------------------------------------- timing

def timed_run(argv, err_path, progs, report_path, out_path=os.devnull):
    """Runs argv with output to out_path (discarded unless given); returns
    (seconds, exit status, peak RSS KiB).

    The measure helper forks the command, times it and reads its peak from
    wait4 (see measure.cpp for why Python cannot do that itself)."""
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        subprocess.run([progs["measure"], report_path] + argv, stdout=out, stderr=err, check=True)
    with open(report_path) as f:
        seconds, code, rss = f.read().split()
    return float(seconds), int(code), int(rss)


def default_jobs(progs, work):
    """The -j tolvern takes when none is given: the processors, at most 8,
    growing to the processors while its threads keep them busy and to twice
    the processors while a walk reads from the disk.

    With strace, the threads a run on two empty directories starts are
    counted too (the workers, and the one that watches the disk and adds
    more where the default may grow). Returns (count it starts with, how it was found)."""
    online = len(os.sched_getaffinity(0))
    computed = max(1, min(online, 8))
    how = ("processors %d, at most 8; up to %d while its threads keep the processors busy, "
           "%d while the walk reads from the disk") % (online, online, 2 * online)
    strace = shutil.which("strace")
    if not strace or "tolvern" not in progs:
        return computed, how + "; threads not counted (no strace)"
    tmp = os.path.join(work, "jobs-check")
    remove_tree(tmp)
    os.makedirs(os.path.join(tmp, "a"))
    os.makedirs(os.path.join(tmp, "b"))
    trace = os.path.join(tmp, "trace")
    subprocess.run([strace, "-f", "-qq", "-e", "trace=clone,clone3", "-e", "signal=none",
                    "-o", trace, progs["tolvern"], "-q", "-e", "none",
                    os.path.join(tmp, "a"), os.path.join(tmp, "b")],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(trace) as f:
        threads = sum(1 for line in f if "CLONE_THREAD" in line and "= -1" not in line)
    remove_tree(tmp)
    return computed, how + "; %d threads started on empty trees" % threads


def ok_status(name, code):
    # tolvern exits 1 when it acted; 0 when there was nothing to do
    return code in (0, 1) if name.startswith("tolvern") else code == 0


def run_in_groups(argv, names, cwd):
    """Runs argv + a share of names in cwd, in several processes at once;
    their exit statuses."""
    jobs = min(8, len(os.sched_getaffinity(0)))
    running, codes = [], []
    for i in range(jobs * 4):
        if len(running) >= jobs:
            codes.append(running.pop(0).wait())
        running.append(subprocess.Popen(argv + names[i::jobs * 4], cwd=cwd))
    return codes + [p.wait() for p in running]


def remove_tree(path):
    # rm in C, and on a large directory several at once: the million-entry
    # trees are removed after every command
    if not os.path.lexists(path):
        return
    if os.path.isdir(path) and not os.path.islink(path):
        names = os.listdir(path)
        if len(names) >= 64:
            run_in_groups(["rm", "-rf", "--"], names, path)
    subprocess.run(["rm", "-rf", "--", path], check=True)


def copy_tree(src, dst):
    """cp -a src dst, the top entries copied by several cp processes at once.

    The trees have no hard links, so copying entries apart makes the same
    tree; the root's attributes are set last, as cp -a sets them."""
    names = os.listdir(src)
    if len(names) < 64:
        subprocess.run(["cp", "-a", src, dst], check=True)
        return
    os.mkdir(dst, 0o700)
    codes = run_in_groups(["cp", "-a", "-t", dst, "--"], names, src)
    st = os.lstat(src)
    os.chown(dst, st.st_uid, st.st_gid)
    os.chmod(dst, stat.S_IMODE(st.st_mode))
    os.utime(dst, ns=(st.st_atime_ns, st.st_mtime_ns))
    if any(codes):
        raise SystemExit("cp -a of %s to %s failed" % (src, dst))


def prepare_target(scenario, old_src, target):
    """Leaves target in the state the scenario starts from."""
    if scenario == "first":
        remove_tree(target)
        os.mkdir(target, 0o755)
    else:
        # a copy of the source as it was; the no-op scenario keeps one copy
        # for all its runs and checks it after each
        remove_tree(target)
        copy_tree(old_src, target)
    os.sync()  # no command should pay for the writeback of the previous one


def warm_tree(root):
    """Reads every entry's status and every regular file's bytes once."""
    for dirpath, _dirs, filenames in os.walk(root):
        for name in filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            if stat.S_ISREG(st.st_mode) and st.st_size > 0:
                with open(p, "rb") as f:
                    while f.read(1 << 20):
                        pass


def commands_for(scenario, args):
    names = [c for c in args.commands if (c != "cp" or scenario == "first") and
             (c not in EXCLUDE_COMMANDS or scenario == "noop")]
    return names + [FLOOR_OF[scenario]]


def run_scenario(tree, scenario, src, changed, args, progs):
    """Runs all rounds of one scenario; returns {command: [per-round records]}.

    src is the source tree, changed the same tree after the changes; the
    changed scenario mirrors changed onto a copy of src."""
    run_dir = os.path.join(args.work, "run", tree)
    os.makedirs(run_dir, exist_ok=True)
    mirror_src = changed if scenario == "changed" else src
    parallel = args.recipes[tree]["files"] >= 100_000
    noop_target = os.path.join(run_dir, "noop-target")
    if scenario == "noop":
        prepare_target("noop", src, noop_target)
        problems = compare_trees(src, noop_target, parallel=parallel)
        if problems:
            raise SystemExit("cp -a did not make an equal copy: %s" % problems)
    # Round 0's first command must not be the one that pulls the source into
    # the page cache after the previous scenario pushed parts of it out.
    warm_tree(mirror_src)
    names = commands_for(scenario, args)
    results = {n: [] for n in names}
    rounds = args.large_rounds if tree in ("many", "flat") else args.rounds
    for r in range(rounds):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            if scenario == "noop":
                target = noop_target
                os.sync()
            else:
                target = os.path.join(run_dir, scenario + "-" + name)
                prepare_target(scenario, src, target)
            err_path = os.path.join(run_dir, "%s-%s.stderr" % (scenario, name))
            argv = command_line(name, progs, mirror_src, target)
            out_path = os.path.join(run_dir, "log.out") if name in LOG_COMMANDS else os.devnull
            elapsed, code, rss = timed_run(argv, err_path, progs, os.path.join(run_dir, "measure.out"),
                                           out_path)
            rec = dict(round=r, seconds=elapsed, status=code, rss_kib=rss, equal=None,
                       load=os.getloadavg()[0])
            if out_path != os.devnull:
                os.unlink(out_path)
            if name.startswith("floor_"):
                rec["ok"] = code == 0
            else:
                # tolvern ends with 0 even after errors, which it reports on
                # standard error; none of the commands should say anything there
                # (the peers print notices there: only their exit status counts)
                rec["ok"] = ok_status(name, code) and (
                    name in LOSSY_PEERS or os.path.getsize(err_path) == 0)
                problems = compare_trees(mirror_src, target, parallel=parallel)
                rec["equal"] = not problems
                if problems and name in LOSSY_PEERS:
                    rec["equal"], rec["differs"] = None, True
                elif problems:
                    log("MIRROR NOT EQUAL: %s %s %s round %d:" % (tree, scenario, name, r))
                    for p in problems:
                        log("   ", p)
            if not rec["ok"]:
                log("FAILED: %s exited %d; stderr in %s:" % (" ".join(argv), code, err_path))
                with open(err_path, errors="replace") as f:
                    log(f.read(2000))
            log("  %-6s %-7s %-11s round %d: %8.3f s  %7.1f MiB  %s" % (
                tree, scenario, name, r, elapsed, rss / 1024.0,
                "ok" if rec["ok"] and rec["equal"] is not False else "FAILED"))
            results[name].append(rec)
            if scenario != "noop":
                remove_tree(target)
            if scenario == "noop" and rec["equal"] is False:
                prepare_target("noop", src, noop_target)  # the next command starts equal again
    remove_tree(noop_target)
    return results


# ------------------------------------------------------------- log on

def make_dirs_only(src, target):
    """The directories of src under target, and nothing else."""
    remove_tree(target)
    os.mkdir(target, 0o755)
    for dirpath, dirs, _files in os.walk(src):
        rel = os.path.relpath(dirpath, src)
        for d in dirs:
            os.mkdir(os.path.join(target, rel, d), 0o755)
    os.sync()


def log_jobs(args):
    online = len(os.sched_getaffinity(0))
    return [1, 8] if args.quick else sorted({1, 8, online, 64, 256})


def without_elapsed(path):
    # the one line of the log that may differ between identical runs
    with open(path, "rb") as f:
        return b"".join(l for l in f if not l.startswith(b"Elapsed time "))


def run_log_runs(args, progs, src, noop=False):
    """The first mirror of src into a target that has its directories, so
    that the log has a line per file (with noop: the no-op resync of a copy
    of src): each -j of log_jobs with -q and with the log on (written to a
    file). Returns ({name: [records]}, whether the logs of every -j were
    identical)."""
    run_dir = os.path.join(args.work, "run", "log-noop" if noop else "log")
    os.makedirs(run_dir, exist_ok=True)
    target = os.path.join(run_dir, "target")
    if noop:
        prepare_target("noop", src, target)
    names = []
    for j in log_jobs(args):
        names += ["q-j%d" % j, "log-j%d" % j]
    results = {n: [] for n in names}
    logs = {}
    warm_tree(src)
    for r in range(args.rounds):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            if not noop:
                make_dirs_only(src, target)
            mode, j = name.split("-j")
            argv = [progs["tolvern"], "-j", j] + (["-q"] if mode == "q" else []) + [
                "-e", "none", src, target]
            out_path = os.path.join(run_dir, name + ".log")
            err_path = os.path.join(run_dir, name + ".stderr")
            elapsed, code, rss = timed_run(argv, err_path, progs, os.path.join(run_dir, "measure.out"),
                                           out_path if mode == "log" else os.devnull)
            rec = dict(round=r, seconds=elapsed, status=code, rss_kib=rss, equal=None,
                       load=os.getloadavg()[0],
                       ok=ok_status("tolvern", code) and os.path.getsize(err_path) == 0)
            if r == 0:
                problems = compare_trees(src, target, parallel=True)
                rec["equal"] = not problems
                if problems:
                    log("MIRROR NOT EQUAL: log %s:" % name)
                    for p in problems:
                        log("   ", p)
            if mode == "log":
                logs.setdefault(name, without_elapsed(out_path))
            log("  log    %-7s %-11s round %d: %8.3f s  %7.1f MiB  %s  (load %.1f)" % (
                "noop" if noop else "first", name, r, elapsed, rss / 1024.0,
                "ok" if rec["ok"] and rec["equal"] is not False else "FAILED", os.getloadavg()[0]))
            results[name].append(rec)
    remove_tree(target)
    return results, len(set(logs.values())) <= 1


def run_log_identity(args, progs, trees):
    """The first mirror of each tree into an empty target with the log on at
    -j 1, 8 and 64: {tree: whether the logs, but for the elapsed time, and
    the trees were the same}."""
    out = {}
    for tree, (src, _changed) in trees.items():
        run_dir = os.path.join(args.work, "run", tree)
        os.makedirs(run_dir, exist_ok=True)
        target = os.path.join(run_dir, "identity-target")
        logs, same = set(), True
        for j in ("1", "8", "64"):
            prepare_target("first", src, target)
            out_path = os.path.join(run_dir, "identity-j%s.log" % j)
            err_path = os.path.join(run_dir, "identity.stderr")
            elapsed, code, _rss = timed_run([progs["tolvern"], "-j", j, "-e", "none", src, target],
                                            err_path, progs, os.path.join(run_dir, "measure.out"),
                                            out_path)
            logs.add(without_elapsed(out_path))
            os.unlink(out_path)
            ok = ok_status("tolvern", code) and os.path.getsize(err_path) == 0 and \
                not compare_trees(src, target, parallel=args.recipes[tree]["files"] >= 100_000)
            same = same and ok
            log("  logs   %-7s -j %-3s %8.3f s  %s" % (tree, j, elapsed, "ok" if ok else "FAILED"))
        remove_tree(target)
        out[tree] = same and len(logs) == 1
    return out


# ----------------------------------------------------------- cold cache

COLD_JOBS = ["tolvern", "tolvern-j8"]


class ColdDisk:
    """An ext4 image on a loop device that reads it with direct I/O, so
    that nothing of it stays in the page cache once it is remounted."""

    def __init__(self, work, size_gb):
        self.dir = os.path.join(work, "cold")
        self.image = os.path.join(self.dir, "image")
        self.mnt = os.path.join(self.dir, "mnt")
        os.makedirs(self.mnt, exist_ok=True)
        subprocess.run(["umount", self.mnt], stderr=subprocess.DEVNULL)
        if os.path.exists(self.image):
            os.unlink(self.image)
        with open(self.image, "wb") as f:
            f.truncate(size_gb << 30)
        run_checked(["mkfs.ext4", "-q", "-F", "-i", "8192", self.image])
        self.dev = subprocess.run(["losetup", "--direct-io=on", "-f", "--show", self.image],
                                  check=True, capture_output=True, text=True).stdout.strip()
        self.mount()

    def mount(self):
        subprocess.run(["mount", self.dev, self.mnt], check=True)

    def remount(self):
        os.sync()
        subprocess.run(["umount", self.mnt], check=True)
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        self.mount()

    def close(self):
        subprocess.run(["umount", self.mnt])
        subprocess.run(["losetup", "-d", self.dev])
        os.unlink(self.image)


def run_cold(args, progs, src):
    """The first mirror and the no-op of src on a cold disk: the default -j
    against -j 8, remounted before every run. {(scenario): {name: [records]}}."""
    disk = ColdDisk(args.work, 4)
    results = {}
    try:
        cold_src = os.path.join(disk.mnt, "src")
        copy_tree(src, cold_src)
        noop_target = os.path.join(disk.mnt, "noop")
        copy_tree(cold_src, noop_target)
        first_target = os.path.join(disk.mnt, "first")
        rounds = min(args.rounds, 3)
        for scenario in ("first", "noop"):
            res = results[scenario] = {n: [] for n in COLD_JOBS}
            for r in range(rounds):
                order = COLD_JOBS[r % 2:] + COLD_JOBS[:r % 2]
                for name in order:
                    target = noop_target if scenario == "noop" else first_target
                    if scenario == "first":
                        remove_tree(target)
                        os.mkdir(target, 0o755)
                    disk.remount()
                    err_path = os.path.join(disk.dir, "err")
                    argv = command_line(name, progs, cold_src, target)
                    elapsed, code, rss = timed_run(argv, err_path, progs,
                                                   os.path.join(disk.dir, "measure.out"))
                    rec = dict(round=r, seconds=elapsed, status=code, rss_kib=rss, equal=None,
                               load=os.getloadavg()[0],
                               ok=ok_status(name, code) and os.path.getsize(err_path) == 0)
                    if r == 0:
                        rec["equal"] = not compare_trees(cold_src, target, parallel=True)
                    log("  cold   %-7s %-11s round %d: %8.3f s  %7.1f MiB  %s  (load %.1f)" % (
                        scenario, name, r, elapsed, rss / 1024.0,
                        "ok" if rec["ok"] and rec["equal"] is not False else "FAILED",
                        os.getloadavg()[0]))
                    res[name].append(rec)
    finally:
        disk.close()
    return results


# --------------------------------------------------------------- reporting

def ratio_median(recs, base_recs):
    ratios = [a["seconds"] / b["seconds"] for a, b in zip(recs, base_recs) if b["seconds"] > 0]
    return statistics.median(ratios) if ratios else None


def summarize(all_results):
    rows = []
    for (tree, scenario), results in all_results.items():
        floor = results.get(FLOOR_OF[scenario])
        rsync = results.get("rsync")
        single = results.get("tolvern-j1")
        for name, recs in results.items():
            secs = [x["seconds"] for x in recs]
            rows.append(dict(
                tree=tree, scenario=scenario, command=name,
                median=statistics.median(secs), min=min(secs), max=max(secs),
                vs_floor=ratio_median(recs, floor) if floor and name != FLOOR_OF[scenario] else None,
                vs_rsync=ratio_median(recs, rsync) if rsync and name != "rsync" else None,
                vs_single=ratio_median(recs, single) if single and name != "tolvern-j1" else None,
                rss_mib=max(x["rss_kib"] for x in recs) / 1024.0,
                differs=any(x.get("differs") for x in recs),
                load=statistics.median(x.get("load", 0.0) for x in recs),
                ok=all(x["ok"] and x["equal"] is not False for x in recs)))
    return rows


def fmt_ratio(x):
    return "-" if x is None else "%.2fx" % x


def display_name(name, jobs):
    return {"tolvern": "tolvern -j %d" % jobs, "tolvern-j1": "tolvern -j 1",
            "tolvern-j8": "tolvern -j 8 (given)",
            "tolvern-log": "tolvern -j %d, log on" % jobs,
            "tolvern-excl": "tolvern -j %d, 20 patterns" % jobs,
            "tolvern-excl-j1": "tolvern -j 1, 20 patterns",
            "tolvern-H": "tolvern -j %d -H" % jobs, "tolvern-X": "tolvern -j %d -X" % jobs}.get(name, name)


def markdown_table(rows, jobs):
    lines = ["| tree | scenario | command | median s | min-max s | vs floor | vs rsync | vs -j 1 "
             "| peak RSS MiB | load | check |",
             "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---|"]
    for r in rows:
        lines.append("| %s | %s | %s | %.3f | %.3f-%.3f | %s | %s | %s | %.1f | %.1f | %s |" % (
            r["tree"], r["scenario"], display_name(r["command"], jobs), r["median"], r["min"],
            r["max"], fmt_ratio(r["vs_floor"]), fmt_ratio(r["vs_rsync"]), fmt_ratio(r["vs_single"]),
            r["rss_mib"], r["load"],
            "FAILED" if not r["ok"] else "differs" if r.get("differs") else
            "-" if r["command"].startswith("floor_") else "equal"))
    return "\n".join(lines)


def median_of(recs):
    return statistics.median(x["seconds"] for x in recs) if recs else None


def log_table(log_results):
    """The log-on runs beside the -q runs, by -j."""
    lines = ["| -j | -q median s | log on median s | log on / -q | -q peak MiB | log on peak MiB "
             "| load | check |", "|---:|---:|---:|---:|---:|---:|---:|---|"]
    jobs = sorted({int(n.split("-j")[1]) for n in log_results})
    for j in jobs:
        q, on = log_results["q-j%d" % j], log_results["log-j%d" % j]
        lines.append("| %d | %.3f | %.3f | %s | %.1f | %.1f | %.1f | %s |" % (
            j, median_of(q), median_of(on), fmt_ratio(ratio_median(on, q)),
            max(x["rss_kib"] for x in q) / 1024.0, max(x["rss_kib"] for x in on) / 1024.0,
            statistics.median(x["load"] for x in q + on),
            "equal" if all(x["ok"] and x["equal"] is not False for x in q + on) else "FAILED"))
    return "\n".join(lines)


def cold_table(cold_results, warm_results, jobs):
    """Cold and warm side by side, the default -j against -j 8."""
    lines = ["| scenario | command | cold median s | warm median s | cold peak MiB | cold load "
             "| check |", "|---|---|---:|---:|---:|---:|---|"]
    for scenario, res in cold_results.items():
        for name, recs in res.items():
            warm = warm_results.get(("small", scenario), {}).get(name)
            lines.append("| %s | %s | %.3f | %s | %.1f | %.1f | %s |" % (
                scenario, display_name(name, jobs), median_of(recs),
                "%.3f" % median_of(warm) if warm else "-",
                max(x["rss_kib"] for x in recs) / 1024.0,
                statistics.median(x["load"] for x in recs),
                "equal" if all(x["ok"] and x["equal"] is not False for x in recs) else "FAILED"))
    return "\n".join(lines)


def marks(rows, all_results, jobs, log_results=None, logs_same=None, cold_results=None,
          noop_log_results=None, identity=None):
    """The targets the tool is held to, as lines of text: first those of the
    parallel walk, then the earlier ones that still hold."""
    def row(tree, scenario, command):
        for r in rows:
            if (r["tree"], r["scenario"], r["command"]) == (tree, scenario, command):
                return r
        return None

    def ratio(tree, scenario, a, b):
        res = all_results.get((tree, scenario), {})
        return ratio_median(res[a], res[b]) if a in res and b in res else None

    out = []

    def mark(text, value, limit, ok=True, at_least=False, unit="x"):
        if value is None:
            out.append("- %s: not measured" % text)
        elif not ok:
            out.append("- %s: %.2f%s, but a mirror check FAILED" % (text, value, unit))
        else:
            met = value >= limit if at_least else value <= limit
            short = limit / value if at_least else value / limit
            out.append("- %s: %.2f%s (mark %s %.2f%s) %s" % (
                text, value, unit, ">=" if at_least else "<=", limit, unit,
                "met" if met else "NOT met, off by a factor %.2f" % short))

    def tolvern_ok(tree, command="tolvern"):
        return all(r["ok"] for r in rows if r["tree"] == tree and r["command"] == command)

    out.append("Marks of the log, the threads and the memory:")
    if log_results:
        for j in sorted({int(n.split("-j")[1]) for n in log_results}):
            q, on = log_results["q-j%d" % j], log_results["log-j%d" % j]
            mark("first mirror into existing directories, -j %d: log on vs -q" % j,
                 ratio_median(on, q), 1.15, all(x["ok"] and x["equal"] is not False for x in q + on))
        for scenario, res in (("first mirror into existing directories", log_results),
                              ("no-op resync", noop_log_results or {})):
            for mode, what in (("q", "-q"), ("log", "log on")):
                base = res.get("%s-j8" % mode)
                for j in sorted({int(n.split("-j")[1]) for n in res}):
                    if j > 8 and base:
                        mark("%s of small, %s: -j %d vs -j 8" % (scenario, what, j),
                             ratio_median(res["%s-j%d" % (mode, j)], base), 1.0)
        out.append("- logs of every -j on small identical (but for the elapsed time): %s" % (
            "met" if logs_same else "NOT met"))
        for tree, same in (identity or {}).items():
            out.append("- first mirror of %s with the log on: logs and trees of -j 1, 8 and 64 "
                       "identical (but for the elapsed time): %s" % (tree, "met" if same else "NOT met"))
    else:
        out.append("- log on vs -q: not measured")
    for tree in ("small", "mixed", "big", "many", "flat"):
        for scenario in SCENARIOS:
            if row(tree, scenario, "tolvern-log"):
                mark("%s of %s at the default -j: log on vs -q" % (scenario, tree),
                     ratio(tree, scenario, "tolvern-log", "tolvern"), 1.15,
                     tolvern_ok(tree, "tolvern-log"))
    if cold_results:
        for scenario in ("first", "noop"):
            res = cold_results.get(scenario, {})
            if "tolvern" in res and "tolvern-j8" in res:
                mark("cold %s of small, -j 8 vs the default -j (speed-up)" % scenario,
                     ratio_median(res["tolvern-j8"], res["tolvern"]), 1.4, at_least=True)
    else:
        out.append("- cold cache: not measured (needs root and --cold)")
    for scenario in ("first", "noop"):
        if row("small", scenario, "tolvern-j8"):
            mark("warm %s of small, the default -j vs -j 8" % scenario,
                 ratio("small", scenario, "tolvern", "tolvern-j8"), 1.0)
    big = [r["rss_mib"] for r in rows if r["tree"] == "many" and r["command"] == "tolvern"]
    small = [r["rss_mib"] for r in rows if r["tree"] == "small" and r["command"] == "tolvern"]
    if big and small:
        mark("peak RSS on many vs small, default -j (%.1f vs %.1f MiB)" % (max(big), max(small)),
             max(big) / max(small), 1.3, tolvern_ok("many"))
        mark("peak RSS on many, default -j", max(big), 12.0, tolvern_ok("many"), unit=" MiB")

    out.append("Marks of the parallel walk:")
    for tree, limit in (("small", 3.0), ("many", 4.0)):
        if row(tree, "noop", "tolvern"):
            mark("no-op resync of %s, speed-up over -j 1" % tree,
                 ratio(tree, "noop", "tolvern-j1", "tolvern"), limit, tolvern_ok(tree), at_least=True)
    for tree in ("small", "many"):
        if row(tree, "first", "tolvern"):
            mark("first mirror of %s vs cp -a" % tree, ratio(tree, "first", "tolvern", "cp"), 0.5,
                 tolvern_ok(tree))
    r = row("big", "first", "tolvern")
    if r:
        mark("first mirror of big vs floor_copy", r["vs_floor"], 0.6, r["ok"])
    peaks = [r["rss_mib"] for r in rows if r["tree"] == "many" and r["command"] == "tolvern"]
    if peaks:
        mark("peak RSS on many", max(peaks), 32.0, tolvern_ok("many"), unit=" MiB")
    peaks = [r["rss_mib"] for r in rows if r["tree"] == "flat" and r["command"] == "tolvern"]
    single = [r["rss_mib"] for r in rows if r["tree"] == "flat" and r["command"] == "tolvern-j1"]
    if peaks and single:
        mark("peak RSS on flat vs -j 1 (%.1f MiB)" % max(single), max(peaks) / max(single), 1.5,
             tolvern_ok("flat"))

    out.append("Marks of the exclude patterns:")
    for tree in ("many", "small"):
        for command, base in (("tolvern-excl-j1", "tolvern-j1"), ("tolvern-excl", "tolvern")):
            if row(tree, "noop", command):
                mark("no-op resync of %s with 20 patterns vs without, %s" % (
                    tree, display_name(base, jobs)), ratio(tree, "noop", command, base), 1.10,
                    tolvern_ok(tree, command))

    out.append("Earlier marks:")
    for tree in ("small", "mixed", "big", "many", "flat"):
        r = row(tree, "noop", "tolvern")
        if r:
            mark("no-op resync of %s vs rsync" % tree, r["vs_rsync"], 0.5, r["ok"])
            if tree in ("small", "mixed", "big"):
                mark("no-op resync of %s vs floor_walk" % tree, r["vs_floor"], 1.2, r["ok"])
    for command in ("tolvern-j1", "tolvern"):
        peaks = [r["rss_mib"] for r in rows
                 if r["tree"] in ("small", "mixed", "big") and r["command"] == command]
        if peaks:
            mark("peak RSS on small, mixed and big, %s" % display_name(command, jobs), max(peaks),
                 8.0, all(tolvern_ok(t, command) for t in ("small", "mixed", "big")), unit=" MiB")
    return out


def machine_text(work):
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    fs = subprocess.run(["df", "-PT", work], capture_output=True, text=True).stdout.splitlines()
    fstype = fs[-1].split()[1] if len(fs) > 1 else "unknown"
    return "%d CPUs (nproc), %s, kernel %s, work dir on %s" % (
        len(os.sched_getaffinity(0)), cpu, platform.release(), fstype)


def checkout_text():
    head = subprocess.run(["git", "-C", REPO_DIR, "describe", "--always", "--dirty"],
                          capture_output=True, text=True).stdout.strip()
    return head.replace("-dirty", " with uncommitted changes") or "unknown"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="small trees, 2 rounds (for CI)")
    ap.add_argument("--rounds", type=int, help="rounds per scenario (default 5, quick 2)")
    ap.add_argument("--large-rounds", type=int,
                    help="rounds on the trees of a million entries, many and flat (default: --rounds)")
    ap.add_argument("--trees", default="small,big,mixed,many,flat",
                    help="comma-separated: small,big,mixed,many,flat")
    ap.add_argument("--scenarios", default=",".join(SCENARIOS), help="comma-separated: first,noop,changed")
    ap.add_argument("--commands",
                    help="comma-separated: tolvern,tolvern-log,tolvern-j1,tolvern-j8,tolvern-excl,"
                         "tolvern-excl-j1,tolvern-H,tolvern-X,rsync,cp,rclone,fpsync (peers not "
                         "installed are left out; default: all but tolvern-H and tolvern-X, and with "
                         "--quick also without fpsync, whose start takes over a second a run)")
    ap.add_argument("--no-log", action="store_true",
                    help="leave out the log-on runs (first mirror of small into its directories)")
    ap.add_argument("--cold", choices=["auto", "yes", "no"], default="auto",
                    help="cold-cache runs on a loop device (needs root; auto: as root, not with --quick)")
    ap.add_argument("--tolvern", help="use this tolvern binary instead of building one")
    ap.add_argument("--work", default=os.path.join(BENCH_DIR, "work"), help="scratch directory")
    args = ap.parse_args()
    args.rounds = args.rounds or (2 if args.quick else 5)
    args.large_rounds = args.large_rounds or args.rounds
    args.trees = args.trees.split(",")
    if args.commands is None:
        args.commands = ("tolvern,tolvern-log,tolvern-j1,tolvern-j8,tolvern-excl,tolvern-excl-j1,"
                         "rsync,cp,rclone" + ("" if args.quick else ",fpsync"))
    args.commands = args.commands.split(",")
    args.work = os.path.abspath(args.work)
    scenarios = args.scenarios.split(",")
    recipes = args.recipes = QUICK_TREES if args.quick else FULL_TREES
    for t in args.trees:
        if t not in recipes:
            ap.error("unknown tree %s" % t)

    progs = build(args)
    jobs, jobs_how = default_jobs(progs, args.work)
    log("tolvern's default -j: %d (%s)" % (jobs, jobs_how))
    trees = ensure_trees(args, recipes)
    log("timings are taken with a warm page cache: the trees were just read or written")
    load_start = os.getloadavg()
    all_results = {}
    for tree in args.trees:
        src, changed = trees[tree]
        for scenario in [s for s in scenarios if s in SCENARIOS_OF.get(tree, SCENARIOS)]:
            all_results[(tree, scenario)] = run_scenario(tree, scenario, src, changed, args, progs)

    log_results, logs_same, noop_log_results, identity = None, None, None, None
    if not args.no_log and "small" in trees and "tolvern" in progs:
        log_results, logs_same = run_log_runs(args, progs, trees["small"][0])
        noop_log_results, noop_same = run_log_runs(args, progs, trees["small"][0], noop=True)
        logs_same = logs_same and noop_same
    if not args.no_log and "tolvern" in progs:
        identity = run_log_identity(args, progs, trees)
    cold_results = None
    want_cold = args.cold == "yes" or (args.cold == "auto" and not args.quick)
    if want_cold and os.geteuid() != 0:
        log("note: the cold-cache runs need root; left out")
    elif want_cold and "small" in trees and "tolvern" in progs:
        cold_results = run_cold(args, progs, trees["small"][0])
    load_end = os.getloadavg()

    rows = summarize(all_results)
    extra = []
    if log_results:
        extra += ["", "First mirror of small into a target that has its directories (a log line "
                  "per file; log on: written to a file):", "", log_table(log_results)]
    if noop_log_results:
        extra += ["", "No-op resync of small at the same -j:", "", log_table(noop_log_results)]
    if cold_results:
        extra += ["", "Cold cache: small on an ext4 image on a loop device with direct I/O, "
                  "remounted before every run; warm: the table above:", "",
                  cold_table(cold_results, all_results, jobs)]
    text = ["Machine: " + machine_text(args.work),
            "Load average: %.1f %.1f %.1f at the start, %.1f %.1f %.1f at the end" % (
                load_start + load_end),
            "tolvern: " + (args.tolvern or "built from commit " + checkout_text()),
            "tolvern's default -j: %d (%s)" % (jobs, jobs_how),
            "Rounds: %d%s%s; warm page cache" % (
                args.rounds, " (quick trees)" if args.quick else "",
                "" if args.large_rounds == args.rounds else ", %d on many and flat" % args.large_rounds),
            "", markdown_table(rows, jobs)] + extra + ["",
            "Marks (medians of this run%s):" % (
                "; quick trees take milliseconds, so start-up weighs in and the marks say little"
                if args.quick else "")] + marks(rows, all_results, jobs, log_results, logs_same,
                                                cold_results, noop_log_results, identity)
    report = "\n".join(text)
    print(report)
    stamp = time.strftime("%Y%m%d-%H%M%S")
    with open(os.path.join(args.work, "results-%s.md" % stamp), "w") as f:
        f.write(report + "\n")
    with open(os.path.join(args.work, "results-%s.json" % stamp), "w") as f:
        dump = {"%s/%s" % k: v for k, v in all_results.items()}
        if log_results:
            dump["log"] = log_results
        if noop_log_results:
            dump["log-noop"] = noop_log_results
        if cold_results:
            dump["cold"] = cold_results
        json.dump(dump, f, indent=1)
    bad = [r for r in rows if not r["ok"]]
    if bad:
        log("FAILED: %s" % ", ".join("%s/%s/%s" % (r["tree"], r["scenario"], r["command"]) for r in bad))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
