// report.h - what a run leaves for scripts and monitoring once it ends: a
// JSON summary (--summary) and a metrics file in the Prometheus text format
// (--metrics), both replaced atomically.
#pragma once

#include <time.h>

#include <cstddef>
#include <string>
#include <vector>

#include "walk_state.h"

// One pair as the files report it.
struct pair_report {
    std::string source, target;  // printable: the resolved paths, or the operands as given
    int ended;                   // 0: the run stopped inside it, and it has no rc
    int rc;
    long elapsed_ms;
    long compared, created, replaced, removed;
    long long source_read_bytes, target_read_bytes, written_bytes;
    long errors;  // lines it wrote on standard error
};

// The run as the files report it.
struct run_report {
    long long started_ms, ended_ms;  // since the epoch
    int exit_status;
    std::string ended_by;  // "completed", "fatal", "signal SIGTERM"
    std::vector<pair_report> pairs;
};

// Before the first pair: that each file given (nullptr: not wanted) can be
// made in its directory. Fatal, with the system's reason, if not.
void check_report_files(const char *summary_file, const char *metrics_file);

// The pair driver's account of each pair: begun with its operands, named by
// its resolved paths once known, ended with its rc and statistics.
void begin_pair_report(const char *source, const char *target);
void name_pair_report(const char *source_path, const char *target_path);
// rc is the pair's rc, or REPORT_NO_RC when the run stopped inside it.
enum { REPORT_NO_RC = -1000000 };
void end_pair_report(int rc, const statistics *st);

// Writes the files asked for, once the run's exit status is known; status
// raised to at least 2 when one cannot be written (said on stderr).
int write_reports(int exit_status, const char *ended_by);
// At a fatal error: the pair in progress with its counts so far, then the
// files, with exit status 16.
void write_reports_at_fatal();

// Milliseconds on clock (CLOCK_REALTIME: since the epoch); 0 with a clock
// this system lacks.
long long clock_ms(clockid_t clock);
// Writes all of text to fd, again after an interruption: 0, or -1 with
// errno set.
int write_whole(int fd, const char *text, size_t size);

// A path as the log prints it, with the bytes that are not UTF-8 escaped
// as the log escapes a control character.
std::string utf8_path(const char *path);

// The texts, for the tests.
std::string summary_json(const run_report &r);
std::string metrics_text(const run_report &r, const char *previous_success);
std::string metric_label_value(const std::string &value);
std::string rfc3339_ms(long long ms);
// Atomically replaces path with text, mode 0644 less mask; 0, or an errno.
int replace_file(const char *path, const std::string &text, unsigned mask);
