// backup_dir_test.cpp - --backup-dir: what a run removes or overwrites is
// moved below the backup directory at its full target path, a directory
// whole; the checks before the first pair, a planted link, a failed move,
// later runs, and one thread against eight.
#include "harness.h"

#include <climits>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

class backup_dir : public tree_test {
protected:
    // The backup directory, and where it keeps the target's entries.
    std::string backup() const { return root + "/bk"; }
    std::string kept() const { return backup() + dst; }

    // A run with the backup directory $R/bk and the exception file's one
    // entry ("": -e none).
    run_result run_backup(std::vector<std::string> args, const std::string &exception = "",
                          const run_options &options = {})
    {
        std::string file = "none";
        if (!exception.empty()) {
            write_file(root + "/exceptions", expand(exception + "\n"));
            file = "$R/exceptions";
        }
        args.insert(args.begin(), {"--backup-dir=$R/bk", "-e", file});
        args.insert(args.end(), {"$S", "$T"});
        return run(args, options);
    }

    // Inodes seen before a row's run, 0 where there was no such entry.
    ino_t old_inode = 0, kept_inode = 0;
};

static std::string listing(const std::string &exception)
{
    return exception.empty() ? "" : "\nExceptions:\n " + exception + "   \nExceptions end\n";
}

static ino_t inode(const std::string &path)
{
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0 ? sb.st_ino : 0;
}

static std::string fifty_files()
{
    std::string d = "d old m=0750 t=1500000000\n";
    for (int i = 0; i < 50; i++)
        d += "f old/" + std::to_string(i) + " x" + std::to_string(i) + "\n";
    return d;
}

static const std::string copied =
    "Statistics: source read: 0 Kbytes\nStatistics: written: 0 Kbytes\n";

