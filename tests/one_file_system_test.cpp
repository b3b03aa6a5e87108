// one_file_system_test.cpp - -x: a tmpfs mounted below the source is
// mirrored as an empty directory, one below the target is neither entered
// nor removed; without -x both are walked as any directory.
#include "harness.h"

#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <thread>

using one_file_system = tree_test;


TEST_F(one_file_system, other_file_systems_are_not_entered)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to mount a tmpfs in a mount namespace of its own";
    const std::string other_fs = "$T/n: Directory is on another file system\nNo actions for $T/n\n";
    // The target's file a and its directories m and n as every row leaves them.
    const std::string a = "f a 0644 \"x\" t=1600000000\n", m = "d m 0755 t=1600000000\n",
                      n = a + "d n 0755 t=1600000000\nf n/keep 0644 \"k\" t=1600000000\n";
    struct row {
        const char *name;
        std::string source, target;
        const char *source_mount, *target_mount;  // trees on a tmpfs at $S/m, $T/n; nullptr: none
        std::vector<std::string> options;
        std::string out, err;
        int rc;
        std::string statistics;  // of the first run; the second only compares
        std::string after;  // the target afterwards, the tmpfs included
        long compared_again;  // entries the second run visits
    } rows[] = {
        {"a source mount on a first mirror", "f a x\nd m", "", "f inner x\nd sub\nf sub/y y",
         nullptr, {"-x"},
         "Creating file -----------> $T/a\nCreating directory ------> $T/m\n"
         "Setting times for -------> $T\n",
         "", 1, compared(3) + statistic("created", 2) + small_copy_bytes(),
         a + m, 3},
        {"a target directory in the source mount's place is emptied", "f a x\nd m",
         "f a x\nd m\nf m/old x\nd m/d", "f inner x", nullptr, {"-x"},
         "Removing subtree --------> $T/m/d\nRemoving file -----------> $T/m/old\n"
         "Setting times for -------> $T/m\n",
         "", 1, compared(5) + statistic("removed", 2),
         a + m, 3},
        {"inspect mode shows the emptying and changes nothing", "f a x\nd m",
         "f a x\nd m\nf m/old x", "f inner x", nullptr, {"-x", "-i"},
         "Removing file -----------> $T/m/old\nSetting times for -------> $T/m\n", "", 1,
         compared(4) + statistic("removed", 1), a + m + "f m/old 0644 \"x\" t=1600000000\n", 0},
        {"without -x the source mount is walked", "f a x\nd m", "", "f inner x", nullptr, {},
         "Creating file -----------> $T/a\nCreating directory ------> $T/m\n"
         "Setting times for -------> $T\n",
         "", 1, compared(4) + statistic("created", 3) + small_copy_bytes(),
         a + m + "f m/inner 0644 \"x\" t=1600000000\n", 4},
        {"a target mount where the source has a directory", "f a x\nd n\nf n/new x", "f a x\nd n",
         nullptr, "f keep k\nd sub", {"-x"}, "", other_fs, -1, compared(3),
         n + "d n/sub 0755 t=1600000000\n", 3},
        {"a target mount the source lacks", "f a x", "f a x\nd n", nullptr, "f keep k", {"-x"}, "",
         other_fs, -1, compared(3),
         n, 3},
        {"a target mount where the source has a file", "f a x\nf n x", "f a x\nd n", nullptr,
         "f keep k", {"-x"}, "", other_fs, -1, compared(3),
         n, 3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh_trees(r.source, r.target);
        // A thread of its own unshares the mounts, so that they vanish with it;
        // the runs it starts inherit them.
        std::thread walker([&] {
            ASSERT_EQ(unshare(CLONE_NEWNS), 0);
            ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
            for (auto [tree, at] :
                 {std::pair{r.source_mount, src + "/m"}, {r.target_mount, dst + "/n"}}) {
                if (!tree)
                    continue;
                ASSERT_EQ(mount("tmpfs", at.c_str(), "tmpfs", 0, "mode=0755,size=1m"), 0) << at;
                make_tree(at, tree);
            }
            std::string source_before = describe_tree(src);
            std::vector<std::string> args = r.options;
            args.insert(args.end(), {"-e", "none", "$S", "$T"});
            bool inspect = std::find(args.begin(), args.end(), "-i") != args.end();
            expect_run(run(args), exit_status(r.rc),
                       banner("$S", "$T", inspect) + r.out + report(r.rc, r.statistics), r.err);
            EXPECT_EQ(describe_tree(dst, true, false), r.after);
            EXPECT_EQ(describe_tree(src), source_before);
            if (inspect)
                return;
            // A second run has nothing left to do, and meets the same refusal.
            int again = r.rc < 0 ? r.rc : 0;
            expect_run(run(args), exit_status(again),
                       banner() + report(again, compared(r.compared_again)), r.err);
        });
        walker.join();
    }
}
