// level_check_test.cpp - a directory level moved against the table of its
// states ends the run at once, in every build, with the move named and
// status 16, after the log up to that point.
#include "harness.h"

#include <cstdio>

#include "dir_levels.h"

using level_check = tree_test;

// What the fault point does in the child that runs the program: the level
// of side and depth, when next opened, is found in state pretend.
static int bad_side, bad_depth, pretend;

static void spoil_level(int side, int depth, int *state, int to)
{
    if (side == bad_side && depth == bad_depth && to == LEVEL_OPEN && *state == LEVEL_UNUSED)
        *state = pretend;
}

static void arm()
{
    // Unbuffered, as the program's standard error is: the redirection by the
    // test does not keep it so, and the fatal end does not flush it.
    setvbuf(stderr, nullptr, _IONBF, 0);
    level_fault_point = spoil_level;
}

TEST_F(level_check, a_move_off_the_table_ends_the_run)
{
    struct row {
        const char *name;
        int side, depth, pretend;
        const char *out;  // the log before the end
        const char *err;
        const char *target;  // the target tree left: a's mode comes after its contents
    } rows[] = {
        {"target level found lost", SIDE_TARGET, 1, LEVEL_LOST,
         "Creating directory ------> $T/a\n",
         "Internal error: target directory level 1 moved from LOST to OPEN\n", "d a 0700\n"},
        {"source level found absent", SIDE_SOURCE, 2, LEVEL_ABSENT,
         "Creating directory ------> $T/a\n",
         "Internal error: source directory level 2 moved from ABSENT to OPEN\n", "d a 0700\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh_trees("d a\nd a/b\nf a/b/x two\n", "");
        bad_side = r.side;
        bad_depth = r.depth;
        pretend = r.pretend;
        run_result got = run_in_process(root, {"-e", "none", src, dst}, arm);
        expect_run(got, 16, banner() + r.out, r.err);
        EXPECT_EQ(describe_tree(dst, false, false), r.target);
    }
}
