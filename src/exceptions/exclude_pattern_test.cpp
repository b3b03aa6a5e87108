// exclude_pattern_test.cpp - the pattern rules, case by case, through the
// table the walk asks (hash lookup, suffix test, matcher), and the patterns
// refused.
#include "exclude_pattern.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

// Whether pattern alone excludes path (relative to the root), a directory
// or not, asked as the walk asks: for every kind, then for directories.
static bool excludes(const char *pattern, const char *path, bool is_dir)
{
    free_excludes();
    const char *why = nullptr;
    EXPECT_EQ(add_exclude(pattern, &why), 0) << pattern << ": " << (why ? why : "");
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    bool table = excluded_entry(path, name, 0) || (is_dir && excluded_entry(path, name, 1));
    // The matcher alone says the same as the table's shortcuts.
    exclude_pattern made[2];
    int n = compile_pattern(pattern, made, &why);
    bool matcher = false;
    for (int i = 0; i < n; i++) {
        matcher = matcher || pattern_matches(&made[i], path, name, strlen(name), is_dir);
        free_pattern(&made[i]);
    }
    EXPECT_EQ(table, matcher) << pattern << " against " << path;
    free_excludes();
    return table;
}

TEST(exclude_pattern, rules_case_by_case)
{
    enum { FILE_ = 0, DIR_ = 1 };
    struct row {
        const char *pattern;
        const char *path;
        int is_dir;
        bool excluded;
    } rows[] = {
        // A plain name matches the last name, at any depth, nothing else.
        {"foo", "foo", FILE_, true},
        {"foo", "a/b/foo", FILE_, true},
        {"foo", "a/foo/b", FILE_, false},  // a/foo itself is excluded, so b is never reached
        {"foo", "a/foo", DIR_, true},
        {"foo", "foobar", FILE_, false},
        {"foo", "xfoo", FILE_, false},
        // Anchored at the root.
        {"/foo", "foo", FILE_, true},
        {"/foo", "a/foo", FILE_, false},
        {"/a/b", "a/b", FILE_, true},
        {"/a/b", "x/a/b", FILE_, false},
        {"/*.o", "x.o", FILE_, true},
        {"/*.o", "d/x.o", FILE_, false},
        // A "/" inside: the end of the path, on a name boundary.
        {"a/b", "a/b", FILE_, true},
        {"a/b", "x/a/b", FILE_, true},
        {"a/b", "xa/b", FILE_, false},
        {"a/b", "a/b/c", FILE_, false},
        {"b/c", "a/b/c", DIR_, true},
        // Directories only.
        {"foo/", "foo", FILE_, false},
        {"foo/", "foo", DIR_, true},
        {"foo/", "a/foo", DIR_, true},
        {"*.d/", "x.d", DIR_, true},
        {"*.d/", "x.d", FILE_, false},
        {"/a/b/", "a/b", DIR_, true},
        // "*" within a name, "?" one byte, neither across "/".
        {"*", "a/b", FILE_, true},  // the last name alone
        {"/*", "a/b", FILE_, false},
        {"/*", "a", DIR_, true},
        {"*/x", "a/x", FILE_, true},
        {"*/x", "x", FILE_, false},
        {"*/x", "a/b/x", FILE_, true},
        {"/*/x", "a/b/x", FILE_, false},
        {"*.o", "a/x.o", FILE_, true},
        {"*.o", "a/x.c", FILE_, false},
        {"*.o", ".o", FILE_, true},
        {"*~", "notes~", FILE_, true},
        {"*.tar.gz", "a.tar.gz", FILE_, true},
        {"x*y*z", "xaybz", FILE_, true},
        {"x*y*z", "xaybzq", FILE_, false},
        {"a?c", "abc", FILE_, true},
        {"a?c", "ac", FILE_, false},
        {"/a?b/c", "a/b/c", FILE_, false},
        {"/a*b/c", "a/b/c", FILE_, false},
        // "**" across "/"; a leading "**/" also matches at the root.
        {"**/x", "x", FILE_, true},
        {"**/x", "a/b/x", FILE_, true},
        {"**/x", "a/xx", FILE_, false},
        {"/**/x", "x", FILE_, false},
        {"/**/x", "a/x", FILE_, true},
        {"a/**/x", "a/x", FILE_, false},
        {"a/**/x", "a/b/c/x", FILE_, true},
        {"a/**/x", "z/a/b/x", FILE_, true},
        {"/a**b/c", "a/b/c", FILE_, true},
        {"**x", "a/b/x", FILE_, true},
        {"a/**", "a", DIR_, false},
        {"a/**", "a/b", FILE_, true},
        {"/**", "a", FILE_, true},
        // "dir/***": the directory and everything below it.
        {"a/***", "a", DIR_, true},
        {"a/***", "a", FILE_, false},
        {"a/***", "a/b/c", FILE_, true},
        {"a/***", "x/a/b", FILE_, true},
        {"/a/***", "x/a/b", FILE_, false},
        // Classes, negated classes, ranges, named classes, "]" first.
        {"[ab]x", "bx", FILE_, true},
        {"[ab]x", "cx", FILE_, false},
        {"[!ab]x", "cx", FILE_, true},
        {"[^ab]x", "ax", FILE_, false},
        {"core.[0-9]*", "core.123", FILE_, true},
        {"core.[0-9]*", "core.x1", FILE_, false},
        {"[]a]*", "]x", FILE_, true},
        {"[]a]*", "ab", FILE_, true},
        {"[!]]", "]", FILE_, false},
        {"x[[:digit:]]", "x7", FILE_, true},
        {"x[[:digit:]]", "xa", FILE_, false},
        {"x[a-]", "x-", FILE_, true},
        {"/a[!x]b/c", "a/b/c", FILE_, false},
        // "*" and then a fixed width: the last bytes alone decide.
        {"*.[oa]", "x.a", FILE_, true},
        {"*.[oa]", "x.c", FILE_, false},
        {"*.[oa]", ".o", FILE_, true},
        {"*.[oa]", "o", FILE_, false},
        {"/*.[oa]", "d/x.o", FILE_, false},
        {"*[ab]?", "xay", FILE_, true},
        {"*\\?", "a?", FILE_, true},
        {"*\\?", "ab", FILE_, false},
        {"*/x?", "d/xy", FILE_, true},
        {"*/x?", "d/e/xy", FILE_, true},
        // "\" makes the next byte literal in a wildcard pattern; a pattern
        // without wildcards is compared as it stands, "\" and all.
        {"\\*", "*", FILE_, true},
        {"\\*", "x", FILE_, false},
        {"a\\*", "a*", FILE_, true},
        {"a\\*", "ab", FILE_, false},
        {"\\?*", "?x", FILE_, true},
        {"\\[x]*", "[x]y", FILE_, true},
        {"f\\b", "f\\b", FILE_, true},
        {"f\\b", "fb", FILE_, false},
        {"f\\b*", "fb", FILE_, true},
        {"f\\\\b*", "f\\b", FILE_, true},
        {"**/f\\b", "a/fb", FILE_, true},
        // The slash of a directory pattern can leave a "\" last, which
        // matches nothing in a wildcard pattern, as in rsync; the same "\"
        // anywhere else makes the "/" a literal one.
        {"*\\/", "a\\", DIR_, false},
        {"*\\/", "d/x\\", DIR_, false},
        {"*\\/", "x", DIR_, false},
        {"a*\\/", "ab\\", DIR_, false},
        {"a*\\/", "a", DIR_, false},
        {"[a]\\/", "a\\", DIR_, false},
        {"[a]\\/", "x/a", DIR_, false},
        {"a\\/", "a\\", DIR_, true},  // no wildcard: compared as it stands
        {"a*\\/x", "ab/x", FILE_, true},
        // A "**" within a class is two bytes of the class, yet the pattern
        // is tried from every name boundary (rsync does the same).
        {"*[**/.a]?", "a/x.aq", FILE_, true},
        {"*[**/.a]?", "ab", DIR_, true},
        {"*[**/.a]?", "a/x.aqq", FILE_, false},
        // Blanks and other bytes are the pattern's own.
        {" a", " a", FILE_, true},
        {" a", "a", FILE_, false},
        {"- x", "- x", FILE_, true},
        // Many stars that cannot match end soon.
        {"*a*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", FILE_, false},
        {"**a**a**a**a**a**b", "a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a", FILE_, false},
    };
    for (const row &r : rows)
        EXPECT_EQ(excludes(r.pattern, r.path, r.is_dir), r.excluded)
            << r.pattern << " against " << r.path << (r.is_dir ? " (a directory)" : "");
}

