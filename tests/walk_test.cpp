// walk_test.cpp - the directory walk: merge order, created and replaced
// directories, their attributes, inspect and quiet modes, special files,
// progress lines and deep trees.
#include "harness.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

using walk = tree_test;

static const char *const mixed_tree =
    "d a m=0750 t=1500000000\n"
    "d a/b m=0705\n"
    "f a/b/x hello m=0640\n"
    "d a/c m=0700 t=1400000000\n"
    "d e\n"
    "f e/y \"two words\"\n";

TEST_F(walk, identical_trees_do_nothing)
{
    make_tree(src, mixed_tree);
    make_tree(dst, mixed_tree);
    std::string before = describe_tree(dst);
    expect_run(run({"-e", "none", "$S", "$T"}), 0,
               banner() + "Elapsed time 0:00:00, rc 0\nStatistics: files/directories compared: 7\n");
    EXPECT_EQ(describe_tree(dst), before);
}

// One line for the top of a missing subtree; everything inside is created
// silently, and every directory ends with the source's mode and time.
TEST_F(walk, missing_subtree_is_created_with_one_line)
{
    make_tree(src, mixed_tree);
    make_tree(dst, "d e\nf e/y \"two words\"");
    expect_run(run({"-e", "none", "$S", "$T"}), 1,
               banner() + "Creating directory ------> $T/a\n"
                          "Setting times for -------> $T\n"
                          "Elapsed time 0:00:00, rc 1\n"
                          "Statistics: files/directories compared: 7\n"
                          "Statistics: files/directories created: 4\n"
                          "Statistics: source read: 0 Kbytes\n"
                          "Statistics: written: 0 Kbytes\n");
    expect_mirrored();
}