TEST_F(backup_dir, what_a_run_removes_is_moved)
{
    // Each case in inspect mode, which changes nothing and makes no backup
    // directory, and as a run.
    struct moves {
        std::string name, source, target, exception, out;
        std::string target_after, kept;  // kept: below the backup directory's $T
        bool times = true;  // false where a directory's time is the run's
        bool copies = false;  // a run's statistics end with the bytes copied
    };
    std::vector<e2e_row> rows;
    for (const moves &m : std::vector<moves>{
             {"target-only file, link and pipe", "", "f a x m=0600 t=1000\nl b a\np c\n", "",
              "Removing file -----------> $T/a\n"
              "Removing link -----------> $T/b\n"
              "Removing file -----------> $T/c\n"
              "Setting times for -------> $T\n" +
                  report(1, compared(4) + statistic("moved to backup", 3)),
              "", "f a x m=0600 t=1000\nl b a\np c\n"},
             // One rename, counted once; nothing below it is visited.
             {"target-only directory of 50 files", "", fifty_files(), "",
              "Removing subtree --------> $T/old\n"
              "Setting times for -------> $T\n" +
                  report(1, compared(2) + statistic("moved to backup", 1)),
              "", fifty_files()},
             {"empty directory", "", "d e m=0711 t=1200000000\n", "",
              "Removing subtree --------> $T/e\n"
              "Setting times for -------> $T\n" +
                  report(1, compared(2) + statistic("moved to backup", 1)),
              "", "d e m=0711 t=1200000000\n"},
             {"replaced file", "f f new m=0644 t=2000\n", "f f old m=0600 t=1000\n", "",
              "Replacing file ----------> $T/f\n"
              "Setting times for -------> $T\n" +
                  report(1, compared(2) + statistic("moved to backup", 1) + statistic("replaced", 1)),
              "f f new m=0644 t=2000\n", "f f old m=0600 t=1000\n", true, true},
             {"a directory replaced by a file, a file by a directory", "f x 1\nd y\n",
              "d x\nf x/in 2\nf y 3 t=1000\n", "",
              "Removing subtree --------> $T/x\n"
              "Creating file -----------> $T/x\n"
              "Removing file -----------> $T/y\n"
              "Creating directory ------> $T/y\n"
              "Setting times for -------> $T\n" +
                  report(1, compared(3) + statistic("moved to backup", 2) + statistic("created", 2)),
              "f x 1\nd y\n", "d x\nf x/in 2\nf y 3 t=1000\n", true, true},
             {"a protected entry", "", "f keep 1\nf go 2\n", "$T/keep",
              "Removing file -----------> $T/go\n"
              "Skipping check for ------> $T/keep\n"
              "Setting times for -------> $T\n" +
                  report(1, compared(3) + statistic("moved to backup", 1)),
              "f keep 1\n", "f go 2\n"},
             // The directory stays with what is protected; the rest goes entry
             // by entry, a directory below it whole. Its place in the backup
             // directory is made.
             {"a directory holding a protected entry", "",
              "d d m=0750\nf d/keep 1\nf d/go 2\nd d/sub\nf d/sub/s 3\n", "$T/d/keep",
              "Removing file -----------> $T/d/go\n"
              "Skipping check for ------> $T/d/keep\n"
              "Removing subtree --------> $T/d/sub\n"
              "Skipping deletion of ----> $T/d\n" +
                  report(1, compared(5) + statistic("moved to backup", 2)),
              "d d m=0750\nf d/keep 1\n", "d d m=0700\nf d/go 2\nd d/sub\nf d/sub/s 3\n", false},
             // A change of mode or owner alone moves nothing.
             {"a change of mode", "f f 1 m=0640\n", "f f 1 m=0600\n", "",
              "Setting access for ------> $T/f : 640\n" + report(1, compared(2)), "f f 1 m=0640\n",
              ""},
         }) {
        for (bool inspect : {true, false}) {
            e2e_row r;
            r.name = m.name + (inspect ? ", inspect mode" : "");
            r.source = m.source;
            r.target = m.target;
            r.args = {"--backup-dir=$R/bk", "-e", m.exception.empty() ? "none" : "$R/exceptions", "$S",
                      "$T"};
            if (inspect)
                r.args.insert(r.args.begin(), "-i");
            r.status = 1;
            r.out = listing(m.exception) + banner("$S", "$T", inspect) + m.out +
                    (m.copies && !inspect ? copied : "");
            r.with_times = m.times;
            std::string exception = m.exception;
            r.prepare = [this, exception] {
                if (!exception.empty())
                    write_file(root + "/exceptions", expand(exception + "\n"));
                old_inode = inode(dst + "/old");
                kept_inode = inode(dst + "/d/keep");
            };
            if (inspect) {
                r.target_after = E2E_UNCHANGED;
                r.check = [this] {
                    EXPECT_NE(access(backup().c_str(), F_OK), 0) << "inspect mode made the backup directory";
                };
            } else {
                r.target_after = m.target_after;
                r.trees = {{"$R/bk$T", m.kept}};
                r.check = [this] {
                    if (old_inode != 0) {
                        EXPECT_EQ(inode(kept() + "/old"), old_inode) << "not moved whole";
                    }
                    if (kept_inode != 0) {
                        EXPECT_EQ(inode(dst + "/d/keep"), kept_inode);
                    }
                    // Made for the moves, for its owner alone.
                    struct stat sb;
                    ASSERT_EQ(stat(backup().c_str(), &sb), 0);
                    EXPECT_EQ(sb.st_mode & 07777, 0700u);
                };
            }
            rows.push_back(r);
        }
    }
    run_rows(rows);
}

// Three runs into the same DIR, each replacing f and removing g: the plain
// names hold the newest old versions, NAME.~1~ and NAME.~2~ the older ones,
// each whole. A run with nothing to do moves nothing.
TEST_F(backup_dir, later_runs_keep_every_version)
{
    make_tree(src, "f f \"v2 two\" t=2000\n");
    make_tree(dst, "f f v1 t=1000\nf g g1\n");
    std::string moved = banner() +
                        "Replacing file ----------> $T/f\n"
                        "Removing file -----------> $T/g\n"
                        "Setting times for -------> $T\n" +
                        report(1, compared(3) + statistic("moved to backup", 2) +
                                      statistic("replaced", 1) + copied);
    expect_run(run_backup({}), 1, moved);
    expect_run(run_backup({}), 0, banner() + report(0, compared(2)));
    EXPECT_EQ(describe_tree(kept(), false), described("f f v1\nf g g1\n", false));
    const char *versions[][2] = {{"v3 three", "g2"}, {"v4 four four", "g3"}};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(versions[i][0]);
        write_file(src + "/f", versions[i][0]);
        write_file(dst + "/g", versions[i][1]);
        set_time(src + "/f", 3000 + i);
        set_time(src);
        set_time(dst);
        expect_run(run_backup({}), 1, moved);
    }
    EXPECT_EQ(describe_tree(kept(), false),
              described("f f \"v3 three\"\nf f.~1~ v1\nf f.~2~ \"v2 two\"\n"
                        "f g g3\nf g.~1~ g1\nf g.~2~ g2\n",
                        false));
    EXPECT_EQ(describe_tree(dst, false), described("f f \"v4 four four\"\n", false));
}