TEST(exclude_pattern, deep_chain)
{
    // 2 000 names "a": a "**" between two parts that fit at every level.
    std::string chain;
    for (int i = 0; i < 2000; i++)
        chain += "a/";
    struct row {
        const char *pattern;
        std::string path;
        bool excluded;
    } rows[] = {
        {"**/a**/a?", chain + "ab", true},
        {"**/a**/a?", chain + "a", false},
        {"**/a**/a?", chain + "ba", false},
        {"/a**/a?", chain + "ab", true},
        {"/a**/a?", "b/" + chain + "ab", false},
        {"a/**/a*b", chain + "ab", true},
        {"**a**a**a**a**b", chain + "a", false},
        {"**a**a**a**a**b", chain + "b", true},
        {"*/*/a?", chain + "ab", true},
    };
    for (const row &r : rows)
        EXPECT_EQ(excludes(r.pattern, r.path.c_str(), false), r.excluded)
            << r.pattern << " against " << r.path.size() << " bytes ending "
            << r.path.substr(r.path.size() - 8);
}

TEST(exclude_pattern, refused_patterns)
{
    struct row {
        const char *pattern;
        const char *why;
    } rows[] = {
        {"", "it is empty"},
        {"/", "it names no entry"},
        {"a[bc", "it has an unclosed \"[\""},
        {"[", "it has an unclosed \"[\""},
        {"[]", "it has an unclosed \"[\""},
        {"*[!]", "it has an unclosed \"[\""},
        {"a\\", "it ends with a lone \"\\\""},
        {"*\\\\\\", "it ends with a lone \"\\\""},
        {"a\r", "it ends with a carriage return"},
    };
    for (const row &r : rows) {
        const char *why = nullptr;
        exclude_pattern made[2];
        EXPECT_EQ(compile_pattern(r.pattern, made, &why), -1) << r.pattern;
        EXPECT_STREQ(why, r.why) << r.pattern;
    }
    // Accepted: a closed class, an escaped "[", a doubled "\".
    for (const char *ok : {"[]]", "\\[", "a\\\\", "[[:alpha:]]x"}) {
        const char *why = nullptr;
        exclude_pattern made[2];
        ASSERT_EQ(compile_pattern(ok, made, &why), 1) << ok;
        free_pattern(&made[0]);
    }
}

