// man_page_test.cpp - the manual page renders without warnings and documents
// every option letter and every action label the program has.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "actions.h"

static const std::string page = TOLVERN_SOURCE_DIR "/doc/tolvern.1";

struct shell_result {
    std::string out;
    int status;
};

static shell_result shell(const std::string &command)
{
    shell_result r{"", -1};
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return r;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        r.out.append(buffer, n);
    int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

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
// first line (the indent of its tags, not of the text under them), with -X
// and a blank or the line's end.
static bool has_entry(const std::string &text, char letter)
{
    size_t tag_indent = text.find_first_not_of(" \t");
    size_t line = 0;
    while (line < text.size()) {
        size_t end = text.find('\n', line);
        if (end == std::string::npos)
            end = text.size();
        size_t word = line + tag_indent;
        if (word + 2 <= end && text.compare(line, tag_indent, text, 0, tag_indent) == 0 &&
            text[word] == '-' && text[word + 1] == letter &&
            (word + 2 == end || text[word + 2] == ' ' || text[word + 2] == '\t'))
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
    for (const char *p = "hvqit:soaldVe:"; *p; p++) {
        if (*p != ':') {
            EXPECT_TRUE(has_entry(options, *p)) << "no OPTIONS entry for -" << *p;
        }
    }

    std::string output = section(text, "OUTPUT");
    for (const char *label : action_labels)
        EXPECT_NE(output.find(label), std::string::npos) << "OUTPUT lacks " << label;
}