// What already stands in DIR, at an entry's place or in the way of a
// directory on the way to it, is set aside as NAME.~N~ with the smallest N
// free, whole and with its attributes; nothing in DIR is removed.
TEST_F(backup_dir, what_stands_in_dir_is_set_aside)
{
    // Each case in inspect mode, which leaves DIR as it was, and as a run.
    struct standing {
        std::string name, source, target;
        std::string in_dir;  // below the backup directory's $T, before
        std::string out;
        std::string target_after, in_dir_after;
        bool times = true;  // false where a level is made for the move
    };
    std::vector<e2e_row> rows;
    for (const standing &s : std::vector<standing>{
             {"NAME.~1~ taken: the next is ~2~", "", "f f new m=0600\n", "f f old t=1000\nf f.~1~ older\n",
              "Removing file -----------> $T/f\n"
              "Setting times for -------> $T\n" +
                  report(1, compared(2) + statistic("moved to backup", 1)),
              "", "f f new m=0600\nf f.~1~ older\nf f.~2~ old t=1000\n"},
             // A directory moved whole over a file, a file over a directory
             // that holds names.
             {"of another kind", "", "d d m=0750 t=1000\nf d/in 1\nf e 2\n",
              "f d old\nd e m=0755 t=1000\nf e/x 3\n",
              "Removing subtree --------> $T/d\n"
              "Removing file -----------> $T/e\n"
              "Setting times for -------> $T\n" +
                  report(1, compared(3) + statistic("moved to backup", 2)),
              "", "d d m=0750 t=1000\nf d/in 1\nf d.~1~ old\nf e 2\nd e.~1~ m=0755 t=1000\nf e.~1~/x 3\n"},
             // The directory level for d/x is made where a file of an earlier
             // run stands.
             {"a file in the way of a directory level", "d d\n", "d d\nf d/x 1 t=1000\n",
              "f d old t=1000\nf d.~1~ older t=1000\n",
              "Removing file -----------> $T/d/x\n"
              "Setting times for -------> $T/d\n" +
                  report(1, compared(3) + statistic("moved to backup", 1)),
              "d d\n", "d d m=0700\nf d/x 1 t=1000\nf d.~1~ older t=1000\nf d.~2~ old t=1000\n", false},
         }) {
        for (bool inspect : {true, false}) {
            e2e_row r;
            r.name = s.name + (inspect ? ", inspect mode" : "");
            r.source = s.source;
            r.target = s.target;
            r.args = {"--backup-dir=$R/bk", "-e", "none", "$S", "$T"};
            if (inspect)
                r.args.insert(r.args.begin(), "-i");
            r.status = 1;
            r.out = banner("$S", "$T", inspect) + s.out;
            std::string in_dir = s.in_dir;
            r.prepare = [this, in_dir] {
                ASSERT_EQ(shell("mkdir -p '" + kept() + "'").status, 0);
                make_tree(kept(), in_dir);
            };
            r.target_after = inspect ? std::string(E2E_UNCHANGED) : s.target_after;
            if (inspect || s.times) {
                r.trees = {{"$R/bk$T", inspect ? s.in_dir : s.in_dir_after}};
            } else {
                std::string after = s.in_dir_after;
                r.check = [this, after] {
                    EXPECT_EQ(describe_tree(kept(), false), described(after, false));
                };
            }
            rows.push_back(r);
        }
    }
    run_rows(rows);
}

// A directory holding an entry an exclude pattern leaves out is not moved
// whole, which would take that entry along: the rest goes entry by entry.
TEST_F(backup_dir, an_excluded_entry_keeps_its_directory)
{
    make_tree(dst, "d d\nf d/a.o a\nf d/b b\nd d/sub\nf d/sub/c c\n");
    ino_t excluded = inode(dst + "/d/a.o");
    expect_run(run_backup({"--exclude=*.o"}), 1,
               "\nExcluded by pattern:\n *.o\nExcluded by pattern end\n" + banner() +
                   "Removing file -----------> $T/d/b\n"
                   "Removing subtree --------> $T/d/sub\n"
                   "Skipping deletion of ----> $T/d\n" +
                   report(1, compared(5) + statistic("moved to backup", 2) +
                                 statistic("excluded", 1)));
    EXPECT_EQ(inode(dst + "/d/a.o"), excluded);
    EXPECT_EQ(describe_tree(dst, false), described("d d\nf d/a.o a\n", false));
    // Directories made below the backup directory get 0700.
    EXPECT_EQ(describe_tree(kept(), false), described("d d m=0700\nf d/b b\nd d/sub\nf d/sub/c c\n", false));
}