TEST(exclude_pattern, many_names_one_table)
{
    // Plain names beyond the first table size, and one given twice.
    free_excludes();
    const char *why;
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(add_exclude(("n" + std::to_string(i)).c_str(), &why), 0);
    ASSERT_EQ(add_exclude("n7", &why), 0);
    ASSERT_EQ(add_exclude("*.o", &why), 0);
    ASSERT_EQ(add_exclude("cache/", &why), 0);
    EXPECT_EQ(exclude_count, 103);
    EXPECT_EQ(exclude_dir_count, 1);
    for (int i = 0; i < 100; i++) {
        std::string name = "n" + std::to_string(i);
        EXPECT_TRUE(excluded_entry(("a/" + name).c_str(), name.c_str(), 0)) << name;
    }
    EXPECT_FALSE(excluded_entry("a/n100", "n100", 0));
    EXPECT_TRUE(excluded_entry("x.o", "x.o", 0));
    EXPECT_FALSE(excluded_entry("cache", "cache", 0));
    EXPECT_TRUE(excluded_entry("a/cache", "cache", 1));
    EXPECT_FALSE(excluded_entry("a/n1", "n1", 1));
    free_excludes();
    EXPECT_EQ(exclude_count, 0);
    EXPECT_FALSE(excluded_entry("n1", "n1", 0));
}

TEST(exclude_pattern, exclude_file_lines)
{
    free_excludes();
    std::string text = "# caches\n\n.cache/\n *.o\n#x\n-\nlast";  // no newline at the end
    FILE *in = fmemopen(text.data(), text.size(), "r");
    int line;
    const char *why;
    char *refused = nullptr;
    ASSERT_EQ(load_exclude_file(in, &line, &why, &refused), 0);
    fclose(in);
    EXPECT_EQ(exclude_count, 4);
    EXPECT_TRUE(excluded_entry("a/.cache", ".cache", 1));
    EXPECT_TRUE(excluded_entry(" x.o", " x.o", 0));
    EXPECT_FALSE(excluded_entry("x.o", "x.o", 0));  // the blank is the pattern's
    EXPECT_TRUE(excluded_entry("-", "-", 0));
    EXPECT_TRUE(excluded_entry("last", "last", 0));
    EXPECT_FALSE(excluded_entry("#x", "#x", 0));

    std::string bad = "a\nb[\nc\n";
    in = fmemopen(bad.data(), bad.size(), "r");
    EXPECT_EQ(load_exclude_file(in, &line, &why, &refused), -1);
    fclose(in);
    EXPECT_EQ(line, 2);
    EXPECT_STREQ(refused, "b[");
    free(refused);
    EXPECT_STREQ(why, "it has an unclosed \"[\"");
    free_excludes();
}
