// metrics.cpp - the metrics of a run in the Prometheus text format, for
// node_exporter's textfile collector, and the one value a run takes over
// from the file it replaces.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "report.h"

// Inside a label value a backslash, a double quote and a line feed are
// escaped; nothing else is.
std::string metric_label_value(const std::string &value)
{
    std::string out;
    // One pass over the input, so a backslash added here is never escaped again: a"b becomes a\"b.
    // All other bytes go through as they are.
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Comes once per metric, ahead of its samples. The help goes out unescaped, so it must hold no
// line feed or backslash.
static void header(std::string *out, const char *name, const char *help)
{
    *out += "# HELP ";
    *out += name;
    *out += " ";
    *out += help;
    *out += "\n# TYPE ";
    *out += name;
    *out += " gauge\n";
}

// labels is either empty or the whole braced block with its values already escaped. The value is
// copied as text, which lets a number taken from the old file come out digit for digit.
static void sample(std::string *out, const char *name, const char *labels, const char *value)
{
    *out += name;
    *out += labels;
    *out += " ";
    *out += value;
    *out += "\n";
}

// Integer arithmetic keeps the milliseconds exact: 1234567 gives "1234.567", and 5 gives "0.005"
// thanks to the zero padding.
static std::string seconds(long long ms)
{
    char text[40];
    snprintf(text, sizeof text, "%lld.%03lld", ms / 1000, ms % 1000);
    return text;
}

// These are the indexes of pair_metrics: metrics_text hands a row's index to pair_value as the
// metric. A new entry needs the same place in both lists and a case in the switch.
enum {
    PAIR_RC, PAIR_COMPARED, PAIR_CREATED, PAIR_REPLACED, PAIR_REMOVED, PAIR_DELETED, PAIR_MOVED,
    PAIR_LINKED, PAIR_WRITTEN, PAIR_DURATION
};

struct pair_metric {
    const char *name, *help;
};

// Each help text says what its count counts, as the log's statistics do.
static const pair_metric pair_metrics[] = {
    {"tolvern_pair_rc", "The rc of the pair in the last run: 0 nothing done, 1 something done, negative after an error."},
    {"tolvern_pair_compared", "Files and directories compared in the pair in the last run."},
    {"tolvern_pair_created", "Files and directories created in the pair's target in the last run, files linked to the link directory among them."},
    {"tolvern_pair_replaced", "Files replaced by a fresh copy or a hard link in the pair's target in the last run."},
    {"tolvern_pair_removed", "Files and directories removed from the pair's target in the last run: those the source lacks, each one inside a removed subtree, and the old copy of each replaced file."},
    {"tolvern_pair_deleted", "Entries the source lacks that were removed from the pair's target or moved to the backup directory in the last run; a directory removed or moved whole counts one."},
    {"tolvern_pair_moved_to_backup", "Entries moved from the pair's target into the backup directory in the last run; a directory moved whole counts one."},
    {"tolvern_pair_linked", "Files of the pair's target linked to the link directory in the last run."},
    {"tolvern_pair_written_bytes", "Bytes written to the pair's target in the last run."},
    {"tolvern_pair_duration_seconds", "How long the pair took in the last run."},
};

// The value of one pair's metric; false when it has none (a pair the run
// stopped in has no rc).
static bool pair_value(const pair_report &p, int metric, std::string *value)
{
    long long n = 0;
    switch (metric) {
    case PAIR_RC:
        // Only this sample is left out then; the pair's other metrics are still written.
        if (!p.ended)
            return false;
        n = p.rc;
        break;
    case PAIR_COMPARED: n = p.counts.compared; break;
    case PAIR_CREATED: n = p.counts.created; break;
    case PAIR_REPLACED: n = p.counts.replaced; break;
    case PAIR_REMOVED: n = p.counts.removed; break;
    case PAIR_DELETED: n = p.counts.deleted; break;
    case PAIR_MOVED: n = p.counts.moved; break;
    case PAIR_LINKED: n = p.counts.linked; break;
    case PAIR_WRITTEN: n = p.counts.written; break;
    // The one value with a fraction. It returns here because the common ending would overwrite it
    // with n, still 0.
    case PAIR_DURATION: *value = seconds(p.elapsed_ms); return true;
    }
    *value = std::to_string(n);
    return true;
}

// previous_success: the last success time of the file this one replaces,
// as it was written there, or nullptr.
std::string metrics_text(const run_report &r, const char *previous_success)
{
    std::string out;
    header(&out, "tolvern_last_run_timestamp_seconds", "When the last run ended, in seconds since the epoch.");
    sample(&out, "tolvern_last_run_timestamp_seconds", "", seconds(r.ended_ms).c_str());
    header(&out, "tolvern_last_run_duration_seconds", "How long the last run took.");
    sample(&out, "tolvern_last_run_duration_seconds", "", seconds(r.ended_ms - r.started_ms).c_str());
    header(&out, "tolvern_last_run_exit_status", "The exit status of the last run.");
    sample(&out, "tolvern_last_run_exit_status", "", std::to_string(r.exit_status).c_str());
    header(&out, "tolvern_last_success_timestamp_seconds",
           "When the last run with exit status 0 or 1 ended, in seconds since the epoch.");
    // Exit status 0 and 1 both count as success. After any other status the earlier time is
    // carried over, so a failed run does not wipe it out; with no earlier time the header stands
    // without a sample. None is told by nullptr alone: an empty string would give a sample line
    // without a value.
    if (r.exit_status == 0 || r.exit_status == 1)
        sample(&out, "tolvern_last_success_timestamp_seconds", "", seconds(r.ended_ms).c_str());
    else if (previous_success != nullptr)
        sample(&out, "tolvern_last_success_timestamp_seconds", "", previous_success);
    const struct {
        const char *name, *help;
        long value;
    } run_counts[] = {
        {"tolvern_last_run_deleted", "Entries the sources lack that were removed or moved to the backup directory in the last run; a directory removed or moved whole counts one.", r.counts.deleted},
        {"tolvern_last_run_moved_to_backup", "Entries moved into the backup directory in the last run; a directory moved whole counts one.", r.counts.moved},
        {"tolvern_last_run_linked", "Files linked to the link directory in the last run.", r.counts.linked},
    };
    for (const auto &c : run_counts) {
        header(&out, c.name, c.help);
        sample(&out, c.name, "", std::to_string(c.value).c_str());
    }
    // Metrics outside, pairs inside: the text format wants all samples of a metric together under
    // its one header.
    for (int m = 0; m < (int)(sizeof pair_metrics / sizeof pair_metrics[0]); m++) {
        header(&out, pair_metrics[m].name, pair_metrics[m].help);
        for (const pair_report &p : r.pairs) {
            std::string value;
            if (!pair_value(p, m, &value))
                continue;
            std::string labels = "{source=\"" + metric_label_value(p.source) + "\",target=\"" +
                                 metric_label_value(p.target) + "\"}";
            sample(&out, pair_metrics[m].name, labels.c_str(), value.c_str());
        }
    }
    return out;
}

// Digits, with a fraction of digits or without: what this file writes, and
// nothing a hand or another program could slip into the next file.
static bool plain_number(const std::string &value)
{
    // The place of the first character that is not a digit. For "12.5" it is 2, and the rest must
    // be a point and at least one digit, so "12.", ".5" and "1.2.3" are refused.
    size_t digits = value.find_first_not_of("0123456789");
    if (digits == 0 || value.empty())
        return false;
    if (digits == std::string::npos)
        return true;
    return value[digits] == '.' && digits + 1 < value.size() &&
           value.find_first_not_of("0123456789", digits + 1) == std::string::npos;
}

// Looks at line starts only, so the HELP and TYPE lines, which begin with "#", do not match. The
// last matching line wins, and if its value is not a plain number the result is empty even when an
// earlier one was good.
std::string previous_success(const std::string &old)
{
    // The blank at the end belongs to the name: a longer name or one with labels does not match.
    static const char name[] = "tolvern_last_success_timestamp_seconds ";
    std::string value;
    size_t at = 0;
    while (at < old.size()) {
        size_t end = old.find('\n', at);
        if (end == std::string::npos)
            end = old.size();
        if (old.compare(at, sizeof name - 1, name) == 0) {
            value = old.substr(at + sizeof name - 1, end - at - (sizeof name - 1));
            while (!value.empty() && value.back() == ' ')
                value.pop_back();
        }
        at = end + 1;
    }
    return plain_number(value) ? value : "";
}

// The most that is read of the old file, 1048576 bytes.
enum { MOST_OLD_METRICS = 1 << 20 };

// An empty result means there is no value to carry over, whether the file could not be opened, is
// not a regular one, failed to read or holds no valid line.
std::string read_previous_success(int dir_fd, const char *name)
{
    std::string old;
    // O_NOFOLLOW refuses a symbolic link as the last name, and O_NONBLOCK keeps a FIFO without a
    // writer from blocking the open. The type is then checked on the open descriptor, so the file
    // checked is the file read.
    int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return old;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        old.resize(MOST_OLD_METRICS);
        size_t got = 0;
        while (got < old.size()) {
            ssize_t n = read(fd, &old[got], old.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                got = 0;  // a value read in part could read as another
            // Ends the loop at end of file and after an error; got is 0 after an error, so nothing
            // of the file is used.
            if (n <= 0)
                break;
            got += (size_t)n;
        }
        // Drops the unused part of the buffer, whose zero bytes would otherwise be searched as
        // text.
        old.resize(got);
        // A line cut at the limit is no line.
        if (got == MOST_OLD_METRICS)
            old.erase(old.rfind('\n') == std::string::npos ? 0 : old.rfind('\n') + 1);
    }
    close(fd);
    return previous_success(old);
}