// Where the scan for excluded entries cannot tell (past its depth limit, at
// a directory it cannot open), the directory is not moved whole: it is
// walked as a run without --backup-dir walks it, with the same log, and the
// excluded entry stays. Only the statistic of what went differs.
TEST_F(backup_dir, an_excluded_entry_the_scan_cannot_see_stays)
{
    std::string chain, deepest = "a";
    for (int i = 1; i < 70; i++)
        deepest += "/a";
    std::string skipped;
    for (std::string dir = deepest; !dir.empty(); dir.resize(dir.size() < 2 ? 0 : dir.size() - 2))
        skipped += "Skipping deletion of ----> $T/" + dir + "\n";
    for (std::string dir = "a"; dir.size() <= deepest.size(); dir += "/a")
        chain += "d " + dir + "\n";
    std::string seventh = deepest.substr(0, 13), levels;
    for (std::string dir = "a"; dir.size() <= seventh.size(); dir += "/a")
        levels += "d " + dir + " m=0700\n";
    struct scan {
        std::string name, target, target_after;
        std::string moved;  // below the backup directory's $T
        bool as_nobody;
        std::string out;       // %s: the statistics of what went
        std::string stats[2];  // without and with --backup-dir
        std::string err = "";
        int status = 1;
        std::string predicted = "";  // the same for -i, "": as out
        std::string predicted_stats[2] = {};
    };
    const std::string header = "\nExcluded by pattern:\n keep.me\nExcluded by pattern end\n";
    const scan cases[] = {
        {"70 levels", chain + "f a/f 1\nf " + seventh + "/f 2\nf " + deepest + "/keep.me k\n",
         chain + "f " + deepest + "/keep.me k\n", levels + "f a/f 1\nf " + seventh + "/f 2\n", false,
         "Removing subtree --------> $T/a\n" + skipped +
             report(1, compared(74) + "%s" + statistic("excluded", 1)),
         {statistic("removed", 2), statistic("moved to backup", 2)}},
        // Its removal fails, as without --backup-dir; what it holds
        // stays. Inspect mode, which cannot look into it, expects the
        // directories to go; only the file is moved, the rest would be
        // removed empty.
        {"a 0300 directory, as uid 65534",
         "d d\nf d/f 1\nd d/sub m=0300\nf d/sub/keep.me k\nf d/sub/go g\n",
         "d d\nd d/sub m=0300\nf d/sub/keep.me k\nf d/sub/go g\n", "d d m=0700\nf d/f 1\n", true,
         "Removing subtree --------> $T/d\n" + report(-3, compared(4) + "%s"),
         {statistic("removed", 1), statistic("moved to backup", 1)},
         "rmdir failed\n$T/d/sub: Directory not empty\n", 2,
         "Removing subtree --------> $T/d\nSetting times for -------> $T\n" +
             report(1, compared(4) + "%s"),
         {statistic("removed", 3), statistic("removed", 2) + statistic("moved to backup", 1)}},
    };
    std::vector<e2e_row> rows;
    for (const scan &s : cases) {
        for (int backing_up : {0, 1}) {
            for (bool inspect : {true, false}) {
                e2e_row r;
                r.name = s.name + (backing_up ? ", --backup-dir" : ", without --backup-dir") +
                         (inspect ? ", inspect mode" : "");
                r.target = s.target;
                r.args = {"--exclude=keep.me", "-e", "none", "$S", "$T"};
                if (backing_up)
                    r.args.insert(r.args.begin(), "--backup-dir=$R/bk");
                if (inspect)
                    r.args.insert(r.args.begin(), "-i");
                r.as_nobody = s.as_nobody;
                bool own_prediction = inspect && !s.predicted.empty();
                std::string out = own_prediction ? s.predicted : s.out;
                out.replace(out.find("%s"), 2,
                            own_prediction ? s.predicted_stats[backing_up] : s.stats[backing_up]);
                r.out = header + banner("$S", "$T", inspect) + out;
                r.trees = {{"$R/bk", ""}};
                if (inspect) {
                    r.status = 1;
                    r.target_after = E2E_UNCHANGED;
                } else {
                    r.status = s.status;
                    r.err = s.err;
                    r.target_after = s.target_after;
                    r.with_times = r.with_owner = false;
                    if (backing_up)
                        r.trees = {{"$R/bk$T", s.moved}};
                }
                rows.push_back(r);
            }
        }
    }
    run_rows(rows);
}

