// completion_test.cpp - the bash completion, run by bash as bash-completion
// runs it: every option the program has, the word none or a file after -e,
// a file after --exclude-from, nothing after -t, -j, -m, --exclude,
// --shard-depth, --watch-delay or --watch-full, top or auto after --shard,
// directories for the operands and for the values of --backup-dir and
// --link-dest.
#include "harness.h"

#include <sys/stat.h>

#include <algorithm>

#include "options.h"

using completion = tree_test;

static std::string quoted_word(const std::string &word)
{
    return "'" + word + "'";  // the words below hold no quote
}

TEST_F(completion, options_values_and_operands)
{
    if (shell("command -v bash >/dev/null 2>&1").status != 0)
        GTEST_SKIP() << "bash is not installed";
    // COMP_WORDS and COMP_CWORD as bash sets them for the word under the cursor.
    write_file(root + "/complete.sh",
               "source \"$1\"; shift\n"
               "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1))\n"
               "_tolvern\n"
               "for w in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$w\"; done | LC_ALL=C sort\n");
    ASSERT_EQ(mkdir((root + "/here").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/here/d1").c_str(), 0755), 0);
    write_file(root + "/here/f1", "");

    // Made from the program's own table, so that a new option must be added.
    std::vector<std::string> options;
    for (int i = 0; long_option_word(i); i++)
        options.push_back(long_option_word(i));
    for (const char *p = option_string(); *p; p++)
        if (*p != ':')
            options.push_back(std::string("-") + *p);
    std::sort(options.begin(), options.end());
    std::string every;
    for (const std::string &o : options)
        every += o + "\n";

    struct row {
        std::vector<std::string> words;  // the last one is under the cursor
        std::string out;
    } rows[] = {
        {{"tolvern", "-"}, every},
        {{"tolvern", "--"}, "--backup-dir=\n--delete-excluded\n--exclude-from=\n--exclude=\n--filter=\n--help\n"
                            "--include-from=\n--include=\n--inplace\n--link-dest=\n--max-delete=\n--metrics=\n"
                            "--prune-empty-dirs\n--shard-depth=\n--shard=\n--summary=\n--version\n--watch\n--watch-delay=\n--watch-full=\n"},
        {{"tolvern", "--include-from", "=", "f"}, "f1\n"},
        {{"tolvern", "--filter", ""}, ""},
        {{"tolvern", "--include", "=", ""}, ""},
        {{"tolvern", "--shard", "=", ""}, "auto\ntop\n"},
        {{"tolvern", "--shard=t"}, "--shard=top\n"},
        {{"tolvern", "--shard", "a"}, "auto\n"},
        {{"tolvern", "--shard-depth", "=", ""}, ""},
        {{"tolvern", "--watch-delay", "=", ""}, ""},
        {{"tolvern", "--watch-full", ""}, ""},
        {{"tolvern", "--exclude", ""}, ""},
        {{"tolvern", "--exclude-from", ""}, "d1\nf1\n"},
        {{"tolvern", "--exclude-from", "=", "f"}, "f1\n"},
        {{"tolvern", "--exclude", "=", ""}, ""},
        {{"tolvern", "--summary", "=", "f"}, "f1\n"},
        {{"tolvern", "--metrics=f"}, "--metrics=f1\n"},
        {{"tolvern", "--metrics", ""}, "d1\nf1\n"},
        // A directory for the value, split off at the "=" as bash does, or
        // in the same word, or after a blank.
        {{"tolvern", "--backup-dir", "=", ""}, "d1\n"},
        {{"tolvern", "--link-dest=d"}, "--link-dest=d1\n"},
        {{"tolvern", "--link-dest", ""}, "d1\n"},
        {{"tolvern", "-e", ""}, "d1\nf1\nnone\n"},
        {{"tolvern", "-qe", "n"}, "none\n"},
        {{"tolvern", "-t", ""}, ""},
        {{"tolvern", "-j", ""}, ""},
        {{"tolvern", "--max-delete", ""}, ""},
        {{"tolvern", "--max-delete", "=", ""}, ""},
        {{"tolvern", "-qm", ""}, ""},
        {{"tolvern", "-e", "none", ""}, "d1\n"},
        {{"tolvern", "-e", "none", "d1", "-s"}, "-s\n"},
    };
    for (const row &r : rows) {
        std::string command = "cd '" + root + "/here' && bash ../complete.sh '" +
                              TOLVERN_SOURCE_DIR "/completion/tolvern.bash'";
        for (const std::string &w : r.words)
            command += " " + quoted_word(w);
        SCOPED_TRACE(command);
        shell_result got = shell(command);
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.out, r.out);
    }
}
