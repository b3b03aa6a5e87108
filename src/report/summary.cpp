// summary.cpp - the JSON summary of a run.
#include <ctime>

#include <nlohmann/json.hpp>

#include "report.h"

// Takes milliseconds since 1970, zero or later, and gives UTC. 951782400007 splits into 951782400
// seconds and a remainder of 7, printed as ".007Z".
std::string rfc3339_ms(long long ms)
{
    time_t seconds = (time_t)(ms / 1000);
    struct tm utc;
    gmtime_r(&seconds, &utc);
    char text[40];
    size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // Starts at n, over the terminator strftime left, so the fraction joins the seconds.
    snprintf(text + n, sizeof text - n, ".%03lldZ", ms % 1000);
    return text;
}

// The counts as fields, in the order of the log's statistics lines and
// then the rest.
static void count_fields(nlohmann::ordered_json &j, const totals &t)
{
    j["compared"] = t.compared;
    j["removed"] = t.removed;
    j["moved_to_backup"] = t.moved;
    j["created"] = t.created;
    j["replaced"] = t.replaced;
    j["excluded"] = t.excluded;
    j["linked"] = t.linked;
    j["deleted"] = t.deleted;
    j["source_read_bytes"] = t.source_read;
    j["target_read_bytes"] = t.target_read;
    j["written_bytes"] = t.written;
    j["errors"] = t.errors;
}

static nlohmann::ordered_json pair_json(const pair_report &p)
{
    nlohmann::ordered_json j;
    j["source"] = p.source;
    j["target"] = p.target;
    if (p.ended)
        j["rc"] = p.rc;
    else
        j["rc"] = nullptr;
    j["elapsed_s"] = (double)p.elapsed_ms / 1000.0;
    count_fields(j, p.counts);
    return j;
}

std::string summary_json(const run_report &r)
{
    nlohmann::ordered_json j;
    j["version"] = TOLVERN_VERSION;
    j["started"] = rfc3339_ms(r.started_ms);
    j["ended"] = rfc3339_ms(r.ended_ms);
    j["exit_status"] = r.exit_status;
    j["ended_by"] = r.ended_by;
    nlohmann::ordered_json totals;
    count_fields(totals, r.counts);
    j["totals"] = totals;
    j["pairs"] = nlohmann::ordered_json::array();
    for (const pair_report &p : r.pairs)
        j["pairs"].push_back(pair_json(p));
    // The paths are UTF-8 already; replace stands guard all the same, since
    // dump would otherwise throw.
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}
