// options_test.cpp - option values and their combinations.
#include "options.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

// The words outlive the call, since the scanner's results point into them.
static std::vector<std::string> words;

// Parses args as a command line behind a program name. The strings that cl points to live in the
// static words, which the next call replaces, so a test must check one result before it parses
// again.
static int parse(std::vector<std::string> args, run_settings *s, command_line *cl)
{
    words = args;
    // The scanner starts at argv[1], so a name has to fill index 0. Positions such as
    // first_operand count it.
    words.insert(words.begin(), "tolvern");
    // The pointers are taken only once words has its final size, since inserting a string could
    // move the others. This array itself may end with the call: the results keep pointers to the
    // strings, not to argv.
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    // argv ends with a null pointer by convention. The count passed on is that of words, which
    // leaves it out.
    argv.push_back(nullptr);
    opterr = 0;  // the scanner's complaints belong to the end-to-end tests
    return parse_options((int)words.size(), argv.data(), s, cl);
}

TEST(parse_count, digits_only_saturating)
{
    // An empty text is 0 because the digit loop never runs. LLONG_MAX itself is reached exactly:
    // before its last digit the value is 922337203685477580, and (LLONG_MAX - 7) / 10 is the same
    // number, so 7 still fits, while a final 8 lowers that bound by one and saturates. A bad
    // character after saturation still gives -1.
    struct row {
        const char *text;
        long long value;
    } rows[] = {
        {"0", 0}, {"", 0}, {"10", 10}, {"0123", 123}, {"12a", -1}, {"-5", -1}, {" 5", -1},
        {"+5", -1}, {"9223372036854775807", LLONG_MAX}, {"9223372036854775808", LLONG_MAX},
        {"99999999999999999999999", LLONG_MAX}, {"99999999999999999999x", -1},
    };
    for (const row &r : rows)
        EXPECT_EQ(parse_count(r.text), r.value) << r.text;
}

// --max-delete: entries, or hundredths of a percent up to 100%.
TEST(parse_max_delete, entries_or_percent)
{
    // Refused rows give only rc, as the limit is compared on success alone. "2.5%" is 2 * 100 plus
    // one decimal scaled to 50, so 250, while "33.33%" takes its two decimals as they are. "1.5"
    // fails because a point is split off only with a final "%", and ".5%" because its whole part
    // is empty.
    struct row {
        const char *text;
        int rc, percent = 0;
        long long value = 0;
    } rows[] = {
        {"0", 0, 0, 0}, {"1000", 0, 0, 1000}, {"007", 0, 0, 7},
        {"99999999999999999999", 0, 0, LLONG_MAX},
        {"0%", 0, 1, 0}, {"5%", 0, 1, 500}, {"100%", 0, 1, 10000}, {"2.5%", 0, 1, 250},
        {"33.33%", 0, 1, 3333}, {"0.01%", 0, 1, 1}, {"100.0%", 0, 1, 10000}, {"100.00%", 0, 1, 10000},
        {"", -1}, {"%", -1}, {"-1", -1}, {"+5", -1}, {" 5", -1}, {"5 ", -1}, {"1.5", -1},
        {"5%%", -1}, {"%5", -1}, {"101%", -1}, {"100.01%", -1}, {"1000%", -1}, {"2.%", -1},
        {".5%", -1}, {"2.555%", -1}, {"2.5.5%", -1}, {"1e3", -1}, {"0x10", -1},
        {"99999999999999999999999999999999%", -1},
    };
    for (const row &r : rows) {
        // Starts at values no accepted text yields, so a success that left either field unwritten
        // would show.
        max_delete_limit limit{-1, -1};
        EXPECT_EQ(parse_max_delete(r.text, &limit), r.rc) << r.text;
        if (r.rc == 0) {
            EXPECT_EQ(limit.percent, r.percent) << r.text;
            EXPECT_EQ(limit.value, r.value) << r.text;
        }
    }
}

