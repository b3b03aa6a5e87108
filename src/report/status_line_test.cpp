// status_line_test.cpp - how much of a status line fits a terminal's width,
// and which of its fields are kept in how many columns.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "status_line.h"

namespace {

// Pins how text is measured and trimmed to a terminal's width. status_fit is checked for the bytes
// that fit in a number of columns, status_compose for whole lines and for the way byte amounts
// print. Each test walks a table, and composed turns figures into a string for the two that check
// lines.
TEST(status_fit, whole_characters_within_the_columns)
{
    struct row {
        const char *text;
        int columns;
        // A count of bytes, not of characters or columns: the two-column emoji gives 4, while each
        // byte of a malformed sequence takes a column of its own.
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
        {"\xed\xa0\x80", 2, 2},       // a surrogate is no character: three marks
        {"\xe0\x80\xafx", 3, 3},       // nor an overlong form
    };
    for (const row &r : rows)
        EXPECT_EQ(status_fit(r.text, strlen(r.text), r.columns), r.fits) << r.text << " in " << r.columns;
}

std::string composed(const status_figures &f, const char *path, int columns)
{
    char line[1024];
    size_t n = status_compose(f, path, line, sizeof line, columns);
    // EXPECT_EQ because ASSERT_EQ returns without a value and would not compile in a function that
    // returns a string.
    EXPECT_EQ(n, strlen(line));
    return line;
}

TEST(status_compose, fields_kept_by_priority_and_the_path_cut_from_its_left)
{
    const char *photo = "/backup/home/ann/photos/2026/IMG_4410.JPG";
    // 9.3 GiB and a little more; 1.5 GiB.
    const status_figures big{161000, 1, 2, {413207, 88112, 310, 24, 9985798964}};
    // Over 14 s, 13854 entries make 989.6 a second, shown as 990. The text up to the byte rate
    // takes 78 columns, so a width of 99 leaves 20 for the path after its space.
    const status_figures mid{14000, 1, 1, {13854, 13850, 0, 0, 1610612736}};
    // At 59 columns the text through "replaced 12345" takes 55 and " ..." fills the rest exactly.
    const status_figures huge{161000, 1, 1, {1234567, 1234567, 12345, 12345, 1L << 30}};
    // The time shows whole seconds but the rate uses all 2500 ms: 5000 / 2.5 is 2000, where the
    // displayed 2 s would give 2500.
    const status_figures idle{2500, 1, 1, {5000, 0, 0, 0, 0}};
    const status_figures kept{2000, 1, 1, {500, 0, 3, 0, 4096, 7}};
    struct row {
        const char *name;
        const status_figures &f;
        const char *path;
        // Display columns: the last path is 18 wide after 49 of other text, 67 in all, so it is
        // cut at 64. Counted as one column a character it would just fit.
        int columns;
        const char *line;
    } rows[] = {
        {"entries moved into the backup directory", kept, "/t/x", 199,
         "0:00:02 compared 500 replaced 3 moved 7 written 4.0 KiB 250 entries/s 2.0 KiB/s /t/x"},
        {"room for all", big, photo, 199,
         "0:02:41 1/2 compared 413207 created 88112 replaced 310 removed 24 written 9.3 GiB "
         "2567 entries/s 59.1 MiB/s /backup/home/ann/photos/2026/IMG_4410.JPG"},
        {"the path cut at a slash", mid, photo, 99,
         "0:00:14 compared 13854 created 13850 written 1.5 GiB 990 entries/s 109.7 MiB/s .../IMG_4410.JPG"},
        {"a last name longer than the room", mid, "/d/abcdefghijklmnopqrstuvwxyz0123", 99,
         "0:00:14 compared 13854 created 13850 written 1.5 GiB 990 entries/s 109.7 MiB/s "
         "...nopqrstuvwxyz0123"},
        {"80 columns: no room for the path", mid, photo, 79,
         "0:00:14 compared 13854 created 13850 written 1.5 GiB 990 entries/s 109.7 MiB/s"},
        {"60 columns: the time, the counts, the bytes", mid, photo, 59,
         "0:00:14 compared 13854 created 13850 written 1.5 GiB"},
        {"a change that does not fit is not read as 0", huge, photo, 59,
         "0:02:41 compared 1234567 created 1234567 replaced 12345 ..."},
        {"changes of 0 and no byte rate left out", idle, "/m/a", 79,
         "0:00:02 compared 5000 written 0 B 2000 entries/s /m/a"},
        {"wide characters in columns", idle, "/aaaaaaaaaa/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 64,
         "0:00:02 compared 5000 written 0 B 2000 entries/s .../\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
    };
    for (const row &r : rows)
        EXPECT_EQ(composed(r.f, r.path, r.columns), r.line) << r.name;
}

TEST(status_compose, bytes_cut_never_rounded_up)
{
    struct row {
        long bytes;
        const char *shown;
    } rows[] = {
        {1023, "1023 B"},
        {1535, "1.4 KiB"},
        {1536, "1.5 KiB"},
        {(1L << 20) - 1, "1023.9 KiB"},
        {(1L << 40) * 7 / 2, "3.5 TiB"},
    };
    for (const row &r : rows) {
        // One second and 40 columns keep the rates out: the shortest line already takes 33, which
        // leaves no room for an entries/s field.
        status_figures f{1000, 1, 1, {1, 0, 0, 0, r.bytes}};
        EXPECT_EQ(composed(f, "", 40), std::string("0:00:01 compared 1 written ") + r.shown) << r.bytes;
    }
}

}  // namespace
