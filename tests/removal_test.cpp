// removal_test.cpp - names only the target has: whole subtrees, files,
// links and pipes, inspect mode, a removal that fails inside a subtree, and
// regular files named core.
#include "harness.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

using removal = tree_test;

static const char *const target_only =
    "d old\n"
    "f old/a x\n"
    "d old/sub\n"
    "f old/sub/b y\n"
    "l old/sub/l a\n"
    "p old/p\n";

TEST_F(removal, target_only_entries)
{
    const std::vector<std::string> plain{"-e", "none", "$S", "$T"};
    const std::vector<std::string> inspect{"-i", "-e", "none", "$S", "$T"};
    const std::string inspected = banner("$S", "$T", true);
    run_rows({
        // The removed count takes every entry, the top directory too.
        {"subtree", "", target_only, plain, 1,
         banner() +
             "Removing subtree --------> $T/old\n"
             "Setting times for -------> $T\n"
             "Elapsed time 0:00:00, rc 1\n"
             "Statistics: files/directories compared: 7\n"
             "Statistics: files/directories removed: 6\n",
         "", ""},
        // Walked as the removal would, changing nothing: counted, rc 1.
        {"subtree inspected", "", target_only, inspect, 1,
         inspected +
             "Removing subtree --------> $T/old\n"
             "Setting times for -------> $T\n"
             "Elapsed time 0:00:00, rc 1\n"
             "Statistics: files/directories compared: 7\n"
             "Statistics: files/directories removed: 6\n",
         "", E2E_UNCHANGED},
        {"subtree quiet", "", target_only, {"-q", "-e", "none", "$S", "$T"}, 1,
         banner() +
             "Elapsed time 0:00:00, rc 1\n"
             "Statistics: files/directories compared: 7\n"
             "Statistics: files/directories removed: 6\n",
         "", ""},
        {"subtree inspected quietly", "", target_only, {"-i", "-q", "-e", "none", "$S", "$T"}, 1,
         inspected +
             "Elapsed time 0:00:00, rc 1\n"
             "Statistics: files/directories compared: 7\n"
             "Statistics: files/directories removed: 6\n",
         "", E2E_UNCHANGED},
        {"file, link and pipe", "", "f a x\nl b a\np c\nl d /nowhere\n", plain, 1,
         banner() +
             "Removing file -----------> $T/a\n"
             "Removing link -----------> $T/b\n"
             "Removing file -----------> $T/c\n"
             "Removing link -----------> $T/d\n"
             "Setting times for -------> $T\n"
             "Elapsed time 0:00:00, rc 1\n"
             "Statistics: files/directories compared: 5\n"
             "Statistics: files/directories removed: 4\n",
         "", ""},
        // Single entries are actions, so inspect mode counts them.
        {"file and link inspected", "", "f a x\nl b a\n", inspect, 1,
         inspected +
             "Removing file -----------> $T/a\n"
             "Removing link -----------> $T/b\n"
             "Setting times for -------> $T\n"
             "Elapsed time 0:00:00, rc 1\n"
             "Statistics: files/directories compared: 3\n"
             "Statistics: files/directories removed: 2\n",
         "", E2E_UNCHANGED},
    });
}

// A link inside a removed subtree goes as a link: what it points at, here
// a directory outside the target, is never walked.
TEST_F(removal, links_in_a_subtree_are_not_followed)
{
    std::string outside = root + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    make_tree(outside, "d keep\nf keep/f 1\n");
    make_tree(dst, "d old\nl old/out ../../outside\nl old/keep ../../outside/keep\n");
    std::string before = describe_tree(outside);
    expect_run(run({"-e", "none", "$S", "$T"}), 1,
               banner() +
                   "Removing subtree --------> $T/old\n"
                   "Setting times for -------> $T\n"
                   "Elapsed time 0:00:00, rc 1\n"
                   "Statistics: files/directories compared: 4\n"
                   "Statistics: files/directories removed: 3\n");
    EXPECT_EQ(describe_tree(dst), "");
    EXPECT_EQ(describe_tree(outside), before);
}

