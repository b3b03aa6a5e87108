// filter_rules_test.cpp - the rule words and prefixes, the order in which
// rules decide, "!" and the rules of per-directory files with their
// inheritance and anchoring.
#include "filter_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Makes the list from full rules, as --filter gives them.
void make_list(const std::vector<std::string> &lines)
{
    free_rules();
    for (const std::string &line : lines) {
        parsed_rule rule;
        const char *why = nullptr;
        ASSERT_EQ(parse_rule(line.c_str(), RULES_FULL, RULE_EXCLUDE, &rule, &why), 0) << line;
        ASSERT_EQ(add_rule(&rule, &why), 0) << line << ": " << why;
    }
    const char *why;
    ASSERT_EQ(finish_rules(&why), 0);
}

// The answer for path (its last name after the last "/").
int verdict(const rule_chain *chain, const std::string &path, int is_dir)
{
    size_t slash = path.rfind('/');
    return rule_verdict(chain, path.c_str(), path.c_str() + (slash == std::string::npos ? 0 : slash + 1),
                        is_dir);
}

const int K = FILTER_KEPT, L = FILTER_LEFT_OUT, B = FILTER_BY_KIND;

}  // namespace

TEST(filter_rules, words_prefixes_and_refusals)
{
    struct row {
        const char *line;
        int syntax, file_kind;
        int kind;            // -1: refused
        const char *text;    // the rest, or the reason refused
    } rows[] = {
        {"- *.o", RULES_FULL, RULE_EXCLUDE, RULE_EXCLUDE, "*.o"},
        {"+ keep.o", RULES_FULL, RULE_EXCLUDE, RULE_INCLUDE, "keep.o"},
        {"exclude a b", RULES_FULL, RULE_EXCLUDE, RULE_EXCLUDE, "a b"},
        {"include /x", RULES_FULL, RULE_EXCLUDE, RULE_INCLUDE, "/x"},
        {". rules", RULES_FULL, RULE_EXCLUDE, RULE_MERGE, "rules"},
        {"merge rules", RULES_FULL, RULE_EXCLUDE, RULE_MERGE, "rules"},
        {": .f", RULES_FULL, RULE_EXCLUDE, RULE_DIR_MERGE, ".f"},
        {"dir-merge .f", RULES_FULL, RULE_EXCLUDE, RULE_DIR_MERGE, ".f"},
        {"!", RULES_FULL, RULE_EXCLUDE, RULE_CLEAR, ""},
        {"clear", RULES_FULL, RULE_EXCLUDE, RULE_CLEAR, ""},
        {"-  lead", RULES_FULL, RULE_EXCLUDE, RULE_EXCLUDE, " lead"},  // the blank is the pattern's
        {"*.o", RULES_FULL, RULE_EXCLUDE, -1, "unknown rule word or modifier"},
        {"-,s x", RULES_FULL, RULE_EXCLUDE, -1, "unknown rule word or modifier"},
        {"-/ x", RULES_FULL, RULE_EXCLUDE, -1, "unknown rule word or modifier"},
        {"P x", RULES_FULL, RULE_EXCLUDE, -1, "unknown rule word or modifier"},
        {"hide x", RULES_FULL, RULE_EXCLUDE, -1, "unknown rule word or modifier"},
        {"-", RULES_FULL, RULE_EXCLUDE, -1, "it has no pattern"},
        {"+ ", RULES_FULL, RULE_EXCLUDE, -1, "it has no pattern"},
        {"merge", RULES_FULL, RULE_EXCLUDE, -1, "it names no file"},
        {"! x", RULES_FULL, RULE_EXCLUDE, -1, "a clearing rule takes nothing after it"},
        // --exclude-from and --include-from lines: prefixes, else the file's kind.
        {"- *.o", RULES_PREFIXED, RULE_INCLUDE, RULE_EXCLUDE, "*.o"},
        {"+ keep.o", RULES_PREFIXED, RULE_EXCLUDE, RULE_INCLUDE, "keep.o"},
        {"keep.o", RULES_PREFIXED, RULE_INCLUDE, RULE_INCLUDE, "keep.o"},
        {"-x", RULES_PREFIXED, RULE_EXCLUDE, RULE_EXCLUDE, "-x"},
        {"!", RULES_PREFIXED, RULE_EXCLUDE, RULE_CLEAR, ""},
        {"merge f", RULES_PREFIXED, RULE_EXCLUDE, RULE_EXCLUDE, "merge f"},
        // An option's pattern is taken whole.
        {"- *.o", RULES_PATTERN, RULE_INCLUDE, RULE_INCLUDE, "- *.o"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        parsed_rule rule;
        const char *why = nullptr;
        int rc = parse_rule(r.line, r.syntax, r.file_kind, &rule, &why);
        if (r.kind < 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(why, r.text);
        } else {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(rule.kind, r.kind);
            EXPECT_STREQ(rule.text, r.text);
        }
    }
}

// The first rule that matches decides; no match keeps; "!" drops what came
// before it; a directory rule defers to the kind when it is not known.
TEST(filter_rules, order_decides)
{
    struct row {
        std::vector<std::string> rules;
        std::string path;
        int answers[3];  // kind unknown, not a directory, a directory
    } rows[] = {
        {{"- *.o"}, "a/x.o", {L, L, L}},
        {{"- *.o"}, "a/x.c", {K, K, K}},
        {{"+ keep.o", "- *.o"}, "a/keep.o", {K, K, K}},
        {{"- *.o", "+ keep.o"}, "a/keep.o", {L, L, L}},
        {{"+ */", "+ *.jpg", "- *"}, "a/p.jpg", {B, K, K}},
        {{"+ */", "+ *.jpg", "- *"}, "a/q.txt", {B, L, K}},
        {{"- /etc/ssl/private", "+ /etc/***", "- *"}, "etc/ssl/private", {L, L, L}},
        {{"- /etc/ssl/private", "+ /etc/***", "- *"}, "etc", {B, L, K}},
        {{"- /etc/ssl/private", "+ /etc/***", "- *"}, "etc/ssl/x", {K, K, K}},
        {{"- /etc/ssl/private", "+ /etc/***", "- *"}, "usr", {L, L, L}},
        {{"- build/"}, "build", {B, K, L}},
        {{"- *.o", "!", "- *.c"}, "x.o", {K, K, K}},
        {{"- *.o", "!", "- *.c"}, "x.c", {L, L, L}},
        {{"+ x/", "- x"}, "x", {B, L, K}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.path + " by " + r.rules[0] + (r.rules.size() > 1 ? ", " + r.rules[1] : ""));
        make_list(r.rules);
        for (int d = -1; d <= 1; d++)
            EXPECT_EQ(verdict(nullptr, r.path, d), r.answers[d + 1]) << "is_dir " << d;
    }
    free_rules();
}

// Excludes alone go to the exclude list and are listed as patterns; with an
// include or a dir-merge the rules are listed as given, in order.
TEST(filter_rules, listing)
{
    struct row {
        std::vector<std::string> rules;
        std::string listing;
    } rows[] = {
        {{"- *.o", "exclude tmp/"}, "\nExcluded by pattern:\n *.o\n tmp/\nExcluded by pattern end\n"},
        {{"- *.o", "+ keep.o", ": .f", "!", "+ a", "dir-merge .g"},
         "\nFilter rules:\n + a\n dir-merge .g\nFilter rules end\n"},
        {{"- x", "!"}, ""},
    };
    for (const row &r : rows) {
        make_list(r.rules);
        char *text = nullptr;
        size_t size = 0;
        FILE *out = open_memstream(&text, &size);
        print_rules(out);
        fclose(out);
        EXPECT_EQ(std::string(text, size), r.listing);
        free(text);
    }
    free_rules();
    EXPECT_EQ(filter_count, 0);
}

// A directory's file comes in at its dir-merge rule's place, ahead of the
// files of the directories above it; "!" in a file ends the inheritance; a
// "/" pattern is anchored at the file's directory.
TEST(filter_rules, per_directory_files)
{
    make_list({"- *.tmp", ": .f", "- *.o"});
    rule_chain *top = new_chain(nullptr);
    rule_chain *mid = new_chain(top);
    rule_chain *low = new_chain(mid);
    auto add = [](rule_chain *c, const char *line, const char *dir) {
        parsed_rule rule;
        const char *why = nullptr;
        ASSERT_EQ(parse_rule(line, RULES_FULL, RULE_EXCLUDE, &rule, &why), 0);
        ASSERT_EQ(add_chain_rule(c, 0, &rule, dir, &why), 0) << why;
    };
    add(top, "+ *.tmp", "");   // comes after "- *.tmp": never decides
    add(top, "+ keep.o", "");
    add(top, "- /top", "");
    add(mid, "- keep.o", "a");
    add(mid, "- /x", "a");
    add(mid, "+ /b*/y", "a");
    add(low, "- *.c", "a/b*");
    add(low, "- /w", "a/b*");
    struct row {
        const rule_chain *chain;
        std::string path;
        int answer;
    } rows[] = {
        {top, "n.tmp", L},
        {top, "keep.o", K},
        {top, "other.o", L},
        {top, "top", L},
        {mid, "a/top", K},       // anchored at the root's file, not here
        {mid, "a/keep.o", L},    // the deeper file first
        {mid, "a/x", L},
        {mid, "a/b/x", K},       // anchored at a
        {low, "a/b*/keep.o", L},
        {low, "a/b*/x.c", L},
        {low, "a/b*/y", K},
        {low, "a/b*/z.o", L},
        {low, "a/b*/w", L},
        {nullptr, "a/keep.o", L},
    };
    for (const row &r : rows)
        EXPECT_EQ(verdict(r.chain, r.path, 0), r.answer) << r.path;
    // The wild "b*" of the directory's own name matches only itself.
    EXPECT_EQ(verdict(low, "a/bc/w", 0), K);
    rule_chain *cut = new_chain(mid);
    add(cut, "- z", "a/c");
    add(cut, "!", "a/c");
    add(cut, "+ q", "a/c");
    EXPECT_EQ(verdict(cut, "a/c/z", 0), K);
    EXPECT_EQ(verdict(cut, "a/c/keep.o", 0), L);  // by "- *.o" of the list, not mid's file
    // A merge rule is not taken in a per-directory file; a bad pattern is
    // refused with its reason.
    parsed_rule rule;
    const char *why = nullptr;
    ASSERT_EQ(parse_rule(": .g", RULES_FULL, RULE_EXCLUDE, &rule, &why), 0);
    EXPECT_EQ(add_chain_rule(cut, 0, &rule, "", &why), -1);
    EXPECT_STREQ(why, "a per-directory file holds no merge rules");
    ASSERT_EQ(parse_rule("- a[", RULES_FULL, RULE_EXCLUDE, &rule, &why), 0);
    EXPECT_EQ(add_chain_rule(cut, 0, &rule, "", &why), -1);
    EXPECT_STREQ(why, "it has an unclosed \"[\"");
    for (rule_chain *c : {cut, low, mid, top})
        free_chain(c);
    free_rules();
}

TEST(filter_rules, refused_list_rules)
{
    free_rules();
    struct row {
        const char *line;
        const char *why;
    } rows[] = {
        {": a/b", "a per-directory file is a name without \"/\""},
        {": ..", "a per-directory file cannot be \".\" or \"..\""},
        {"- a[", "it has an unclosed \"[\""},
        {"+ /", "it names no entry"},
    };
    for (const row &r : rows) {
        parsed_rule rule;
        const char *why = nullptr;
        ASSERT_EQ(parse_rule(r.line, RULES_FULL, RULE_EXCLUDE, &rule, &why), 0);
        EXPECT_EQ(add_rule(&rule, &why), -1) << r.line;
        EXPECT_STREQ(why, r.why);
    }
    EXPECT_EQ(filter_count, 0);
}
