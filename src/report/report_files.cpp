// report_files.cpp - the run's account of its pairs, and the summary and
// metrics files written from it when the run ends.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "actions.h"
#include "printable.h"
#include "report.h"
#include "run.h"
#include "stop.h"

// The files asked for, found at the start; the fields stay empty until
// both are found, so that a fatal error before then writes neither.
struct report_file {
    const char *given;   // as messages name it
    const char *option;  // "--summary"
    const char *role;    // "Summary file", as messages name it
    report_place place;
};
// The run's account and its files. Written by the pair driver on the main
// thread; at a fatal end by the thread that ends the run, which writes the
// files once no other walks (writing keeps it to once).
struct report_state {
    report_file summary = {nullptr, "--summary", "Summary file", {}};
    report_file metrics = {nullptr, "--metrics", "Metrics file", {}};
    unsigned file_mask;       // the umask the run started with
    run_report run;
    long long pair_started;   // monotonic ms of the pair in progress
    int pair_open;            // the last pair has begun and not ended
    long compared_before;     // the run's compared count as the pair began
    int writing;              // the files are being written: no second time
    int pass_written;         // --watch: a pass was reported; the next pair begins another
};
static report_state reports;

long long clock_ms(clockid_t clock)
{
    struct timespec ts;
    if (clock_gettime(clock, &ts) != 0)
        return 0;  // only with a clock this system lacks
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Finds file's place; 0, or -1 with its refusal in *refusal.
static int find_one(report_file *file, const char *path, std::string *refusal)
{
    if (path == nullptr)
        return 0;
    const char *why = nullptr;
    int rc = find_report_place(path, &file->place, &why);
    if (rc == 0)
        rc = check_report_place(&file->place);
    if (rc < 0) {
        *refusal = std::string(file->role) + " " + printable(path) + ": " + why;
        return -1;
    }
    if (rc > 0)
        fatal_role(file->role, path, rc);
    return 0;
}

int check_report_files(const char *summary_file, const char *metrics_file, std::string *refusal)
{
    mode_t mask = umask(0);
    umask(mask);
    reports.file_mask = mask;
    reports.run.started_ms = clock_ms(CLOCK_REALTIME);
    reports.pair_started = clock_ms(CLOCK_MONOTONIC);
    // Held from here to the end: the run enters each pair's directories,
    // and the name found now is the one written.
    if (find_one(&reports.summary, summary_file, refusal) != 0 ||
        find_one(&reports.metrics, metrics_file, refusal) != 0)
        return -1;
    // Only now: a fatal error writes the files from here on.
    reports.summary.given = summary_file;
    reports.metrics.given = metrics_file;
    return 0;
}

void begin_pair_report(const char *source, const char *target)
{
    if (reports.pass_written) {
        reports.pass_written = 0;
        reports.run.pairs.clear();
        reports.run.counts = totals{};
        reports.run.started_ms = clock_ms(CLOCK_REALTIME);
    }
    pair_report p{};
    p.source = utf8_path(source);
    p.target = utf8_path(target);
    reports.run.pairs.push_back(p);
    reports.pair_started = clock_ms(CLOCK_MONOTONIC);
    reports.compared_before = compared;
    reports.pair_open = 1;
}

void name_pair_report(const char *source_path, const char *target_path)
{
    reports.run.pairs.back().source = utf8_path(source_path);
    reports.run.pairs.back().target = utf8_path(target_path);
}

void end_pair_report(int rc, const statistics *st)
{
    if (!reports.pair_open)
        return;
    reports.pair_open = 0;
    pair_report &p = reports.run.pairs.back();
    p.ended = rc != REPORT_NO_RC;
    p.rc = p.ended ? rc : 0;
    p.elapsed_ms = (long)(clock_ms(CLOCK_MONOTONIC) - reports.pair_started);
    p.counts = totals_of(st, compared - reports.compared_before);
    add_totals(&reports.run.counts, &p.counts);
    reports.run.counts.compared = compared;
}

int write_whole(int fd, const char *text, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, text, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        text += n;
        size -= (size_t)n;
    }
    return 0;
}

// Writes one file, its place then closed unless it is to be written again;
// 0, or -1 when it could not be written (said).
static int write_one(report_file *file, const std::string &text, int again = 0)
{
    int error = write_report_place(&file->place, text, reports.file_mask);
    if (!again)
        close_report_place(&file->place);
    if (error == 0)
        return 0;
    const char *name = error == REPORT_STOPPED ? sigabbrev_np(stop_signal) : nullptr;
    fprintf(stderr, "%s %s: ", file->role, printable(file->given));
    if (error == REPORT_STOPPED)
        fprintf(stderr, "interrupted by SIG%s\n", name ? name : "?");
    else
        fprintf(stderr, "%s\n", strerror(error));
    return -1;
}

int write_reports(int exit_status, const char *ended_by, const std::string &more_metrics)
{
    if (reports.writing || (reports.summary.given == nullptr && reports.metrics.given == nullptr))
        return exit_status;
    reports.writing = 1;
    fflush(stdout);
    hold_stop_signals(exit_status > 128 ? exit_status - 128 : 0);
    reports.run.ended_ms = clock_ms(CLOCK_REALTIME);
    reports.run.exit_status = exit_status;
    reports.run.ended_by = ended_by;
    int failed = 0;
    if (reports.summary.given != nullptr &&
        write_one(&reports.summary, summary_json(reports.run)) != 0)
        failed = 1;
    report_file *m = &reports.metrics;
    if (m->given != nullptr) {
        std::string kept;
        if (m->place.kind == PLACE_REPLACED && !stop_signal_taken())
            kept = read_previous_success(m->place.dir_fd, m->place.name.c_str());
        if (write_one(m, metrics_text(reports.run, kept.empty() ? nullptr : kept.c_str()) + more_metrics) != 0)
            failed = 1;
    }
    int stopped = stop_signal_taken();
    release_stop_signals();
    if (failed && exit_status < 2)
        exit_status = 2;
    return stopped ? 128 + stopped : exit_status;
}

int write_pass_metrics(int exit_status, const std::string &watch_lines)
{
    report_file *m = &reports.metrics;
    int failed = 0;
    if (m->given != nullptr && !reports.writing) {
        // The watch's own handlers take the signals meanwhile: none is held.
        fflush(stdout);
        reports.run.ended_ms = clock_ms(CLOCK_REALTIME);
        reports.run.exit_status = exit_status;
        reports.run.ended_by = "completed";
        std::string kept;
        if (m->place.kind == PLACE_REPLACED)
            kept = read_previous_success(m->place.dir_fd, m->place.name.c_str());
        std::string text = metrics_text(reports.run, kept.empty() ? nullptr : kept.c_str());
        failed = write_one(m, text + watch_lines, 1) != 0;
    }
    // The next pass is the next "last run"; until it begins, this one is,
    // also for the files written at the end.
    reports.pass_written = 1;
    return failed;
}

void write_reports_at_fatal()
{
    if (reports.writing || (reports.summary.given == nullptr && reports.metrics.given == nullptr))
        return;
    if (reports.pair_open) {
        gather_stats();
        end_pair_report(REPORT_NO_RC, &walker.stats);
    }
    write_reports(16, "fatal");
}
