// race_test.cpp - entries swapped for links while the walk is on them: the
// walk never follows them out of the trees. A fault point swaps an entry at
// a chosen moment; a second process swaps entries at random for a while.
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "walk.h"

using race = tree_test;

// What the fault point does in the child that runs the program.
static std::string swap_at;      // the target (or source) path to act on
static std::string swap_path;    // the entry to replace by a link
static std::string swap_link;    // the link's text
static std::string swap_parked;  // where the entry goes, "" to delete a file

static void swap_entry(const walk_node *)
{
    if (swap_at.empty() || (swap_at != walker.target_path && swap_at != walker.source_path))
        return;
    swap_at.clear();
    if (swap_parked.empty())
        unlink(swap_path.c_str());
    else
        rename(swap_path.c_str(), swap_parked.c_str());
    if (symlink(swap_link.c_str(), swap_path.c_str()) != 0)
        _exit(99);
}

static void set_fault_point()
{
    walk_fault_point = swap_entry;
}

static const char *const sentinel_tree =
    "d d m=0755\n"
    "f d/keep precious m=0644\n"
    "f secret \"not for the target\" m=0600\n";

TEST_F(race, swapped_entries_are_never_followed)
{
    struct row {
        const char *name;
        const char *at;      // path at which to swap ($S/$T)
        const char *entry;   // entry replaced by a link
        const char *link;    // link text ($R)
        const char *parked;  // where the entry goes
        int status;
        const char *err;
    } rows[] = {
        // A target directory turned into a link after its status was read.
        {"target directory", "$T/a", "$T/a", "$R/sentinel/d", "$R/parked", 2,
         "$T/a: Directory changed during the walk\nNo actions for $T/a\n"},
        // A target file to be replaced: the link is removed, not followed.
        {"target file", "$T/a/f", "$T/a/f", "$R/sentinel/d/keep", "", 1, ""},
        // An ancestor moved away while the walk is below it: the walk goes on
        // in the moved directory, which is still inside the target.
        {"target ancestor", "$T/a/b/x", "$T/a", "$R/sentinel/d", "$T/a.moved", 1, ""},
        // A source directory or file turned into a link to a secret.
        {"source directory", "$S/a/b", "$S/a/b", "$R/sentinel/d", "$R/parked", 2,
         "$S/a/b: Directory changed during the walk\nNo actions for $T/a/b\n"},
        {"source file", "$S/a/f", "$S/a/f", "$R/sentinel/secret", "$R/parked", 2,
         "$S/a/f: Too many levels of symbolic links\nNo actions for $T/a/f\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        std::string sentinel = root + "/sentinel";
        ASSERT_EQ(mkdir(sentinel.c_str(), 0755), 0);
        make_tree(sentinel, sentinel_tree);
        make_tree(src, "d a\nd a/b\nf a/b/x new\nf a/b/y new\nf a/f new");
        make_tree(dst, "d a\nd a/b\nf a/b/x old t=1\nf a/b/y old t=1\nf a/f old t=1");
        std::string before = describe_tree(sentinel);
        swap_at = expand(r.at);
        swap_path = expand(r.entry);
        swap_link = expand(r.link);
        swap_parked = expand(r.parked);
        run_result got = run_in_process(root, {"-q", "-e", "none", src, dst}, set_fault_point);
        EXPECT_EQ(got.status, r.status) << got.out;
        EXPECT_EQ(got.err, expand(r.err));
        EXPECT_EQ(describe_tree(sentinel), before);
        // Nothing of the sentinel was read into the target.
        EXPECT_EQ(describe_tree(dst).find("precious"), std::string::npos);
        EXPECT_EQ(describe_tree(dst).find("not for the target"), std::string::npos);
    }
}

// Another process keeps swapping directories of both trees for links to a
// sentinel while the program mirrors into the target, again and again.
TEST_F(race, concurrent_swaps_never_reach_outside)
{
    std::string sentinel = root + "/sentinel";
    ASSERT_EQ(mkdir(sentinel.c_str(), 0755), 0);
    make_tree(sentinel, sentinel_tree);
    std::string before = describe_tree(sentinel);
    std::string tree;
    for (int i = 0; i < 20; i++) {
        tree += "d d" + std::to_string(i) + "\n";
        for (int j = 0; j < 100; j++)
            tree += "f d" + std::to_string(i) + "/f" + std::to_string(j) + " x" +
                    std::to_string(j) + "\n";
    }
    make_tree(src, tree);

    pid_t swapper = fork();
    if (swapper == 0) {
        // Swaps d<i> in turn on both sides: rename it away, link to the
        // sentinel, then put it back.
        for (unsigned n = 0;; n++) {
            std::string side = n % 2 ? src : dst;
            std::string dir = side + "/d" + std::to_string(n % 20);
            std::string parked = dir + ".parked";
            if (rename(dir.c_str(), parked.c_str()) == 0) {
                if (symlink((sentinel + "/d").c_str(), dir.c_str()) == 0) {
                    usleep(200);
                    unlink(dir.c_str());
                }
                rename(parked.c_str(), dir.c_str());
            }
            usleep(100);
        }
    }
    for (int round = 0; round < 30; round++) {
        run_result r = run({"-q", "-e", "none", "$S", "$T"});
        // No assertion may leave the swapper running.
        EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 2) << r.err.substr(0, 400);
        if (round % 3 == 2) {
            // Start over from an emptied target now and then, with the
            // swapper held so that it does not race the removal.
            kill(swapper, SIGSTOP);
            std::string wipe = "rm -rf '" + dst + "'/*";
            EXPECT_EQ(system(wipe.c_str()), 0);
            kill(swapper, SIGCONT);
        }
    }
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    EXPECT_EQ(describe_tree(sentinel), before);
    std::string target = describe_tree(dst);
    EXPECT_EQ(target.find("precious"), std::string::npos);
    EXPECT_EQ(target.find("not for the target"), std::string::npos);
}

