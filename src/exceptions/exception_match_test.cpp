// exception_match_test.cpp - the walk order of paths and the lookup of each
// node's exception, by walking sequences of target paths in the order the
// walk reaches them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "exceptions.h"
#include "walk.h"

namespace {

// The sign is that of comparing a with b: -1 when the walk meets a first.
struct order_case {
    const char *a;
    const char *b;
    int sign;
};

// "/" ranks 0 and the bytes below it move up by one, so "/t/a/z" comes before "/t/a\x01" (0
// against 2). The pair \x7f and \x80 guards the unsigned comparison: as signed bytes, \x80 would
// be negative and sort first.
const order_case order_cases[] = {
    {"/t/a", "/t/a", 0},
    {"/t/a", "/t/a/b", -1},
    {"/t/a", "/t/b", -1},
    {"/t/lib/keep", "/t/lib.old", -1},
    {"/t/lib/keep", "/t/lib-x", -1},
    {"/t/lib/keep", "/t/lib x", -1},
    {"/t/lib x", "/t/lib-x", -1},
    {"/t/a/", "/t/a ", -1},
    {"/t/a/z", "/t/a\x01", -1},
    {"/t/a\x7f", "/t/a\x80", -1},
    {"/t/a\xff", "/t/a/b", 1},
    {"/t/ab", "/t/a/b", 1},
    {"/s/x", "/t", -1},
};

// Each pair is compared both ways round, as a sort needs an order that reverses when its arguments
// do.
TEST(ExceptionMatch, WalkOrder)
{
    for (const order_case &c : order_cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        int ab = compare_walk_order(c.a, (int)strlen(c.a), c.b, (int)strlen(c.b));
        int ba = compare_walk_order(c.b, (int)strlen(c.b), c.a, (int)strlen(c.a));
        // Only the sign counts, since the result may be a difference of ranks: "/t/lib/keep"
        // against "/t/lib.old" gives 0 - 47.
        EXPECT_EQ((ab > 0) - (ab < 0), c.sign);
        EXPECT_EQ((ba > 0) - (ba < 0), -c.sign);
    }
}

// A step of a simulated walk: a path, or "|" for the start of the next pair,
// and what the lookup must find there.
enum { MATCH, BELOW, NONE };

// In a "|" step the found value is not used.
struct step {
    const char *path;
    int found;  // MATCH: the entry of this path; BELOW: an entry below it;
                // NONE: nothing at or below it
};

// The table is the text of an exception file and may be in any order, as loading sorts it. The
// walk must be in walk order, because the cursor only moves forward within a pair.
struct lookup_case {
    const char *name;
    const char *table;
    std::vector<step> walk;
};

// In "longer sibling name", /t finds /t/ab below it. At /t/a the entry goes on with "b" instead of
// "/", so nothing more can match there, and /t/a/x inherits that without touching the cursor.
// /t/ab takes its state from /t again and still finds the entry under the cursor.
const lookup_case lookup_cases[] = {
    {"empty table", "", {{"/t", NONE}, {"/t/a", NONE}}},
    {"root named", "/t dir\n", {{"/t", MATCH}, {"/t/a", NONE}}},
    {"child below an entry with option", "/t/a dir\n/t/a/b\n",
     {{"/t", BELOW}, {"/t/a", MATCH}, {"/t/a/a", NONE}, {"/t/a/b", MATCH}, {"/t/a/c", NONE},
      {"/t/b", NONE}}},
    {"entries below a matched one wait for the children", "/t/d dir\n/t/d/x\n/t/d/y owner\n",
     {{"/t", BELOW}, {"/t/d", MATCH}, {"/t/d/x", MATCH}, {"/t/d/y", MATCH}}},
    {"longer sibling name", "/t/ab\n",
     {{"/t", BELOW}, {"/t/a", NONE}, {"/t/a/x", NONE}, {"/t/ab", MATCH}}},
    {"a root of / has every entry below it", "/a\n/b/c dir\n",
     {{"/", BELOW}, {"/a", MATCH}, {"/b", BELOW}, {"/b/c", MATCH}, {"/b/d", NONE}}},
    {"entries outside the pair", "/a\n/t/x\n/u\n",
     {{"/t", BELOW}, {"/t/w", NONE}, {"/t/x", MATCH}, {"/t/y", NONE}}},
    {"two pairs reset the cursor", "/s/x\n/t/y\n",
     {{"/t", BELOW}, {"/t/y", MATCH}, {"|", 0}, {"/s", BELOW}, {"/s/x", MATCH}, {"/s/y", NONE}}},
    {"sibling with a dot before a subtree entry", "/t/lib.old\n/t/lib/keep\n",
     {{"/t", BELOW}, {"/t/lib", BELOW}, {"/t/lib/keep", MATCH}, {"/t/lib.old", MATCH}}},
    {"entry with option before a sibling with a dot", "/t/lib dir\n/t/lib.old\n",
     {{"/t", BELOW}, {"/t/lib", MATCH}, {"/t/lib/a", NONE}, {"/t/lib/z", NONE},
      {"/t/lib.old", MATCH}}},
    // Blanks cannot be written in the file, but the walk still meets them.
    {"blank, dash, dot and high bytes", "/t/a-b\n/t/a/b\n/t/a\xc3\xa9\n/t/aa\n/t/a.\n/t/a!\n",
     {{"/t", BELOW}, {"/t/a", BELOW}, {"/t/a/b", MATCH}, {"/t/a b", NONE}, {"/t/a b/c", NONE},
      {"/t/a!", MATCH}, {"/t/a-b", MATCH}, {"/t/a.", MATCH}, {"/t/a./x", NONE}, {"/t/aa", MATCH},
      {"/t/a\xc3\xa9", MATCH}}},
    {"nested neighbours", "/t/lib dir\n/t/lib/keep\n/t/lib.old\n/t/lib-x/in\n",
     {{"/t", BELOW}, {"/t/lib", MATCH}, {"/t/lib/keep", MATCH}, {"/t/lib-x", BELOW},
      {"/t/lib-x/in", MATCH}, {"/t/lib.old", MATCH}}},
};

// Leaves the global table loaded for walk; the caller releases it. It returns void because the
// ASSERT macros return without a value, and they leave only this function, not the test.
void load_table(const char *text)
{
    std::string input = text;
    FILE *in = input.empty() ? fopen("/dev/null", "r")
                             : fmemopen(input.data(), input.size(), "r");
    ASSERT_NE(in, nullptr);
    exception_error err;
    ASSERT_EQ(load_exceptions(in, &err), 0) << err.message;
    fclose(in);
}

// Walks the steps; a node's parent is the nearest earlier step whose path
// is its directory.
void walk(const std::vector<step> &steps)
{
    // Kept in step: nodes[i] is the result for paths[i].
    std::vector<std::string> paths;
    std::vector<walk_node> nodes;
    // The cursor is global and still stands where the previous case left it.
    walker.exception_cursor = 0;
    for (const step &s : steps) {
        if (strcmp(s.path, "|") == 0) {
            // A new pair has a new root, so no node of the pair before may serve as a parent.
            paths.clear();
            nodes.clear();
            walker.exception_cursor = 0;
            continue;
        }
        SCOPED_TRACE(s.path);
        std::string path = s.path;
        int inherited = 0;
        // Backwards, so the nearest directory wins: /t/a/x inherits from /t/a and not from /t. The
        // added "/" keeps /t/a from passing as the parent of /t/ab. Without a parent, inherited
        // stays 0.
        for (size_t i = paths.size(); i-- > 0;)
            if (path.compare(0, paths[i].size() + 1, paths[i] + "/") == 0) {
                inherited = nodes[i].no_more_exceptions;
                break;
            }
        walk_node node{};
        node.tgt_len = (int)path.size();
        // set_except takes the path from walker.target_path and only its length from the node, so
        // both must be set before the call.
        memcpy(walker.target_path, path.c_str(), path.size() + 1);
        set_except(&node, inherited);
        // The pointer tells a match from none: a node without an entry of its own points to the
        // shared empty_exception.
        if (s.found == MATCH) {
            ASSERT_NE(node.exception, &empty_exception);
            EXPECT_STREQ(node.exception->path, s.path);
        } else {
            EXPECT_EQ(node.exception, &empty_exception) << node.exception->path;
        }
        // A match expects both flags at 0, even with entries below it: the cursor stays on the
        // matched entry and the children find the later ones themselves.
        EXPECT_EQ(node.exception_below, s.found == BELOW);
        EXPECT_EQ(node.no_more_exceptions, s.found == NONE);
        paths.push_back(path);
        // Stored after set_except has filled it in, since later steps inherit its
        // no_more_exceptions.
        nodes.push_back(node);
    }
}

TEST(ExceptionMatch, Lookups)
{
    for (const lookup_case &c : lookup_cases) {
        SCOPED_TRACE(c.name);
        load_table(c.table);
        walk(c.walk);
        // Released only after the walk, whose nodes point into the table.
        free_exceptions();
    }
}

}  // namespace