// The root's own attributes are set after its contents.
TEST_F(walk, root_attributes_follow_the_source)
{
    make_tree(src, "d a");
    chmod(src.c_str(), 0711);
    timespec ts[2] = {{BASE_TIME, 0}, {BASE_TIME, 0}};
    utimensat(AT_FDCWD, src.c_str(), ts, 0);
    make_tree(dst, "d a");
    expect_run(run({"-e", "none", "$S", "$T"}), 1,
               banner() + "Setting access for ------> $T : 711\n"
                          "Elapsed time 0:00:00, rc 1\n"
                          "Statistics: files/directories compared: 2\n");
    struct stat sb;
    ASSERT_EQ(stat(dst.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0711u);
    EXPECT_EQ(sb.st_mtime, BASE_TIME);
}

TEST_F(walk, entry_in_the_way_of_a_directory_is_removed_first)
{
    const std::string rest = "Creating directory ------> $T/a\n"
                             "Setting times for -------> $T\n"
                             "Elapsed time 0:00:00, rc 1\n"
                             "Statistics: files/directories compared: 3\n"
                             "Statistics: files/directories removed: 1\n"
                             "Statistics: files/directories created: 2\n"
                             "Statistics: source read: 0 Kbytes\n"
                             "Statistics: written: 0 Kbytes\n";
    const char *source = "d a m=0751\nf a/x x";
    const std::vector<std::string> args = {"-e", "none", "$S", "$T"};
    run_rows({
        {"file", source, "f a x", args, 1, banner() + "Removing file -----------> $T/a\n" + rest, ""},
        {"link", source, "l a somewhere", args, 1,
         banner() + "Removing link -----------> $T/a\n" + rest, ""},
        {"pipe", source, "p a", args, 1, banner() + "Removing file -----------> $T/a\n" + rest, ""},
    });
}

// Names are merged in byte order: "B" before "a", and lib, lib-old,
// lib.old, libx; a directory's subtree comes before its later siblings.
TEST_F(walk, names_merge_in_byte_order)
{
    make_tree(src, "d B\nd a\nd lib\nd lib/z\nd lib-old\nd lib.old\nd libx");
    expect_run(run({"-e", "none", "$S", "$T"}), 1,
               banner() + "Creating directory ------> $T/B\n"
                          "Creating directory ------> $T/a\n"
                          "Creating directory ------> $T/lib\n"
                          "Creating directory ------> $T/lib-old\n"
                          "Creating directory ------> $T/lib.old\n"
                          "Creating directory ------> $T/libx\n"
                          "Setting times for -------> $T\n"
                          "Elapsed time 0:00:00, rc 1\n"
                          "Statistics: files/directories compared: 8\n"
                          "Statistics: files/directories created: 7\n");
    expect_mirrored();
}

TEST_F(walk, inspect_mode_shows_and_counts_but_leaves_the_disk)
{
    make_tree(src, mixed_tree);
    make_tree(dst, "f a x\nd e m=0700");
    std::string before = describe_tree(dst);
    expect_run(run({"-i", "-e", "none", "$S", "$T"}), 1,
               banner("$S", "$T", true) +
                   "Removing file -----------> $T/a\n"
                   "Creating directory ------> $T/a\n"
                   "Creating file -----------> $T/e/y\n"
                   "Setting access for ------> $T/e : 755\n"
                   "Setting times for -------> $T/e\n"
                   "Setting times for -------> $T\n"
                   "Elapsed time 0:00:00, rc 1\n"
                   "Statistics: files/directories compared: 7\n"
                   "Statistics: files/directories removed: 1\n"
                   "Statistics: files/directories created: 5\n");
    EXPECT_EQ(describe_tree(dst), before);
}

TEST_F(walk, quiet_mode_prints_no_actions)
{
    make_tree(src, mixed_tree);
    expect_run(run({"-q", "-e", "none", "$S", "$T"}), 1,
               banner() + "Elapsed time 0:00:00, rc 1\n"
                          "Statistics: files/directories compared: 7\n"
                          "Statistics: files/directories created: 6\n"
                          "Statistics: source read: 0 Kbytes\n"
                          "Statistics: written: 0 Kbytes\n");
    expect_mirrored();
}

// A special file on either side is reported and left; its siblings are
// still handled, and the directory reports the code.
TEST_F(walk, special_files_are_reported_and_siblings_handled)
{
    make_tree(src, "d a\nd a/b\nd a/d\nd c");
    make_socket(src + "/a/c");
    make_tree(dst, "d a\nd c");
    make_socket(dst + "/c/s");
    // Back to the times the trees were made with.
    timespec ts[2] = {{BASE_TIME, 0}, {BASE_TIME, 0}};
    utimensat(AT_FDCWD, (src + "/a").c_str(), ts, 0);
    utimensat(AT_FDCWD, (dst + "/c").c_str(), ts, 0);
    run_result r = run({"-e", "none", "$S", "$T"});
    expect_run(r, 2,
               banner() + "Creating directory ------> $T/a/b\n"
                          "Creating directory ------> $T/a/d\n"
                          "Setting times for -------> $T/a\n"
                          "Elapsed time 0:00:00, rc -2\n"
                          "Statistics: files/directories compared: 7\n"
                          "Statistics: files/directories created: 2\n",
               "Special file $S/a/c\nNo actions for $T/a/c\n"
               "Special file $T/c/s\nNo actions for $T/c/s\n");
    struct stat sb;
    EXPECT_EQ(lstat((dst + "/c/s").c_str(), &sb), 0);
    EXPECT_TRUE(S_ISSOCK(sb.st_mode));
}

TEST_F(walk, progress_every_hundred_entries_counting_across_pairs)
{
    std::string tree;
    for (int i = 0; i < 130; i++)
        tree += "d n" + std::to_string(1000 + i) + "\n";
    make_tree(src, tree);
    make_tree(dst, tree);
    run_result r = run({"-e", "none", "$S", "$T", "$S", "$T"});
    expect_run(r, 0,
               banner() + "Current     100 ---------> $T/n1098\n"
                          "Elapsed time 0:00:00, rc 0\n"
                          "Statistics: files/directories compared: 131\n" +
                   banner() + "Current     200 ---------> $T/n1067\n"
                              "Elapsed time 0:00:00, rc 0\n"
                              "Statistics: files/directories compared: 262\n");
    // Quiet mode has no progress lines.
    r = run({"-q", "-e", "none", "$S", "$T"});
    EXPECT_EQ(r.out.find("Current"), std::string::npos);
}

// A source of dirs directories of files files each, named prefix and a
// number, holding contents; target gets the directories alone.
static std::string dirs_of_files(int dirs, int files, const std::string &prefix,
                                 const std::string &contents, std::string *target)
{
    std::string source;
    for (int d = 0; d < dirs; d++) {
        std::string dir = "d";
        dir += std::to_string(100 + d);
        source += "d " + dir + "\n";
        *target += "d " + dir + "\n";
        for (int f = 0; f < files; f++)
            source += "f " + dir + "/" + prefix + std::to_string(1000 + f) + " " + contents + "\n";
    }
    return source;
}

// A log of thousands of lines, many blocks a run and hundreds of runs handed
// on, with progress lines among them, comes out as on one thread at any -j.
TEST_F(walk, long_log_is_that_of_one_thread_at_any_jobs)
{
    std::string target;
    make_tree(src, dirs_of_files(40, 150, "file-with-a-longer-name-", "x", &target));
    std::string logs[3];
    const char *jobs[3] = {"1", "8", "64"};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(jobs[i]);
        shell("rm -rf '" + dst + "' && mkdir '" + dst + "'");
        make_tree(dst, target);
        run_result r = run({"-j", jobs[i], "-e", "none", "$S", "$T"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "");
        size_t at = r.out.find("Elapsed time ");
        if (at != std::string::npos)
            r.out.erase(at, r.out.find('\n', at) - at);
        logs[i] = r.out + describe_tree(dst, false, false);
    }
    EXPECT_EQ(logs[0], logs[1]);
    EXPECT_EQ(logs[0], logs[2]);
    EXPECT_NE(logs[0].find("Current    6000 ---------> "), std::string::npos);
}

// Pushes the data of every file below root out of the page cache, once it
// is on the disk. Directories and inodes have no such drop of their own:
// they stay cached.
static int drop_one(const char *path, const struct stat *sb, int, FTW *)
{
    if (!S_ISREG(sb->st_mode))
        return 0;
    int fd = open(path, O_RDONLY | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    int r = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
    return r == 0 ? 0 : -1;
}

static void drop_file_pages(const std::string &root)
{
    sync();
    ASSERT_EQ(nftw(root.c_str(), drop_one, 64, FTW_PHYS), 0) << root;
}

// A walk of trees whose files' data were just pushed out of the page cache
// (their directories and inodes stay cached), so that the copies read from
// the disk while the default -j adds threads: its log and tree are those of
// one thread, and -j 8 given starts exactly 8 threads all the same. Only
// the test's own files are dropped; the machine's cache stays.
TEST_F(walk, cold_walk_keeps_its_log_and_a_given_jobs)
{
    if (shell("command -v strace >/dev/null 2>&1").status != 0)
        GTEST_SKIP() << "strace is not installed";
    std::string target;
    make_tree(src, dirs_of_files(40, 100, "f", std::string(3000, 'x'), &target));
    // The threads a run starts (a sanitizer's runtime may add its own; the
    // leak check cannot run under strace).
    auto threads_of = [&](const std::string &args) {
        std::string trace = root + "/trace";
        shell_result r = shell("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=clone,clone3 -e signal=none -o '" +
                               trace + "' '" + TOLVERN_BINARY + "' " + args + " 2>&1");
        shell_result count = shell("grep -c CLONE_THREAD '" + trace + "'");
        return std::make_pair(r, count.out);
    };
    const char *jobs[3] = {"1", "", "8"};
    std::string logs[3], threads_given;
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(jobs[i]);
        shell("rm -rf '" + dst + "' && mkdir '" + dst + "'");
        make_tree(dst, target);
        drop_file_pages(src);
        drop_file_pages(dst);
        std::string given = *jobs[i] ? std::string("-j ") + jobs[i] : "";
        auto [r, threads] = threads_of(given + " -e none '" + src + "' '" + dst + "'");
        EXPECT_EQ(r.status, 1);
        logs[i] = without_elapsed(r.out) + describe_tree(dst, false, false);
        threads_given = threads;
    }
    EXPECT_EQ(logs[0], logs[1]);
    EXPECT_EQ(logs[0], logs[2]);
    // As many as -j 8 starts for two empty directories.
    mkdir((root + "/empty").c_str(), 0755);
    EXPECT_EQ(threads_given, threads_of("-j 8 -q -e none '" + root + "/empty' '" + dst + "/d100'").second);
    EXPECT_NE(logs[0].find("Current    4000 ---------> "), std::string::npos);
}

// A cold first mirror reads ahead the files it will copy (those in new
// directories and those the target lacks), under few descriptors and with
// named pipes and links among the files, which are not opened: its log and
// tree are those of one thread at the default -j and at -j 8, and nothing
// fails for want of a descriptor.
TEST_F(walk, cold_walk_reads_ahead_within_its_descriptors)
{
    std::string source, target;
    for (int d = 0; d < 30; d++) {
        std::string dir = "d" + std::to_string(100 + d);
        source += "d " + dir + "\n";
        if (d % 2)
            target += "d " + dir + "\nf " + dir + "/f1003 old\n";
        for (int f = 0; f < 100; f++) {
            std::string name = dir + "/f" + std::to_string(1000 + f);
            source += f % 10 == 5 ? "p " + name + "\n" : f % 10 == 7 ? "l " + name + " f1000\n"
                                                                    : "f " + name + " size=3000\n";
        }
    }
    make_tree(src, source);
    const char *jobs[3] = {"-j 1", "", "-j 8"};
    std::string logs[3];
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(jobs[i]);
        shell("rm -rf '" + dst + "' && mkdir '" + dst + "'");
        make_tree(dst, target);
        drop_file_pages(src);
        shell_result r = shell("ulimit -n 64 && '" + std::string(TOLVERN_BINARY) + "' " + jobs[i] +
                               " -e none '" + src + "' '" + dst + "' 2>&1");
        EXPECT_EQ(r.status, 1);
        logs[i] = without_elapsed(r.out) + describe_tree(dst, false, false);
    }
    EXPECT_EQ(logs[0], logs[1]);
    EXPECT_EQ(logs[0], logs[2]);
    EXPECT_EQ(logs[0].find("Too many open files"), std::string::npos);
    EXPECT_EQ(describe_tree(dst, false, false), describe_tree(src, false, false));
}

