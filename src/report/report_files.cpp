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
static report_file summary = {nullptr, "--summary", "Summary file", {}};
static report_file metrics = {nullptr, "--metrics", "Metrics file", {}};
static unsigned file_mask;  // the umask the run started with
static run_report run;
static long long pair_started;  // monotonic ms of the pair in progress
static int pair_open;           // the last pair has begun and not ended
static long compared_before;    // the run's compared count as the pair began
static int writing;             // the files are being written: no second time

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
    file_mask = mask;
    run.started_ms = clock_ms(CLOCK_REALTIME);
    pair_started = clock_ms(CLOCK_MONOTONIC);
    // Held from here to the end: the run enters each pair's directories,
    // and the name found now is the one written.
    if (find_one(&summary, summary_file, refusal) != 0 || find_one(&metrics, metrics_file, refusal) != 0)
        return -1;
    // Only now: a fatal error writes the files from here on.
    summary.given = summary_file;
    metrics.given = metrics_file;
    return 0;
}

void begin_pair_report(const char *source, const char *target)
{
    pair_report p{};
    p.source = utf8_path(source);
    p.target = utf8_path(target);
    run.pairs.push_back(p);
    pair_started = clock_ms(CLOCK_MONOTONIC);
    compared_before = compared;
    pair_open = 1;
}

void name_pair_report(const char *source_path, const char *target_path)
{
    run.pairs.back().source = utf8_path(source_path);
    run.pairs.back().target = utf8_path(target_path);
}

void end_pair_report(int rc, const statistics *st)
{
    if (!pair_open)
        return;
    pair_open = 0;
    pair_report &p = run.pairs.back();
    p.ended = rc != REPORT_NO_RC;
    p.rc = p.ended ? rc : 0;
    p.elapsed_ms = (long)(clock_ms(CLOCK_MONOTONIC) - pair_started);
    p.counts = totals_of(st, compared - compared_before);
    add_totals(&run.counts, &p.counts);
    run.counts.compared = compared;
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

// Writes one file; 0, or -1 when it could not be written (said).
static int write_one(report_file *file, const std::string &text)
{
    int error = write_report_place(&file->place, text, file_mask);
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

int write_reports(int exit_status, const char *ended_by)
{
    if (writing || (summary.given == nullptr && metrics.given == nullptr))
        return exit_status;
    writing = 1;
    fflush(stdout);
    hold_stop_signals(exit_status > 128 ? exit_status - 128 : 0);
    run.ended_ms = clock_ms(CLOCK_REALTIME);
    run.exit_status = exit_status;
    run.ended_by = ended_by;
    int failed = 0;
    if (summary.given != nullptr && write_one(&summary, summary_json(run)) != 0)
        failed = 1;
    if (metrics.given != nullptr) {
        std::string kept;
        if (metrics.place.kind == PLACE_REPLACED && !stop_signal_taken())
            kept = read_previous_success(metrics.place.dir_fd, metrics.place.name.c_str());
        if (write_one(&metrics, metrics_text(run, kept.empty() ? nullptr : kept.c_str())) != 0)
            failed = 1;
    }
    int stopped = stop_signal_taken();
    release_stop_signals();
    if (failed && exit_status < 2)
        exit_status = 2;
    return stopped ? 128 + stopped : exit_status;
}

void write_reports_at_fatal()
{
    if (writing || (summary.given == nullptr && metrics.given == nullptr))
        return;
    if (pair_open) {
        gather_stats();
        end_pair_report(REPORT_NO_RC, &walker.stats);
    }
    write_reports(16, "fatal");
}
