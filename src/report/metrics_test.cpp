// metrics_test.cpp - the metrics file: label values escaped as the text
// format requires, the last success time kept by a failed run, and a pair
// the run stopped in without an rc.
#include <gtest/gtest.h>

#include "report.h"

namespace {

TEST(metric_label_value, backslash_quote_and_newline_escaped)
{
    // Every backslash must be doubled before or apart from the other escapes, or those added for
    // quotes and newlines would double too. The last case has all three characters in a row, three
    // bytes that become six. Tabs and bytes above 0x7f pass through unchanged.
    struct {
        std::string value, escaped;
    } cases[] = {
        {"/srv/data", "/srv/data"},
        {"a\\b", "a\\\\b"},
        {"say \"x\"", "say \\\"x\\\""},
        {"a\nb", "a\\nb"},
        {"tab\there\xc3\xa9", "tab\there\xc3\xa9"},
        {"\\\"\n", "\\\\\\\"\\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(metric_label_value(c.value), c.escaped) << c.value;
}

static run_report one_pair_run(int exit_status, int ended)
{
    run_report r;
    r.started_ms = 1000000000000LL;
    r.ended_ms = r.started_ms + 2500;
    r.exit_status = exit_status;
    r.ended_by = "completed";
    r.pairs = {{"/s", "/t", ended, -1, 2042, {10, 1, 4, 3, 2, 0, 5, 6, 0, 0, 4096, 1}}};
    r.counts = r.pairs[0].counts;
    return r;
}

// The sample lines alone, without HELP and TYPE.
static std::string samples(const std::string &text)
{
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        // Looks at position 0 only, so a "#" further along, say in a label value, does not drop a
        // sample.
        if (line.rfind("#", 0) != 0)
            out += line + "\n";
        at = end + 1;
    }
    return out;
}

TEST(metrics_text, success_time_from_this_run_or_kept)
{
    struct {
        const char *name;
        int exit_status;
        const char *previous;
        const char *success_line;
    } cases[] = {
        {"rc 1 is a success", 1, "5.000", "tolvern_last_success_timestamp_seconds 1000000002.500\n"},
        {"a failure keeps the old time", 2, "5.000", "tolvern_last_success_timestamp_seconds 5.000\n"},
        {"a failure and no old time", 16, nullptr, ""},
    };
    for (const auto &c : cases) {
        std::string want = "tolvern_last_run_timestamp_seconds 1000000002.500\n"
                           "tolvern_last_run_duration_seconds 2.500\n"
                           "tolvern_last_run_exit_status " +
                           std::to_string(c.exit_status) + "\n" + c.success_line +
                           "tolvern_last_run_deleted 6\n"
                           "tolvern_last_run_moved_to_backup 4\n"
                           "tolvern_last_run_linked 5\n"
                           "tolvern_pair_rc{source=\"/s\",target=\"/t\"} -1\n"
                           "tolvern_pair_compared{source=\"/s\",target=\"/t\"} 10\n"
                           "tolvern_pair_created{source=\"/s\",target=\"/t\"} 3\n"
                           "tolvern_pair_replaced{source=\"/s\",target=\"/t\"} 2\n"
                           "tolvern_pair_removed{source=\"/s\",target=\"/t\"} 1\n"
                           "tolvern_pair_deleted{source=\"/s\",target=\"/t\"} 6\n"
                           "tolvern_pair_moved_to_backup{source=\"/s\",target=\"/t\"} 4\n"
                           "tolvern_pair_linked{source=\"/s\",target=\"/t\"} 5\n"
                           "tolvern_pair_written_bytes{source=\"/s\",target=\"/t\"} 4096\n"
                           "tolvern_pair_duration_seconds{source=\"/s\",target=\"/t\"} 2.042\n";
        EXPECT_EQ(samples(metrics_text(one_pair_run(c.exit_status, 1), c.previous)), want) << c.name;
    }
    // Every metric has its HELP and TYPE, a stopped pair no rc sample.
    std::string text = metrics_text(one_pair_run(143, 0), nullptr);
    EXPECT_NE(text.find("# HELP tolvern_pair_rc "), std::string::npos);
    EXPECT_NE(text.find("# TYPE tolvern_pair_rc gauge\n# HELP tolvern_pair_compared"), std::string::npos);
}

// Only a plain number is taken over from the old file, from its last
// sample line; anything else a hand or a program put there is dropped.
TEST(previous_success, plain_number_of_the_last_sample)
{
    const std::string name = "tolvern_last_success_timestamp_seconds ";
    struct {
        std::string old, value;
    } cases[] = {
        {name + "1700000000.250\n", "1700000000.250"},
        {name + "17\n", "17"},
        {name + "1700000000.250", "1700000000.250"},  // the last line without its line feed
        {name + "1700000000.250  \n", "1700000000.250"},
        {name + "1\n" + name + "2\n", "2"},
        {"# HELP " + name + "3\n" + name + "4\n", "4"},
        {"x" + name + "5\n", ""},
        {name + "\n", ""},
        {name + "1e9\n", ""},
        {name + "-5\n", ""},
        {name + "+Inf\n", ""},
        {name + "NaN\n", ""},
        {name + "5.\n", ""},
        {name + ".5\n", ""},
        {name + "1.2.3\n", ""},
        {name + "5 1700000000000\n", ""},
        {name + "5\n}\"\n", "5"},
        {name + "5\r\n", ""},
        {"", ""},
        {std::string("\0\0\0", 3), ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(previous_success(c.old), c.value) << c.old;
}

}  // namespace