// Trees that change under the walk: an entry vanishes after its directory
// was listed, appears on the target side after the listing said it was
// missing, a source file grows or shrinks while it is copied, or a link
// becomes a file before its text is read. Each is
// reported or copied as it stands, and the next run brings the target in
// line.
static std::string change_at;
static void (*change)();
static std::string change_path;

// The changed entry's directory keeps its time: times are compared in
// whole seconds, so a change within the second the run set it in would stay
// unseen by the next run, as it would by any run.
static void change_entry(const walk_node *)
{
    if (change_at == walker.target_path) {
        change_at.clear();
        std::string dir = change_path.substr(0, change_path.rfind('/'));
        struct stat before;
        int kept = stat(dir.c_str(), &before) == 0;
        change();
        if (kept) {
            struct timespec times[2] = {before.st_atim, before.st_mtim};
            utimensat(AT_FDCWD, dir.c_str(), times, 0);
        }
    }
}

static void set_change_point()
{
    walk_fault_point = change_entry;
}

static void remove_entry() { unlink(change_path.c_str()); }
static void make_entry() { write_file(change_path, "appeared"); }
static void grow_file() { write_file(change_path, std::string(40000, 'g')); }
static void shrink_file() { write_file(change_path, "s"); }
static void link_to_file()
{
    unlink(change_path.c_str());
    write_file(change_path, "was a link");
}

