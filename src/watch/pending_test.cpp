// pending_test.cpp - the pending set: which pair and directory a change
// marks, the order a pass hands the directories out in, the directory a
// way that fell short is synced at, and when a pass is due.
#include "pending.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

void two_pairs()
{
    pending = pending_state{};
    pending.pairs.push_back(pending_pair{"/srv/data", {}, 0, 0});
    pending.pairs.push_back(pending_pair{"/srv/data/inner", {}, 0, 0});
}

std::string marks(int pair)
{
    const pending_pair &p = pending.pairs[pair];
    std::string out;
    for (const std::string &d : p.dirs)
        out += "[" + d + "]";
    for (int r = 0; r < FULL_REASONS; r++)
        if (p.full & (1u << r))
            out += std::string(" full:") + full_reason_names[r];
    return out;
}

}  // namespace

TEST(pending, a_change_marks_the_directory_that_holds_it_in_each_source)
{
    struct row {
        const char *dir, *name;
        const char *first, *second;  // the marks of each pair afterwards
    };
    const row rows[] = {
        {"/srv/data", "f", "[]", ""},
        {"/srv/data/a/b", "f", "[a/b]", ""},
        {"/srv/data/inner/x", "f", "[inner/x]", "[x]"},
        {"/srv/data/a", ".", "[a]", ""},
        // The root itself: its attributes, its name in its parent.
        {"/srv/data", ".", " full:root", ""},
        {"/srv", "data", " full:root", ""},
        {"/srv/data", "inner", "[]", " full:root"},
        // Outside every source, a target's among them.
        {"/srv/database", "f", "", ""},
        {"/srv", "other", "", ""},
        {"/backup/data", "f", "", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.dir) + " " + r.name);
        two_pairs();
        note_change(r.dir, (int)strlen(r.dir), r.name, 1000);
        EXPECT_EQ(marks(0), r.first);
        EXPECT_EQ(marks(1), r.second);
        EXPECT_EQ(pending.first_ms != 0, *r.first != '\0' || *r.second != '\0');
    }
}

TEST(pending, a_pass_hands_the_deepest_out_first_and_syncs_where_a_way_fell_short)
{
    pending_pair p{"/s", {}, 0, 0};
    watch_pass pass{&p, {"", "a", "a/b", "a b", "a/b/c", "b"}, {}};
    std::vector<std::string> order;
    const char *dir;
    while ((dir = next_marked(&pass)) != nullptr) {
        order.push_back(dir);
        // The way to a/b/c ended at a: it is synced in its turn, once.
        if (order.back() == "a/b/c")
            mark_instead(&pass, dir, 1);
        if (order.back() == "b")
            mark_instead(&pass, dir, 0);
    }
    // The walk's order, reversed: "a/b" before "a b", as the walk reaches
    // a's entries before the name "a b".
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a b", "a/b/c", "a/b", "a", ""}));
}

TEST(pending, a_pass_is_due_after_a_quiet_interval_and_never_later_than_ten)
{
    struct row {
        long long first, last;
        int due_now;
        long long due;
    };
    const row rows[] = {
        {0, 0, 0, -1},          // nothing pending
        {1000, 1000, 0, 1200},  // one change: a quiet interval after it
        {1000, 1150, 0, 1350},  // changes keep it from ending
        {1000, 2900, 0, 3000},  // but ten intervals after the first at most
        {1000, 1100, 1, 1000},  // a full run that waits for nothing
    };
    for (const row &r : rows) {
        pending_state p{};
        p.first_ms = r.first;
        p.last_ms = r.last;
        p.due_now = r.due_now;
        EXPECT_EQ(pass_due_ms(&p, 200), r.due) << r.first << " " << r.last;
    }
}
