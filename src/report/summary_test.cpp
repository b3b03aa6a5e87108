// summary_test.cpp - the JSON of a run and its pairs, the times in it, and
// paths made valid UTF-8 with the log's escapes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "report.h"

namespace {

// Checks the text that a run's summary is made of: paths forced into valid UTF-8, the JSON
// document with its totals and pairs, and the timestamps. The JSON test builds a run_report by
// hand, parses what summary_json returns and compares key order and values, so it needs no actual
// run.
TEST(utf8_path, invalid_bytes_escaped_valid_ones_kept)
{
    struct {
        // The escape is a backslash, a hash and three octal digits for each bad byte, so 0xe9
        // becomes 351; a broken sequence is escaped byte by byte.
        const char *name, *path, *shown;
    } cases[] = {
        {"ASCII", "/srv/a b", "/srv/a b"},
        {"two, three and four bytes kept", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"a stray continuation byte", "a\x80z", "a\\#200z"},
        {"Latin-1", "caf\xe9", "caf\\#351"},
        {"a sequence cut short", "\xe2\x82", "\\#342\\#202"},
        {"overlong slash", "\xc0\xaf", "\\#300\\#257"},
        {"a surrogate", "\xed\xa0\x80", "\\#355\\#240\\#200"},
        {"past Unicode", "\xf4\x90\x80\x80", "\\#364\\#220\\#200\\#200"},
        {"control bytes as the log shows them", "a\nb", "a\\#012b"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(utf8_path(c.path), c.shown) << c.name;
}

TEST(summary_json, fields_in_order_with_a_pair_that_did_not_end)
{
    run_report r;
    r.started_ms = 1798136800723LL;  // 2026-12-24T18:26:40.723Z
    // 61005 ms is 1 min 1.005 s, so the end carries into the next minute: 18:26:40.723 becomes
    // 18:27:41.728.
    r.ended_ms = r.started_ms + 61005;
    r.exit_status = 143;
    r.ended_by = "signal SIGTERM";
    // compared, removed, moved, created, replaced, excluded, linked,
    // deleted, the three byte counts, errors
    pair_report done{"/s", "/t\"q", 1, 1, 1500, {4, 1, 5, 3, 2, 6, 7, 8, 5000000000LL, 7, 1025, 2}};
    // Not ended, so its rc of 0 must come out as null rather than pass for success.
    pair_report stopped{"/s2", "/t2", 0, 0, 60, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
    r.pairs = {done, stopped};
    // Set by hand to the sums of both pairs, such as 4 + 1 compared, because summary_json prints
    // these counts without adding up the pairs.
    r.counts = {5, 1, 5, 3, 2, 6, 7, 8, 5000000000LL, 7, 1025, 2};
    std::string text = summary_json(r);
    // ordered_json keeps keys as they were inserted; plain json would sort them and hide a change
    // of order.
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto &item : j.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "started", "ended", "exit_status", "ended_by",
                                              "totals", "pairs"}));
    EXPECT_EQ(j["started"], "2026-12-24T18:26:40.723Z");
    EXPECT_EQ(j["ended"], "2026-12-24T18:27:41.728Z");
    EXPECT_EQ(j["exit_status"], 143);
    EXPECT_EQ(j["ended_by"], "signal SIGTERM");
    EXPECT_EQ(j["pairs"][0].dump(),
              "{\"source\":\"/s\",\"target\":\"/t\\\"q\",\"rc\":1,\"elapsed_s\":1.5,\"compared\":4,"
              "\"removed\":1,\"moved_to_backup\":5,\"created\":3,\"replaced\":2,\"excluded\":6,"
              "\"linked\":7,\"deleted\":8,\"source_read_bytes\":5000000000,"
              "\"target_read_bytes\":7,\"written_bytes\":1025,\"errors\":2}");
    EXPECT_EQ(j["totals"].dump(),
              "{\"compared\":5,\"removed\":1,\"moved_to_backup\":5,\"created\":3,\"replaced\":2,"
              "\"excluded\":6,\"linked\":7,\"deleted\":8,\"source_read_bytes\":5000000000,"
              "\"target_read_bytes\":7,\"written_bytes\":1025,\"errors\":2}");
    EXPECT_TRUE(j["pairs"][1]["rc"].is_null());
    EXPECT_EQ(j["pairs"][1]["elapsed_s"], 0.06);
}

TEST(rfc3339_ms, milliseconds_padded)
{
    EXPECT_EQ(rfc3339_ms(0), "1970-01-01T00:00:00.000Z");
    // A leap day in a century year, with 7 ms that must be padded to 007.
    EXPECT_EQ(rfc3339_ms(951782400007LL), "2000-02-29T00:00:00.007Z");
}

}  // namespace