// Refused before the first pair, with nothing changed: the backup
// directory is not made and the target keeps what it would lose.
TEST_F(backup_dir, refused_inside_a_tree_holding_one_or_elsewhere)
{
    struct refusal {
        std::string name, dir, err;
        bool missing = true;  // before the run, and so after it
    };
    const refusal cases[] = {
        {"inside the target", "$T/bk", "Refusing the backup directory $T/bk: it lies inside the target $T\n"},
        {"inside the source", "$S/bk", "Refusing the backup directory $S/bk: it lies inside the source $S\n"},
        {"the target itself", "$T", "Refusing the backup directory $T: it lies inside the target $T\n", false},
        {"holding both", "$R", "Refusing the backup directory $R: it holds the source $S\n", false},
        {"parent missing", "$R/no/bk", "Backup directory $R/no/bk: No such file or directory\n"},
        {"a file", "$R/file", "Backup directory $R/file: Not a directory\n", false},
        {"on another file system", "/dev/shm/tolvern-bk",
         "Refusing the backup directory /dev/shm/tolvern-bk: it is on another file system than the "
         "target $T\n"},
    };
    std::vector<e2e_row> rows;
    for (const refusal &c : cases) {
        if (c.dir[0] == '/' && !shm_elsewhere()) {
            skip_row(c.name, "no /dev/shm on another file system than the test's root");
            continue;
        }
        for (const char *mode : {"-i", "-q"}) {
            e2e_row r;
            r.name = c.name + ", " + mode;
            r.target = "f gone 1\nd old\nf old/x 2\n";
            r.args = {mode, "--backup-dir=" + c.dir, "-e", "none", "$S", "$T"};
            r.status = 2;
            r.err = c.err;
            r.target_after = E2E_UNCHANGED;
            r.prepare = [this] { write_file(root + "/file", "x"); };
            if (c.missing) {
                std::string dir = c.dir;
                r.check = [this, dir] {
                    EXPECT_NE(access(expand(dir).c_str(), F_OK), 0) << "the backup directory was made";
                };
            }
            rows.push_back(r);
        }
    }
    run_rows(rows);
}

// A link planted where the backup directory keeps the target sends
// nothing through it: it is set aside, and a directory of the move's own
// takes its place.
TEST_F(backup_dir, a_planted_link_is_never_followed)
{
    std::string outside = root + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(shell("mkdir -p '" + backup() + root + "'").status, 0);
    ASSERT_EQ(symlink(outside.c_str(), kept().c_str()), 0);
    make_tree(dst, "f gone 1\nd old\nf old/x 2\n");
    expect_run(run_backup({}), 1,
               banner() +
                   "Removing file -----------> $T/gone\n"
                   "Removing subtree --------> $T/old\n"
                   "Setting times for -------> $T\n" +
                   report(1, compared(3) + statistic("moved to backup", 2)));
    EXPECT_EQ(describe_tree(outside), "");
    EXPECT_EQ(describe_tree(kept(), false), described("f gone 1\nd old\nf old/x 2\n", false));
    char text[PATH_MAX] = "";
    EXPECT_GT(readlink((kept() + ".~1~").c_str(), text, sizeof text - 1), 0);
    EXPECT_EQ(std::string(text), outside);
}