// An entry that cannot be removed stops its subtree at once, leaving the
// rest of it in place, while the subtree's siblings are still removed.
TEST_F(removal, failure_inside_a_subtree_stops_that_subtree_only)
{
    if (std::string why = nobody_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    make_tree(dst,
              "d a\nf a/x 1\n"
              "d b\nd b/ro\nf b/ro/f 2\nf b/ro/g 3\nf b/z 4\n"
              "d c\nf c/y 5\n");
    give_tree(root, NOBODY);
    // Another owner's read-only directory, which the caller cannot open up.
    ASSERT_EQ(lchown((dst + "/b/ro").c_str(), 0, 0), 0);
    ASSERT_EQ(chmod((dst + "/b/ro").c_str(), 0555), 0);
    run_options as_nobody;
    as_nobody.uid = as_nobody.gid = 65534;
    // The failed unlink is not counted among the removed entries.
    expect_run(run({"-e", "none", "$S", "$T"}, as_nobody), 2,
               banner() +
                   "Removing subtree --------> $T/a\n"
                   "Removing subtree --------> $T/b\n"
                   "Removing subtree --------> $T/c\n"
                   "Setting times for -------> $T\n"
                   "Elapsed time 0:00:00, rc -4\n"
                   "Statistics: files/directories compared: 8\n"
                   "Statistics: files/directories removed: 4\n",
               "unlink failed\n$T/b/ro/f: Permission denied\n");
    EXPECT_EQ(describe_tree(dst, false, false),
              "d b 0755\n"
              "d b/ro 0555\n"
              "f b/ro/f 0644 \"2\"\n"
              "f b/ro/g 0644 \"3\"\n"
              "f b/z 0644 \"4\"\n");
}

// A directory that cannot be listed is not emptied, so its removal fails;
// a special file stops its subtree and is never removed.
TEST_F(removal, unlistable_directory_and_special_file_inside_subtrees)
{
    if (std::string why = nobody_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    make_tree(dst, "d a\nd a/locked\nf a/locked/f 1\nd b\nf b/a 2\nf b/z 3\n");
    make_socket(dst + "/b/m");
    give_tree(root, NOBODY);
    ASSERT_EQ(chmod((dst + "/a/locked").c_str(), 0), 0);
    run_options as_nobody;
    as_nobody.uid = as_nobody.gid = 65534;
    expect_run(run({"-e", "none", "$S", "$T"}, as_nobody), 2,
               banner() +
                   "Removing subtree --------> $T/a\n"
                   "Removing subtree --------> $T/b\n"
                   "Elapsed time 0:00:00, rc -2\n"
                   "Statistics: files/directories compared: 6\n"
                   "Statistics: files/directories removed: 1\n",
               "rmdir failed\n$T/a/locked: Directory not empty\n"
               "Special file $T/b/m\nNo actions for $T/b/m\n");
    EXPECT_EQ(describe_tree(dst, false, false),
              "d a 0755\n"
              "d a/locked 0000\n"
              "f a/locked/f 0644 \"1\"\n"
              "d b 0755\n"
              "s b/m 0644\n"
              "f b/z 0644 \"3\"\n");
}

// Writes a file with the base time, as make_tree does.
static void write_at_base(const std::string &path, const std::string &contents)
{
    write_file(path, contents);
    chmod(path.c_str(), 0644);
    set_time(path);
}

// A regular file named core is left out of the mirror only when it is a
// core dump: then whatever the target holds under that name goes, as for a
// name the source lacks (a file, a dump, a link, a pipe; a directory as a
// subtree). Any other file named core, a directory named core and a file
// merely ending in core are mirrored.
TEST_F(removal, core_files)
{
    make_tree(src,
              "d a\nd b\nd c\nd d\nd e\nf e/core module\nd f\nd g\nd h\nf h/core words\n"
              "d i\nd j\nd core\nf core/f y\nf xcore w\n");
    make_tree(dst,
              "d a\nd b\nd c\nd c/core\nf c/core/k 1\nd d\nf d/core old\nd f\nf f/core mine\n"
              "d g\nd h\nd i\nl i/core ../f\nd j\np j/core\n");
    for (const char *dir : {"a", "b", "c", "f", "i", "j"})
        write_at_base(src + "/" + dir + "/core", core_dump(dir[0] == 'b'));
    write_at_base(dst + "/a/core", core_dump(true));
    write_at_base(src + "/d/core", "\x7f" "ELF\x02\x01\x01 an object, not a dump");
    write_at_base(dst + "/g/core", core_dump());
    write_at_base(dst + "/h/core", core_dump());
    for (const char *dir : {"", "/a", "/b", "/c", "/d", "/e", "/f", "/g", "/h", "/i", "/j"}) {
        set_time(src + dir);
        if (std::string(dir) != "/e")
            set_time(dst + dir);
    }
    std::string log = "File $S/a/core ignored\n"
                      "Removing file -----------> $T/a/core\n"
                      "Setting times for -------> $T/a\n"
                      "File $S/b/core ignored\n"
                      "File $S/c/core ignored\n"
                      "Removing subtree --------> $T/c/core\n"
                      "Setting times for -------> $T/c\n"
                      "Creating directory ------> $T/core\n"
                      "Replacing file ----------> $T/d/core\n"
                      "Setting times for -------> $T/d\n"
                      "Creating directory ------> $T/e\n"
                      "File $S/f/core ignored\n"
                      "Removing file -----------> $T/f/core\n"
                      "Setting times for -------> $T/f\n"
                      "Removing file -----------> $T/g/core\n"
                      "Setting times for -------> $T/g\n"
                      "Replacing file ----------> $T/h/core\n"
                      "Setting times for -------> $T/h\n"
                      "File $S/i/core ignored\n"
                      "Removing link -----------> $T/i/core\n"
                      "Setting times for -------> $T/i\n"
                      "File $S/j/core ignored\n"
                      "Removing file -----------> $T/j/core\n"
                      "Setting times for -------> $T/j\n"
                      "Creating file -----------> $T/xcore\n"
                      "Setting times for -------> $T\n"
                      "Elapsed time 0:00:00, rc 1\n"
                      "Statistics: files/directories compared: 25\n"
                      "Statistics: files/directories removed: 9\n"
                      "Statistics: files/directories created: 5\n"
                      "Statistics: files/directories replaced: 2\n";
    std::string before = describe_tree(dst);
    expect_run(run({"-i", "-e", "none", "$S", "$T"}), 1,
               banner("$S", "$T", true) + log);
    EXPECT_EQ(describe_tree(dst), before);
    expect_run(run({"-e", "none", "$S", "$T"}), 1,
               banner() + log + "Statistics: source read: 0 Kbytes\n" +
                   "Statistics: written: 0 Kbytes\n");
    std::string expected = root + "/expected";
    ASSERT_EQ(mkdir(expected.c_str(), 0755), 0);
    make_tree(expected,
              "d a\nd b\nd c\nd d\nd e\nf e/core module\nd f\nd g\nd h\nf h/core words\n"
              "d i\nd j\nd core\nf core/f y\nf xcore w\n");
    write_at_base(expected + "/d/core", "\x7f" "ELF\x02\x01\x01 an object, not a dump");
    set_time(expected + "/d");
    EXPECT_EQ(describe_tree(dst), describe_tree(expected));
    // Nothing is left to do.
    expect_run(run({"-e", "none", "$S", "$T"}), 0,
               banner() +
                   "File $S/a/core ignored\nFile $S/b/core ignored\nFile $S/c/core ignored\n"
                   "File $S/f/core ignored\nFile $S/i/core ignored\nFile $S/j/core ignored\n" +
                   report(0, compared(23)));
}

// A target entry in a source dump's place goes as any removal does: into
// the backup directory with --backup-dir, a directory whole unless it holds
// an entry the exclude patterns leave out, which stays with its directories.
TEST_F(removal, core_entries_go_as_removals)
{
    make_tree(src, "d a\nd b\n");
    make_tree(dst, "d a\nd a/core\nf a/core/k 1\nd b\nd b/core\nf b/core/keep.me 2\nf b/core/x 3\n");
    for (const char *dir : {"a", "b"})
        write_at_base(src + "/" + dir + "/core", core_dump());
    for (const char *dir : {"", "/a", "/b"}) {
        set_time(src + dir);
        set_time(dst + dir);
    }
    expect_run(run({"--backup-dir=$R/bk", "--exclude=keep.me", "-e", "none", "$S", "$T"}), 1,
               "\nExcluded by pattern:\n keep.me\nExcluded by pattern end\n" + banner() +
                   "File $S/a/core ignored\n"
                   "Removing subtree --------> $T/a/core\n"
                   "Setting times for -------> $T/a\n"
                   "File $S/b/core ignored\n"
                   "Removing file -----------> $T/b/core/x\n"
                   "Skipping deletion of ----> $T/b/core\n" +
                   report(1, compared(7) + statistic("moved to backup", 2) +
                                 statistic("excluded", 1)));
    EXPECT_EQ(describe_tree(dst, false, false),
              "d a 0755\nd b 0755\nd b/core 0755\nf b/core/keep.me 0644 \"2\"\n");
    std::string moved = describe_tree(root + "/bk" + dst, false, false);
    EXPECT_EQ(moved, "d a 0700\nd a/core 0755\nf a/core/k 0644 \"1\"\nd b 0700\nd b/core 0700\n"
                     "f b/core/x 0644 \"3\"\n");
}

// A file named core that cannot be read is no dump: it is mirrored, and its
// read error is the copy's.
TEST_F(removal, unreadable_core_is_mirrored)
{
    std::string why = nobody_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    make_tree(src, "f core secret m=0000\n");
    give_tree(root, NOBODY);
    run_options as_nobody;
    as_nobody.uid = as_nobody.gid = NOBODY;
    expect_run(run({"-e", "none", "$S", "$T"}, as_nobody), 2,
               banner() + report(-9, compared(2)),
               "$S/core: Permission denied\nNo actions for $T/core\n");
}