// A source directory that cannot be listed keeps every entry of its target.
TEST_F(walk, unlistable_source_directory_keeps_the_target)
{
    if (std::string why = nobody_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    make_tree(src, "d a m=0000\nd b");
    make_tree(dst, "d a\nf a/keep x\nd b");
    chown(dst.c_str(), 65534, 65534);
    chown((dst + "/a").c_str(), 65534, 65534);
    chown((dst + "/b").c_str(), 65534, 65534);
    run_options as_nobody;
    as_nobody.uid = as_nobody.gid = 65534;
    run_result r = run({"-o", "-e", "none", "$S", "$T"}, as_nobody);
    expect_run(r, 2,
               banner() + "Elapsed time 0:00:00, rc -11\n"
                          "Statistics: files/directories compared: 3\n",
               "$S/a: Permission denied\nNo actions for $T/a\n");
    EXPECT_EQ(read_file(dst + "/a/keep"), "x");
}

// The path limit allows some 2000 levels; the walk must not run out of
// stack or descriptors on the way down and back.
TEST_F(walk, two_thousand_levels)
{
    // Built with relative steps: the full path is longer than a single
    // system call accepts from the test's root.
    ASSERT_EQ(chdir(src.c_str()), 0);
    for (int i = 0; i < 2000; i++) {
        ASSERT_EQ(mkdir("d", 0755), 0);
        ASSERT_EQ(chdir("d"), 0);
    }
    ASSERT_EQ(chdir(root.c_str()), 0);
    run_options few;
    few.nofile = 1024;
    run_result r = run({"-q", "-e", "none", "$S", "$T"}, few);
    EXPECT_EQ(r.err.substr(0, 400), "");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Statistics: files/directories created: 2000\n"), std::string::npos)
        << r.out;
    r = run({"-e", "none", "$S", "$T"}, few);
    EXPECT_EQ(r.status, 0) << r.out.substr(0, 400) << r.err.substr(0, 400);
    EXPECT_NE(r.out.find("Statistics: files/directories compared: 2001\n"), std::string::npos);
}

// A root of "/" gives its entries single-slash paths, in the log, in
// messages and in the exception lookup, for a target and for a source of "/".
// The fixture's root becomes "/" for the program through chroot.
TEST_F(walk, root_of_the_file_system_forms_single_slashes)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to chroot";
    struct row {
        const char *name;
        const char *exceptions;
        std::vector<std::string> operands;
        std::string out;
    } rows[] = {
        // A restore onto "/": /old is protected, what the source lacks goes.
        {"target of /", "/src\n/old\n/.out\n/.err\n/ex\n", {"/src", "/"},
         "\nExceptions:\n /.err   \n /.out   \n /ex   \n /old   \n /src   \nExceptions end\n"
         "\n\nMirroring /src to /\n"
         "Skipping check for ------> /.err\n"
         "Skipping check for ------> /.out\n"
         "Creating directory ------> /d\n"
         "File /src/d/core ignored\n"
         "Removing subtree --------> /dst\n"
         "Skipping check for ------> /ex\n"
         "Creating file -----------> /new\n"
         "Skipping check for ------> /old\n"
         "Skipping check for ------> /src\n"
         "Setting times for -------> /\n" +
             report(1, compared(11) + statistic("removed", 2) + statistic("created", 2) +
                           "Statistics: source read: 0 Kbytes\nStatistics: written: 0 Kbytes\n")},
        // A mirror of "/" kept inside it.
        {"source of /", "/dst/dst\n/dst/.out\n/dst/.err\n/dst/ex\n/dst/old\n", {"/", "/dst"},
         "\nExceptions:\n /dst/.err   \n /dst/.out   \n /dst/dst   \n /dst/ex   \n /dst/old   \n"
         "Exceptions end\n"
         "\n\nMirroring / to /dst\n"
         "Skipping check for ------> /dst/.err\n"
         "Skipping check for ------> /dst/.out\n"
         "Skipping check for ------> /dst/dst\n"
         "Skipping check for ------> /dst/ex\n"
         "Skipping check for ------> /dst/old\n"
         "Creating directory ------> /dst/src\n"
         "File /src/d/core ignored\n"
         "Removing file -----------> /dst/x\n"
         "Setting times for -------> /dst\n" +
             report(1, compared(11) + statistic("removed", 1) + statistic("created", 3) +
                           "Statistics: source read: 0 Kbytes\nStatistics: written: 0 Kbytes\n")},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        make_tree(src, "d d\nf d/core c\nf new n");
        write_file(src + "/d/core", core_dump());
        set_time(src + "/d/core");
        set_time(src + "/d");
        make_tree(dst, "f x 1");
        make_tree(root, "f old keep");
        unlink((root + "/.tolvern").c_str());  // the copy for other users, not needed here
        write_file(root + "/ex", r.exceptions);
        std::vector<std::string> args{"-e", "/ex"};
        args.insert(args.end(), r.operands.begin(), r.operands.end());
        static std::string jail;
        jail = root;
        run_result got = run_in_process(root, args, [] {
            // Its time is the source's in the second row, whatever the
            // output files just did to it.
            timespec ts[2] = {{BASE_TIME, 0}, {BASE_TIME, 0}};
            if (utimensat(AT_FDCWD, jail.c_str(), ts, 0) != 0 || chroot(jail.c_str()) != 0 ||
                chdir("/") != 0)
                _exit(99);
        });
        expect_run(got, 1, r.out);
        EXPECT_EQ(read_file(root + "/old"), "keep");
    }
}