// A move that fails leaves the entry where it was and says why; the rest
// still goes.
TEST_F(backup_dir, a_failed_move_leaves_the_entry)
{
    if (std::string why = nobody_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    make_tree(dst, "f b 1\nf c 2\n");
    // At b's place below the backup directory stands root's directory, in
    // a sticky directory of root's that anyone may write: the caller may
    // add c there, but not set b's old version aside.
    ASSERT_EQ(shell("mkdir -p '" + kept() + "/b'").status, 0);
    write_file(kept() + "/b/x", "old");
    give_tree(root, NOBODY);
    ASSERT_EQ(chown((kept() + "/b").c_str(), 0, 0), 0);
    ASSERT_EQ(chown(kept().c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(kept().c_str(), 01777), 0);
    run_options as_nobody;
    as_nobody.uid = as_nobody.gid = NOBODY;
    expect_run(run_backup({}, "", as_nobody), 2,
               banner() +
                   "Removing file -----------> $T/b\n"
                   "Removing file -----------> $T/c\n"
                   "Setting times for -------> $T\n" +
                   report(-4, compared(3) + statistic("moved to backup", 1)),
               "rename failed\n$T/b: Operation not permitted\n");
    EXPECT_EQ(describe_tree(dst, false, false), "f b 0644 \"1\"\n");
    EXPECT_EQ(describe_tree(kept(), false, false), "d b 0755\nf b/x 0644 \"old\"\nf c 0644 \"2\"\n");
}

// With -x, a directory holding a mount point is not moved whole, which
// would carry the mount along: its entries go one by one, and the mount is
// met as in any walk. Without -x it moves whole, the mount with it.
TEST_F(backup_dir, a_mount_below_stays_with_x)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to mount a tmpfs in a mount namespace of its own";
    for (bool stay : {true, false}) {
        SCOPED_TRACE(stay ? "-x" : "without -x");
        TearDown();
        SetUp();
        make_tree(dst, "d old\nf old/a 1\nd old/n\n");
        // A thread of its own unshares the mounts, so that they vanish with it.
        std::thread walker([&] {
            ASSERT_EQ(unshare(CLONE_NEWNS), 0);
            ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
            ASSERT_EQ(mount("tmpfs", (dst + "/old/n").c_str(), "tmpfs", 0, "mode=0755,size=1m"), 0);
            make_tree(dst + "/old/n", "f keep k\n");
            if (stay) {
                expect_run(run_backup({"-x"}), 2,
                           banner() + "Removing subtree --------> $T/old\n" +
                               report(-1, compared(4) + statistic("moved to backup", 1)),
                           "$T/old/n: Directory is on another file system\nNo actions for $T/old/n\n");
                EXPECT_EQ(describe_tree(dst, false, false),
                          "d old 0755\nd old/n 0755\nf old/n/keep 0644 \"k\"\n");
                EXPECT_EQ(describe_tree(kept(), false, false), "d old 0700\nf old/a 0644 \"1\"\n");
            } else {
                expect_run(run_backup({}), 1,
                           banner() + "Removing subtree --------> $T/old\n"
                                      "Setting times for -------> $T\n" +
                               report(1, compared(2) + statistic("moved to backup", 1)));
                EXPECT_EQ(describe_tree(dst), "");
                EXPECT_EQ(describe_tree(kept(), false, false),
                          "d old 0755\nf old/a 0644 \"1\"\nd old/n 0755\nf old/n/keep 0644 \"k\"\n");
            }
        });
        walker.join();
    }
}

// Eight threads move what one does, in the same log and counts; also into
// a DIR of earlier runs, where threads meet at the same levels to set aside
// what stands there, and every old entry is kept once.
TEST_F(backup_dir, eight_threads_as_one)
{
    std::string source, target, earlier;
    for (int d = 0; d < 12; d++) {
        std::string dir = "d" + std::to_string(d);
        source += "d " + dir + "\n";
        target += "d " + dir + "\n";
        for (int f = 0; f < 20; f++) {
            std::string name = dir + "/f" + std::to_string(f);
            if (f % 4 != 0)
                source += "f " + name + " new t=2000\n";
            target += "f " + name + " old t=1000\n";
        }
        target += "d " + dir + "/gone\nf " + dir + "/gone/x 1\nd " + dir + "/keep\nf " + dir +
                  "/keep/p 2\nf " + dir + "/keep/q 3\n";
        source += "f " + dir + "/kind 1\n";
        target += "d " + dir + "/kind\nf " + dir + "/kind/y 4\n";
        // A file in the way of the level, or one at each place.
        if (d % 2 == 0) {
            earlier += "f " + dir + " earlier\n";
            continue;
        }
        earlier += "d " + dir + "\nf " + dir + "/keep earlier\nf " + dir + "/gone earlier\n";
        for (int f = 0; f < 20; f++)
            earlier += "f " + dir + "/f" + std::to_string(f) + " earlier\n";
    }
    std::string exceptions;
    for (int d = 0; d < 12; d++)
        exceptions += "$T/d" + std::to_string(d) + "/keep/p\n";
    write_file(root + "/exceptions", expand(exceptions));
    for (bool into_earlier : {false, true}) {
        SCOPED_TRACE(into_earlier ? "into a DIR of earlier runs" : "into a new DIR");
        std::string out[2], trees[2];
        const char *jobs[2] = {"1", "8"};
        for (int i = 0; i < 2; i++) {
            SCOPED_TRACE(jobs[i]);
            shell("rm -rf '" + src + "' '" + dst + "' '" + backup() + "' && mkdir '" + src + "' '" + dst + "'");
            set_time(src);
            set_time(dst);
            make_tree(src, source);
            make_tree(dst, target);
            if (into_earlier) {
                ASSERT_EQ(shell("mkdir -p '" + kept() + "'").status, 0);
                make_tree(kept(), earlier);
            }
            run_result r = run({"-j", jobs[i], "--backup-dir=$R/bk", "-e", "$R/exceptions", "$S", "$T"});
            EXPECT_EQ(r.status, 1) << r.err;
            out[i] = without_elapsed(r.out) + r.err;
            trees[i] = describe_tree(dst, false) + describe_tree(backup(), false);
        }
        EXPECT_NE(out[0].find(statistic("moved to backup", 12 * 23)), std::string::npos) << out[0];
        EXPECT_EQ(out[1], out[0]);
        EXPECT_EQ(trees[1], trees[0]);
        if (into_earlier) {
            // The earlier entries, each once, beside the new ones.
            std::string kept_tree = describe_tree(kept(), false, false);
            size_t n = 0;
            for (size_t at = 0; (at = kept_tree.find("\"earlier\"", at)) != std::string::npos; at++)
                n++;
            EXPECT_EQ(n, 6u * 23) << kept_tree;
            EXPECT_EQ(read_file(kept() + "/d0.~1~"), "earlier");
            EXPECT_EQ(read_file(kept() + "/d1/f0.~1~"), "earlier");
            EXPECT_EQ(read_file(kept() + "/d1/f0"), "old");
        }
    }
}

// A file or link with another name in the target that differs from its
// source in owner, mode or times alone is replaced by a copy, so that the
// other name keeps its attributes; its data stay in the target, so DIR gets
// nothing.
TEST_F(backup_dir, an_entry_replaced_for_its_attributes_alone_is_not_kept)
{
    const std::vector<std::string> args{"--backup-dir=$R/bk", "-e", "none", "$S", "$T"};
    const std::vector<std::pair<std::string, std::string>> dir_empty{{"$R/bk", ""}};
    const std::string replaced = "Replacing file ----------> $T/a\nSetting times for -------> $T\n";
    const std::string relinked = "Removing link -----------> $T/a\n"
                                 "Setting link ------------> $T/a as x\n";
    run_rows({
        {"a file's mode", "f a 1 m=0640\nf b 1 m=0600", "f a 1 m=0600\nh b a", args, 1,
         banner() + replaced +
             report(1, compared(3) + statistic("removed", 1) + statistic("replaced", 1) +
                           small_copy_bytes()),
         "", E2E_MIRRORED, dir_empty, true, true, DESCRIBE_LINKS},
        {"a file's owner", "f a 1 o=1000:1000\nf b 1", "f a 1\nh b a", args, 1,
         banner() + replaced +
             report(1, compared(3) + statistic("removed", 1) + statistic("replaced", 1) +
                           small_copy_bytes()),
         "", E2E_MIRRORED, dir_empty, true, true, DESCRIBE_LINKS, false, true},
        {"a link's time", "l a x\nl b x", "l a x t=1000\nh b a", args, 1,
         banner() + relinked + "Setting times for -------> $T/b\nSetting times for -------> $T\n" +
             report(1, compared(3) + statistic("removed", 1) + statistic("created", 1)),
         "", E2E_MIRRORED, dir_empty, true, true, DESCRIBE_LINKS},
        {"a link's owner", "l a x o=1000:1000\nl b x", "l a x\nh b a", args, 1,
         banner() + relinked + "Setting times for -------> $T\n" +
             report(1, compared(3) + statistic("removed", 1) + statistic("created", 1)),
         "", E2E_MIRRORED, dir_empty, true, true, DESCRIBE_LINKS, false, true},
    });
}
