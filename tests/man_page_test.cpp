// man_page_test.cpp - the manual page renders without warnings and documents
// every option letter and every action label the program has.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "actions.h"
#include "shell.h"
#include "options.h"

static const std::string page = TOLVERN_SOURCE_DIR "/doc/tolvern.1";

static bool have(const char *program)
{
    return shell(std::string("command -v ") + program + " >/dev/null 2>&1").status == 0;
}

// The renderer's command for the page, with its output as plain ASCII (no
// bold or underline overstrikes) or, with warnings_only, its warnings alone.
static std::string render_command(bool warnings_only)
{
    if (have("groff")) {
        if (warnings_only)
            return "groff -man -Tutf8 -ww -z '" + page + "' 2>&1";
        return "groff -man -Tascii -P-cbou '" + page + "' 2>/dev/null";
    }
    if (have("man")) {
        if (warnings_only)
            return "MANROFFOPT=-ww man -l '" + page + "' 2>&1 >/dev/null";
        return "LC_ALL=C MANWIDTH=80 man -l '" + page + "' 2>/dev/null";
    }
    return "";
}

// Drops the "X\bX" and "_\bX" overstrikes that some renderers still emit.
static std::string plain(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\b') {
            if (!out.empty())
                out.pop_back();
        } else {
            out += c;
        }
    }
    return out;
}

// The lines of one top-level section: from its heading up to the next line
// that starts in the first column.
static std::string section(const std::string &text, const std::string &heading)
{
    size_t start = text.find("\n" + heading + "\n");
    if (start == std::string::npos)
        return "";
    start += heading.size() + 2;
    size_t end = start;
    while (end < text.size()) {
        size_t next = text.find('\n', end);
        if (next == std::string::npos)
            return text.substr(start);
        end = next + 1;
        if (end < text.size() && text[end] != ' ' && text[end] != '\n')
            break;
    }
    return text.substr(start, end - start);
}

// An option's entry is a line that starts, at the indent of the section's
// first line (the indent of its tags, not of the text under them), with the
// option (-X or --word) and a blank or the line's end.
static bool has_entry(const std::string &text, const std::string &option)
{
    size_t tag_indent = text.find_first_not_of(" \t");
    size_t line = 0;
    while (line < text.size()) {
        size_t end = text.find('\n', line);
        if (end == std::string::npos)
            end = text.size();
        size_t word = line + tag_indent;
        size_t after = word + option.size();
        if (after <= end && text.compare(line, tag_indent, text, 0, tag_indent) == 0 &&
            text.compare(word, option.size(), option) == 0 &&
            (after == end || text[after] == ' ' || text[after] == '\t'))
            return true;
        line = end + 1;
    }
    return false;
}

TEST(man_page, renders_without_warnings)
{
    std::string command = render_command(true);
    if (command.empty())
        GTEST_SKIP() << "neither groff nor man is installed";
    shell_result r = shell(command);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

TEST(man_page, documents_every_option_and_action_label)
{
    std::string command = render_command(false);
    if (command.empty())
        GTEST_SKIP() << "neither groff nor man is installed";
    shell_result r = shell(command);
    ASSERT_EQ(r.status, 0);
    std::string text = plain(r.out);

    std::string options = section(text, "OPTIONS");
    ASSERT_NE(options, "") << text;
    for (const char *p = option_string(); *p; p++) {
        if (*p != ':') {
            EXPECT_TRUE(has_entry(options, std::string("-") + *p)) << "no OPTIONS entry for -" << *p;
        }
    }
    for (int i = 0; long_option_word(i); i++) {
        std::string word = long_option_word(i);
        if (word == "--exclude=" || word == "--include=")
            word += "pattern";
        else if (word == "--filter=")
            word += "rule";
        else if (word == "--exclude-from=" || word == "--include-from=" || word == "--summary=" ||
                 word == "--metrics=")
            word += "file";
        else if (word == "--max-delete=")
            word += "N";
        else if (word == "--shard=")
            word += "part";
        else if (word == "--shard-depth=")
            word += "depth";
        else if (word == "--watch-delay=")
            word += "ms";
        else if (word == "--watch-full=")
            word += "seconds";
        else if (word.back() == '=')
            word += "DIR";
        EXPECT_TRUE(has_entry(options, word)) << "no OPTIONS entry for " << word;
    }

    std::string output = section(text, "OUTPUT");
    for (const char *label : action_labels)
        EXPECT_NE(output.find(label), std::string::npos) << "OUTPUT lacks " << label;
}

static std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The version is said once, in CMakeLists.txt: the page and the package's
// changelog must name that one.
TEST(man_page, names_the_version_of_the_build)
{
    std::string text = file_text(page);
    const std::string version = TOLVERN_VERSION;
    EXPECT_NE(text.find(".TH TOLVERN 1 2004-11-12 \"tolvern " + version + "\""), std::string::npos);
    EXPECT_NE(text.find("$Id: tolvern " + version + " 2004/11/12"), std::string::npos);
    std::string changelog = file_text(TOLVERN_SOURCE_DIR "/packaging/changelog");
    EXPECT_EQ(changelog.rfind("tolvern (" + version + ")", 0), 0u) << changelog.substr(0, 40);
}