// A name holding a newline cannot forge a line of the log: control bytes are
// printed as \#ooo, and a backslash that would start such an escape too.
TEST_F(walk, names_cannot_forge_log_lines)
{
    write_file(src + "/x\nRemoving subtree --------> srv", "1");
    write_file(src + "/back\\#012slash", "2");
    ASSERT_EQ(symlink("t\nu", (src + "/link\t").c_str()), 0);
    make_socket(src + "/sock\x1b[2J");
    set_time(src);
    expect_run(run({"-e", "none", "$S", "$T"}), 2,
               banner() +
                   "Creating file -----------> $T/back\\#134#012slash\n"
                   "Setting link ------------> $T/link\\#011 as t\\#012u\n"
                   "Creating file -----------> $T/x\\#012Removing subtree --------> srv\n"
                   "Setting times for -------> $T\n" +
                   report(-2, compared(5) + statistic("created", 3) +
                                  "Statistics: source read: 0 Kbytes\nStatistics: written: 0 Kbytes\n"),
               "Special file $S/sock\\#033[2J\nNo actions for $T/sock\\#033[2J\n");
}

// The log of a run without errors, as inspect mode must predict it: the
// banner's ", inspect mode" and the byte counts are all that may differ.
// The fixture's root is written $R, since each run has its own.
static std::string predicted_part(std::string out, const std::string &root)
{
    for (size_t at; (at = out.find(root)) != std::string::npos;)
        out.replace(at, root.size(), "$R");
    std::string kept, line;
    size_t at = out.find(", inspect mode\n");
    if (at != std::string::npos)
        out.erase(at, strlen(", inspect mode"));
    for (size_t i = 0; i < out.size(); i = out.find('\n', i) + 1) {
        line = out.substr(i, out.find('\n', i) + 1 - i);
        if (line.rfind("Statistics: source read:", 0) == 0 || line.rfind("Statistics: target read:", 0) == 0 ||
            line.rfind("Statistics: written:", 0) == 0)
            continue;
        if (line.rfind("Elapsed time ", 0) == 0)
            line = "Elapsed time" + line.substr(line.find(','));
        kept += line;
        if (out.find('\n', i) == std::string::npos)
            break;
    }
    return kept;
}

