// printable_test.cpp - the printed form of names: control bytes escaped,
// a backslash escaped only where it would start an escape, and the result
// read back unambiguously.
#include <gtest/gtest.h>

#include <string>

#include "printable.h"

namespace {

struct escape_case {
    const char *name;
    std::string text, shown;
};

const escape_case escape_cases[] = {
    {"plain text is returned as it is", "/t/a b.c", "/t/a b.c"},
    {"newline and tab", "a\nb\tc", "a\\#012b\\#011c"},
    {"a forged log line stays on its line", "x\nRemoving subtree --------> /srv",
     "x\\#012Removing subtree --------> /srv"},
    {"first and last control bytes", "\x01-\x1f-\x7f", "\\#001-\\#037-\\#177"},
    {"carriage return and escape", "a\r\x1b[2J", "a\\#015\\#033[2J"},
    {"high bytes kept", "\xc3\xa9\x80\xff", "\xc3\xa9\x80\xff"},
    {"backslash alone kept", "a\\b\\", "a\\b\\"},
    {"backslash before # escaped", "a\\#012", "a\\#134#012"},
    {"backslash before a newline", "\\\n", "\\\\#012"},
    {"empty", "", ""},
};

// Reads the printed form back: \#ooo is one byte, anything else itself.
std::string read_back(const std::string &shown)
{
    std::string out;
    for (size_t i = 0; i < shown.size(); i++) {
        if (shown.compare(i, 2, "\\#") == 0 && i + 5 <= shown.size()) {
            out += (char)((shown[i + 2] - '0') * 64 + (shown[i + 3] - '0') * 8 + (shown[i + 4] - '0'));
            i += 4;
        } else {
            out += shown[i];
        }
    }
    return out;
}

TEST(Printable, Cases)
{
    for (const escape_case &c : escape_cases) {
        SCOPED_TRACE(c.name);
        const char *shown = printable(c.text.c_str());
        EXPECT_EQ(std::string(shown), c.shown);
        EXPECT_EQ(read_back(shown), c.text);
        if (c.text == c.shown) {
            EXPECT_EQ(shown, c.text.c_str());  // no copy when nothing changes
        }
    }
}

// Four results can be in use at once, as the arguments of one printf.
TEST(Printable, FourResultsAtOnce)
{
    std::string a = "1\n", b = "2\n", c = "3\n", d = "4\n";
    const char *pa = printable(a.c_str()), *pb = printable(b.c_str());
    const char *pc = printable(c.c_str()), *pd = printable(d.c_str());
    EXPECT_STREQ(pa, "1\\#012");
    EXPECT_STREQ(pb, "2\\#012");
    EXPECT_STREQ(pc, "3\\#012");
    EXPECT_STREQ(pd, "4\\#012");
}

}  // namespace
