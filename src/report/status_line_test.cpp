// status_line_test.cpp - how much of a status line fits a terminal's width.
#include <gtest/gtest.h>

#include <cstring>

#include "status_line.h"

namespace {

TEST(status_fit, whole_characters_within_the_columns)
{
    struct row {
        const char *text;
        int columns;
        size_t fits;
    } rows[] = {
        {"abcdef", 4, 4},
        {"abc", 10, 3},
        {"abc", 0, 0},
        {"a\xc3\xa9z", 2, 3},          // é is one column, two bytes
        {"a\xc3\xa9z", 1, 1},          // never half of it
        {"\xe6\x97\xa5\xe6\x9c\xac", 3, 3},  // 日本: two columns each
        {"\xe6\x97\xa5\xe6\x9c\xac", 1, 0},
        {"\xf0\x9f\x98\x80x", 2, 4},  // an emoji, two columns
        {"\xffxy", 2, 2},             // a byte that is no UTF-8: one mark
        {"\xc3(", 2, 2},              // a lead byte without its follower
    };
    for (const row &r : rows)
        EXPECT_EQ(status_fit(r.text, strlen(r.text), r.columns), r.fits) << r.text << " in " << r.columns;
}

}  // namespace