TEST(parse_options, values_and_combinations)
{
    // The last three members default to 0, so that only the rows about -x, -X and -H name them.
    // execute and print are 1 unless -i or -q clears them. Both orders of -s and -t expect -1,
    // because -t stores its count only while compare_bytes is not negative.
    struct row {
        std::vector<std::string> args;
        long long compare_bytes;
        int execute, verbose, no_owner, keep_access, access_mask, no_time, print;
        int one_file_system = 0, xattrs = 0, hard_links = 0;
    } rows[] = {
        {{"-e", "none", "a", "b"}, 0, 1, 0, 0, 0, 07777, 0, 1},
        {{"-s", "-t", "100"}, -1, 1, 0, 0, 0, 07777, 0, 1},
        {{"-t", "100", "-s"}, -1, 1, 0, 0, 0, 07777, 0, 1},
        {{"-t100"}, 100, 1, 0, 0, 0, 07777, 0, 1},
        {{"-t", ""}, 0, 1, 0, 0, 0, 07777, 0, 1},
        {{"-t", "5", "-t", "7"}, 7, 1, 0, 0, 0, 07777, 0, 1},
        {{"-ivqoald"}, 0, 0, 1, 1, 1, 0777, 1, 0},
        {{"a", "-q", "b", "-i"}, 0, 0, 0, 0, 0, 07777, 0, 0},
        {{"-x"}, 0, 1, 0, 0, 0, 07777, 0, 1, 1},
        {{"-X"}, 0, 1, 0, 0, 0, 07777, 0, 1, 0, 1},
        {{"-HXx"}, 0, 1, 0, 0, 0, 07777, 0, 1, 1, 1, 1},
    };
    for (const row &r : rows) {
        // Left uninitialized on purpose of the check: parse_options must set each field compared
        // below, even those no option in the row touches.
        run_settings s;
        command_line cl;
        ASSERT_EQ(parse(r.args, &s, &cl), OPTIONS_OK) << r.args[0];
        EXPECT_EQ(s.compare_bytes, r.compare_bytes) << r.args[0];
        EXPECT_EQ(s.execute, r.execute);
        EXPECT_EQ(s.verbose, r.verbose);
        EXPECT_EQ(s.no_owner, r.no_owner);
        EXPECT_EQ(s.keep_access, r.keep_access);
        EXPECT_EQ(s.access_mask, r.access_mask);
        EXPECT_EQ(s.no_time, r.no_time);
        EXPECT_EQ(cl.print, r.print);
        EXPECT_EQ(s.one_file_system, r.one_file_system);
        EXPECT_EQ(s.xattrs, r.xattrs);
        EXPECT_EQ(s.hard_links, r.hard_links);
    }
}

TEST(parse_options, operands_and_exception_file)
{
    run_settings s;
    command_line cl;
    // The program name and the three words of the two -e options fill indexes 0 to 3, so src and
    // dst end up at 4 and 5.
    ASSERT_EQ(parse({"src", "-e", "first", "-eother", "dst"}, &s, &cl), OPTIONS_OK);
    EXPECT_STREQ(cl.exception_file, "other");  // the last -e wins
    EXPECT_EQ(cl.first_operand, 4);            // operands permuted to the end
    // The second parse reuses cl, so the null exception file below shows that nothing is carried
    // over from the first.
    ASSERT_EQ(parse({"-V"}, &s, &cl), OPTIONS_OK);
    EXPECT_EQ(cl.want_version, 1);
    EXPECT_EQ(cl.exception_file, nullptr);
}

TEST(parse_options, help_cases)
{
    // A null bad_value means that it is not compared. An empty -j value counts as 0 and so falls
    // below the minimum of 1, and a bad -t value is refused even when -s would have made it
    // irrelevant. -V only sets a flag and scanning goes on, whereas --version returns at once.
    struct row {
        std::vector<std::string> args;
        int result;
        const char *bad_value;
    } rows[] = {
        {{"-h"}, OPTIONS_HELP, nullptr},
        {{"-y"}, OPTIONS_HELP, nullptr},
        {{"-e"}, OPTIONS_HELP, nullptr},
        {{"-t"}, OPTIONS_HELP, nullptr},
        {{"--frobnicate"}, OPTIONS_HELP, nullptr},
        {{"--help=x"}, OPTIONS_HELP, nullptr},
        {{"-t", "1k"}, OPTIONS_BAD_COUNT, "1k"},
        {{"-s", "-t", "x"}, OPTIONS_BAD_COUNT, "x"},
        {{"-j", "0"}, OPTIONS_BAD_WORKERS, "0"},
        {{"-j", ""}, OPTIONS_BAD_WORKERS, ""},
        {{"-j", "2x"}, OPTIONS_BAD_WORKERS, "2x"},
        {{"-j", "257"}, OPTIONS_BAD_WORKERS, "257"},
        {{"-j"}, OPTIONS_HELP, nullptr},
        {{"-m", ""}, OPTIONS_BAD_MARKER, ""},
        {{"-m", "a/b"}, OPTIONS_BAD_MARKER, "a/b"},
        {{"-m", "/srv/.mark"}, OPTIONS_BAD_MARKER, "/srv/.mark"},
        {{"-m", "."}, OPTIONS_BAD_MARKER, "."},
        {{"-m", ".."}, OPTIONS_BAD_MARKER, ".."},
        {{"-m"}, OPTIONS_HELP, nullptr},
        {{"--help"}, OPTIONS_LONG_HELP, nullptr},
        {{"-e", "none", "a", "--help", "-y"}, OPTIONS_LONG_HELP, nullptr},  // ends the scan
        {{"--he"}, OPTIONS_LONG_HELP, nullptr},  // long options may be cut short
        {{"--version"}, OPTIONS_LONG_VERSION, nullptr},
        {{"-V", "--version", "a", "b"}, OPTIONS_LONG_VERSION, nullptr},
    };
    for (const row &r : rows) {
        run_settings s;
        command_line cl;
        EXPECT_EQ(parse(r.args, &s, &cl), r.result) << r.args[0];
        if (r.bad_value) {
            EXPECT_STREQ(cl.bad_value, r.bad_value);
        }
    }
}