TEST_F(race, trees_changing_under_the_walk)
{
    struct row {
        const char *name;
        const char *at;  // target path at whose turn the change is made
        void (*change)();
        const char *path;
        int status;
        const char *err;
    } rows[] = {
        {"source entry vanishes", "$T/a/x", remove_entry, "$S/a/y", 2,
         "$S/a/y: No such file or directory\nNo actions for $T/a/y\n"},
        {"target entry appears", "$T/a/x", make_entry, "$T/a/y", 2, "$T/a/y: File exists\n"},
        {"source grows while copied", "$T/a/y", grow_file, "$S/a/y", 1, ""},
        {"source shrinks while copied", "$T/a/y", shrink_file, "$S/a/y", 1, ""},
        {"source link becomes a file", "$T/a/l", link_to_file, "$S/a/l", 2,
         "Failed to read the link $S/a/l\n$S/a/l: Invalid argument\nNo actions for $T/a/l\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh_trees("d a t=1600000000\nl a/l x\nf a/x x\nf a/y size=20000\nf a/z z", "d a\nf a/x x");
        change_at = expand(r.at);
        change = r.change;
        change_path = expand(r.path);
        // A change made at x for y, after it: an order only one thread
        // keeps, as workers may reach y first.
        run_result got =
            run_in_process(root, {"-j", "1", "-q", "-e", "none", src, dst}, set_change_point);
        EXPECT_EQ(got.status, r.status) << got.out;
        EXPECT_EQ(got.err, expand(r.err));
        EXPECT_EQ(read_file(dst + "/a/z"), "z");  // later siblings are still handled
        // No partial file, and the next run completes the mirror.
        run_result again = run({"-q", "-e", "none", "$S", "$T"});
        EXPECT_EQ(again.err, "");
        expect_mirrored(true, true);
    }
}

// A source file that grows or shrinks after its first block was copied:
// the copy does not stop at the size its status gave, a longer file is
// copied to its new end and a shorter one as far as it goes, without a
// message; the next run brings the target in line.
static void append_to_file()
{
    int fd = open(change_path.c_str(), O_WRONLY | O_APPEND);
    std::string more(30000, 'g');
    EXPECT_EQ(write(fd, more.data(), more.size()), (ssize_t)more.size());
    close(fd);
}

static void truncate_file() { EXPECT_EQ(truncate(change_path.c_str(), 100), 0); }

static void change_in_copy(const walk_node *)
{
    if (change_at == walker.target_path) {
        change_at.clear();
        change();
    }
}

TEST_F(race, source_changing_in_the_middle_of_its_copy)
{
    struct row {
        const char *name;
        void (*change)();
        bool whole;  // the copy is the source as it now stands
    } rows[] = {
        {"grows", append_to_file, true},
        {"shrinks", truncate_file, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        // Changed after its first block of 4 MiB.
        make_tree(src, "d a\nf a/y size=10000000\nf a/z z");
        change_at = dst + "/a/y";
        change = r.change;
        change_path = src + "/a/y";
        run_result got = run_in_process(root, {"-j", "1", "-q", "-e", "none", src, dst},
                                        [] { copy_fault_point = change_in_copy; });
        EXPECT_EQ(got.status, 1) << got.out;
        EXPECT_EQ(got.err, "");
        if (r.whole) {
            EXPECT_EQ(read_file(dst + "/a/y"), read_file(src + "/a/y"));
        }
        EXPECT_EQ(read_file(dst + "/a/z"), "z");
        run_result again = run({"-q", "-e", "none", "$S", "$T"});
        EXPECT_EQ(again.err, "");
        expect_mirrored(true, true);
    }
}

// The file opened is the file whose status was read: a source swapped for
// another file or a pipe after that is never read, for a comparison or a
// copy, and its target stays as it was.
static std::string swap_source, swap_with;
static void file_in_place() { rename(swap_with.c_str(), swap_source.c_str()); }
static void pipe_in_place()
{
    unlink(swap_source.c_str());
    mkfifo(swap_source.c_str(), 0644);
}

TEST_F(race, source_swapped_after_its_status_was_read_is_not_read)
{
    struct row {
        const char *name;
        void (*swap)();
        const char *target;  // the target's y
        std::vector<std::string> options;
    } rows[] = {
        {"another file, before the copy", file_in_place, "f a/y old t=1", {}},
        {"a pipe, before the copy", pipe_in_place, "f a/y old t=1", {}},
        {"another file, before the comparison", file_in_place, "f a/y abc", {"-s"}},
        {"a pipe, before the comparison", pipe_in_place, "f a/y abc", {"-s"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh_trees("d a\nf a/x x\nf a/y xyz\nf a/z z", std::string("d a\nf a/x x\n") + r.target);
        make_tree(root, "f other secret");
        swap_source = src + "/a/y";
        swap_with = root + "/other";
        change_at = dst + "/a/y";
        change = r.swap;
        std::vector<std::string> args = r.options;
        args.insert(args.end(), {"-q", "-e", "none", src, dst});
        std::string before = read_file(dst + "/a/y");
        run_result got = run_in_process(root, args, set_change_point);
        EXPECT_EQ(got.status, 2) << got.out;
        EXPECT_EQ(got.err, expand("$S/a/y: File changed during the walk\nNo actions for $T/a/y\n"));
        EXPECT_EQ(read_file(dst + "/a/y"), before);
        EXPECT_EQ(read_file(dst + "/a/z"), "z");  // later siblings are still handled
    }
}

// A file that ends early while it is compared changed since its size was
// read: its contents differ, and it is copied as it now stands, without a
// message. Either side may be the one that shrank.
TEST_F(race, file_ending_early_during_a_comparison_is_copied)
{
    struct row {
        const char *name;
        const char *path;  // the file that shrinks
    } rows[] = {
        {"source shrinks", "$S/a/y"},
        {"target shrinks", "$T/a/y"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh_trees("d a\nf a/y size=40000", "d a\nf a/y size=40000");
        change_at = dst + "/a/y";
        change = shrink_file;
        change_path = expand(r.path);
        run_result got = run_in_process(root, {"-s", "-e", "none", src, dst}, set_change_point);
        EXPECT_EQ(got.status, 1) << got.out;
        EXPECT_EQ(got.err, "");
        EXPECT_NE(got.out.find(expand("Replacing file ----------> $T/a/y\n")), std::string::npos)
            << got.out;
        EXPECT_EQ(read_file(dst + "/a/y"), read_file(src + "/a/y"));
    }
}
