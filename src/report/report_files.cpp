// report_files.cpp - the run's account of its pairs, and the summary and
// metrics files written from it when the run ends.
#include <fcntl.h>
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

static const char *summary_path;
static const char *metrics_path;
// Relative paths made absolute at the start: the run enters each pair's
// directories to resolve them.
static std::string summary_absolute, metrics_absolute;
static const char *summary_given, *metrics_given;  // as messages name them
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

// The directory part of path, "." when it has none.
static std::string directory_of(const char *path)
{
    const char *slash = strrchr(path, '/');
    if (slash == nullptr)
        return ".";
    if (slash == path)
        return "/";
    return std::string(path, (size_t)(slash - path));
}

// A temporary file beside path, open for writing; -1 with errno set.
static int make_temporary(const char *path, std::string *temporary)
{
    const char *slash = strrchr(path, '/');
    std::string dir = directory_of(path);
    // Hidden, and not ending like the file, so that a collector reading
    // *.prom never takes it up.
    *temporary = dir + "/." + (slash ? slash + 1 : path) + ".XXXXXX";
    return mkstemp(temporary->data());
}

// path made absolute in *kept, or nullptr for nullptr; path itself when
// the working directory cannot be read.
static const char *absolute(const char *path, std::string *kept)
{
    if (path == nullptr || path[0] == '/')
        return path;
    char cwd[PATH_BUFFER];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return path;
    *kept = std::string(cwd) + "/" + path;
    return kept->c_str();
}

static void check_one(const char *path)
{
    if (path == nullptr)
        return;
    std::string temporary;
    int fd = make_temporary(path, &temporary);
    if (fd < 0)
        fatal_reason("Cannot write the report file ", path, errno);
    close(fd);
    unlink(temporary.c_str());
}

void check_report_files(const char *summary_file, const char *metrics_file)
{
    mode_t mask = umask(0);
    umask(mask);
    file_mask = mask;
    run.started_ms = clock_ms(CLOCK_REALTIME);
    pair_started = clock_ms(CLOCK_MONOTONIC);
    check_one(summary_file);
    check_one(metrics_file);
    // Only now: a fatal error writes the files from here on.
    summary_given = summary_file;
    metrics_given = metrics_file;
    summary_path = absolute(summary_file, &summary_absolute);
    metrics_path = absolute(metrics_file, &metrics_absolute);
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
    p.compared = compared - compared_before;
    p.created = st->mkdirs + st->mkfifos + st->symlinks + st->created_files;
    p.replaced = st->replaced_files;
    p.removed = st->unlinks + st->rmdirs;
    p.source_read_bytes = (long long)st->source_kib * 1024 + st->source_rest;
    p.target_read_bytes = (long long)st->target_kib * 1024 + st->target_rest;
    p.written_bytes = (long long)st->written_kib * 1024 + st->written_rest;
    p.errors = st->errors;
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

int replace_file(const char *path, const std::string &text, unsigned mask)
{
    std::string temporary;
    int fd = make_temporary(path, &temporary);
    if (fd < 0)
        return errno;
    int error = 0;
    if (fchmod(fd, 0644 & ~mask) != 0 || write_whole(fd, text.data(), text.size()) != 0 || fsync(fd) != 0)
        error = errno;
    if (close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && rename(temporary.c_str(), path) != 0)
        error = errno;
    if (error != 0)
        unlink(temporary.c_str());
    return error;
}

// The last success time in the metrics file about to be replaced, as it
// was written there; empty when it has none.
static std::string previous_success(const char *path)
{
    std::string value;
    FILE *old = fopen(path, "r");
    if (old == nullptr)
        return value;
    static const char name[] = "tolvern_last_success_timestamp_seconds ";
    char line[512];
    while (fgets(line, sizeof line, old) != nullptr) {
        if (strncmp(line, name, sizeof name - 1) != 0)
            continue;
        value = line + sizeof name - 1;
        while (!value.empty() && (value.back() == '\n' || value.back() == ' '))
            value.pop_back();
    }
    fclose(old);
    return value;
}

static int write_one(const char *path, const char *given, const char *what, const std::string &text)
{
    int error = replace_file(path, text, file_mask);
    if (error == 0)
        return 0;
    fprintf(stderr, "The %s could not be written: %s: %s\n", what, printable(given), strerror(error));
    return -1;
}

int write_reports(int exit_status, const char *ended_by)
{
    if (writing || (summary_path == nullptr && metrics_path == nullptr))
        return exit_status;
    writing = 1;
    fflush(stdout);
    run.ended_ms = clock_ms(CLOCK_REALTIME);
    run.exit_status = exit_status;
    run.ended_by = ended_by;
    int failed = 0;
    if (summary_path != nullptr && write_one(summary_path, summary_given, "summary", summary_json(run)) != 0)
        failed = 1;
    if (metrics_path != nullptr) {
        std::string kept = previous_success(metrics_path);
        if (write_one(metrics_path, metrics_given, "metrics", metrics_text(run, kept.empty() ? nullptr : kept.c_str())) != 0)
            failed = 1;
    }
    if (failed && exit_status < 2)
        exit_status = 2;
    return exit_status;
}

void write_reports_at_fatal()
{
    if (writing || (summary_path == nullptr && metrics_path == nullptr))
        return;
    if (pair_open) {
        gather_stats();
        end_pair_report(REPORT_NO_RC, &walker.stats);
    }
    write_reports(16, "fatal");
}