// -j: a whole number of threads; the default (0) is chosen by the driver.
TEST(options, workers)
{
    // 256 is WORKERS_MAX, the highest value accepted. In "-qj" the flag and the option share a
    // word, and the value is the next one.
    struct row {
        std::vector<std::string> args;
        int jobs;
    } rows[] = {
        {{"-e", "none"}, 0},
        {{"-j", "1"}, 1},
        {{"-j8"}, 8},
        {{"-j", "3", "-j", "256"}, 256},
        {{"-qj", "4"}, 4},
    };
    for (const row &r : rows) {
        run_settings s;
        command_line cl;
        ASSERT_EQ(parse(r.args, &s, &cl), OPTIONS_OK) << r.args[0];
        EXPECT_EQ(cl.jobs, r.jobs) << r.args[0];
    }
}

// -m: one name, kept as given; none without -m.
TEST(parse_options, marker)
{
    run_settings s;
    command_line cl;
    ASSERT_EQ(parse({"-e", "none"}, &s, &cl), OPTIONS_OK);
    EXPECT_EQ(cl.marker, nullptr);
    // The last -m wins, here bundled behind -q with the rest of the word as its name.
    ASSERT_EQ(parse({"-m", "x", "-qm.tolvern-source"}, &s, &cl), OPTIONS_OK);
    EXPECT_STREQ(cl.marker, ".tolvern-source");
}

// The exclude options in command-line order, in both forms of a long
// option's value; operands between them stay operands.
TEST(options, excludes_in_order)
{
    run_settings s;
    command_line cl;
    // "--x" is taken as a pattern, since an option that requires a value takes the next word
    // whatever it looks like. The options use seven words after the program name, so the operands
    // start at 8.
    ASSERT_EQ(parse({"--exclude=*.o", "a", "--exclude-from", "list", "--exclude", "--x",
                     "--exclude=", "b", "--exclude-from=-"},
                    &s, &cl),
              OPTIONS_OK);
    struct want {
        int from_file;
        const char *value;
    } wanted[] = {{0, "*.o"}, {1, "list"}, {0, "--x"}, {0, ""}, {1, "-"}};
    // Must stop the test on a mismatch, because the loop indexes five entries.
    ASSERT_EQ(cl.exclude_count, 5);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(cl.excludes[i].from_file, wanted[i].from_file) << i;
        EXPECT_STREQ(cl.excludes[i].value, wanted[i].value) << i;
    }
    EXPECT_EQ(cl.first_operand, 8);
    // The list's storage is kept between parses, but the count restarts at 0, so old rules do not
    // return.
    ASSERT_EQ(parse({"-e", "none"}, &s, &cl), OPTIONS_OK);
    EXPECT_EQ(cl.exclude_count, 0);
    EXPECT_EQ(parse({"--exclude"}, &s, &cl), OPTIONS_HELP);  // no value
    EXPECT_EQ(parse({"--exclude-f=x"}, &s, &cl), OPTIONS_OK);  // cut short
    EXPECT_EQ(cl.excludes[0].from_file, 1);
}

// Every rule option goes into the one list, in command-line order; -F is
// its dir-merge rule.
TEST(options, rule_options_in_order)
{
    run_settings s;
    command_line cl;
    // "-qF" sets the quiet flag and adds a rule from one word. The rule's text is a constant, so
    // its from_file is 0 although it names a file.
    ASSERT_EQ(parse({"--include=*/", "--filter", "- x", "-qF", "--include-from=inc", "--exclude=*",
                     "--delete-excluded", "--prune-empty-dirs"},
                    &s, &cl),
              OPTIONS_OK);
    struct want {
        int kind, from_file;
        const char *value;
    } wanted[] = {{OPTION_INCLUDE, 0, "*/"}, {OPTION_FILTER, 0, "- x"},
                  {OPTION_FILTER, 0, "dir-merge .tolvern-filter"}, {OPTION_INCLUDE, 1, "inc"},
                  {OPTION_EXCLUDE, 0, "*"}};
    ASSERT_EQ(cl.exclude_count, 5);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(cl.excludes[i].kind, wanted[i].kind) << i;
        EXPECT_EQ(cl.excludes[i].from_file, wanted[i].from_file) << i;
        EXPECT_STREQ(cl.excludes[i].value, wanted[i].value) << i;
    }
    EXPECT_EQ(s.delete_excluded, 1);
    EXPECT_EQ(s.prune_empty_dirs, 1);
    EXPECT_EQ(cl.print, 0);
    // Both flags are 0 or 1, so a sum of 0 means that the new parse reset each of them.
    ASSERT_EQ(parse({"-e", "none"}, &s, &cl), OPTIONS_OK);
    EXPECT_EQ(s.delete_excluded + s.prune_empty_dirs, 0);
}

// Both are made from one table; a new option shows in both.
TEST(option_table, option_string_and_synopsis)
{
    // A colon follows each letter that takes a value. The synopsis lists all flags first and then
    // the valued options, each group in table order, so a new table row means editing both
    // expected texts.
    EXPECT_STREQ(option_string(), "hVvqisoaldHXxPFt:j:m:e:");
    EXPECT_STREQ(option_synopsis(), "-hVvqisoaldHXxPF -t count -j workers -m marker -e exceptfile");
}