// Inspect mode shows what a run does: the same action and "Skipping" lines
// in the same order, the same counts, rc and exit status, with and without
// -q, on trees where the run meets no error.
TEST_F(walk, inspect_mode_predicts_the_real_run)
{
    struct row {
        const char *name;
        const char *source, *target;
        const char *exceptions;  // "" for none
        std::vector<std::string> options;
        bool as_nobody;
        void (*prepare)(const std::string &root);
        int status = 1;
    } rows[] = {
        {"a target-only subtree", "f a x", "f a x\nd old\nd old/d\nf old/d/f 1\nf old/g 2", "", {},
         false, nullptr},
        {"a directory replaced by a file, with an exception below it", "f a new\nf b x",
         "d a\nf a/keep k\nf a/z z\nf b x", "$T/a/keep\n", {}, false, nullptr},
        {"a target-only directory with an exception below it", "f b x",
         "d a\nd a/s\nf a/s/keep k\nf a/s/z z\nf a/y y\nf b x", "$T/a/s/keep\n", {}, false,
         nullptr},
        // Nothing can be done, so nothing is: rc 0 both times.
        {"a kept listing in the way of a file", "f a new", "d a\nf a/x x", "$T/a dir\n", {}, false,
         nullptr, 0},
        {"a file replaced, quietly", "f a new", "f a older", "", {"-q"}, false, nullptr},
        {"times moved by a replacement only", "d d\nf d/f new", "d d\nf d/f older", "", {}, false,
         nullptr},
        {"target files linked to each other", "f a x m=0600\nf b x m=0600",
         "f a x m=0644\nf b x m=0644", "", {}, false,
         [](const std::string &root) {
             unlink((root + "/dst/b").c_str());
             ASSERT_EQ(link((root + "/dst/a").c_str(), (root + "/dst/b").c_str()), 0);
         }},
        {"the owner's own read-only directory", "d d m=0555\nf d/new n", "d d m=0555\nf d/old o",
         "", {"-o"}, true, nullptr},
    };
    for (const row &r : rows) {
        if (r.as_nobody && !running_as_root())
            continue;
        SCOPED_TRACE(r.name);
        for (int quiet = 0; quiet < 2; quiet++) {
            std::string logs[2];
            int statuses[2];
            for (int inspect = 1; inspect >= 0; inspect--) {
                TearDown();
                SetUp();
                make_tree(src, r.source);
                make_tree(dst, r.target);
                if (r.prepare)
                    r.prepare(root);
                run_options options;
                if (r.as_nobody) {
                    give_tree(root, NOBODY);
                    options.uid = options.gid = NOBODY;
                }
                std::string before = describe_tree(dst);
                std::vector<std::string> args = r.options;
                if (quiet)
                    args.push_back("-q");
                if (inspect)
                    args.push_back("-i");
                if (*r.exceptions) {
                    write_file(root + "/exceptions", expand(r.exceptions));
                    args.insert(args.end(), {"-e", "$R/exceptions", "$S", "$T"});
                } else {
                    args.insert(args.end(), {"-e", "none", "$S", "$T"});
                }
                run_result got = run(args, options);
                EXPECT_EQ(got.err, "");
                logs[inspect] = predicted_part(got.out, root);
                statuses[inspect] = got.status;
                if (inspect) {
                    EXPECT_EQ(describe_tree(dst), before);
                }
            }
            EXPECT_EQ(logs[1], logs[0]) << (quiet ? "with -q" : "");
            EXPECT_EQ(statuses[1], statuses[0]);
            EXPECT_EQ(statuses[0], r.status);
        }
    }
    if (!running_as_root())
        GTEST_SKIP() << "the row as another user needs root";
}
