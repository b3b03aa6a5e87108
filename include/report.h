// report.h - what a run leaves for scripts and monitoring once it ends: a
// JSON summary (--summary) and a metrics file in the Prometheus text format
// (--metrics). A regular file is replaced atomically; a FIFO or character
// device is written through; nothing else is ever replaced.
#pragma once

#include <time.h>

#include <cstddef>
#include <string>
#include <vector>

#include "totals.h"
#include "walk_state.h"

// One pair as the files report it.
struct pair_report {
    std::string source, target;  // printable: the resolved paths, or the operands as given
    int ended;                   // 0: the run stopped inside it, and it has no rc
    int rc;
    long elapsed_ms;
    totals counts;  // compared: the entries of this pair alone
};

// The run as the files report it.
struct run_report {
    long long started_ms, ended_ms;  // since the epoch
    int exit_status;
    std::string ended_by;  // "completed", "fatal", "signal SIGTERM"
    std::vector<pair_report> pairs;
    // The pairs' counts added up, compared the run's: what the log's
    // statistics lines would say of the run as one pair.
    totals counts;
};

// Before the first pair: what each file given (nullptr: not wanted) is.
// 0; or -1 with the line that refuses one in *refusal ("--summary=FILE:
// reason"), for a name that is not a regular file, a FIFO or a character
// device, or none. Fatal, with the system's reason, when one cannot be
// opened or made where it is to be.
int check_report_files(const char *summary_file, const char *metrics_file, std::string *refusal);

// The pair driver's account of each pair: begun with its operands, named by
// its resolved paths once known, ended with its rc and statistics.
void begin_pair_report(const char *source, const char *target);
void name_pair_report(const char *source_path, const char *target_path);
// rc is the pair's rc, or REPORT_NO_RC when the run stopped inside it.
enum { REPORT_NO_RC = -1000000 };
void end_pair_report(int rc, const statistics *st);

// Writes the files asked for, once the run's exit status is known; status
// raised to at least 2 when one cannot be written (said on stderr), or
// 128 plus the number of a signal that came meanwhile, which ends the
// writing there.
// more_metrics: lines the metrics file ends with (a watch's).
int write_reports(int exit_status, const char *ended_by, const std::string &more_metrics = "");
// --watch, after each pass: the metrics file (when asked for) rewritten for
// the pass as the last run, with exit_status and watch_lines after the
// run's; its place stays open for the next. The run's account starts afresh
// with the next pass's first pair, so that the files written at the end
// tell of the last pass. 1 when the file could not be written (said), else 0.
int write_pass_metrics(int exit_status, const std::string &watch_lines);
// At a fatal error: the pair in progress with its counts so far, then the
// files, with exit status 16.
void write_reports_at_fatal();

// Milliseconds on clock (CLOCK_REALTIME: since the epoch); 0 with a clock
// this system lacks.
long long clock_ms(clockid_t clock);
// Writes all of text to fd, again after an interruption: 0, or -1 with
// errno set.
int write_whole(int fd, const char *text, size_t size);

// The length of the valid UTF-8 sequence at p (at most n bytes), its code
// point in *code; 0 when the bytes there are no UTF-8 (overlong forms,
// surrogates and code points past Unicode included).
size_t utf8_sequence(const unsigned char *p, size_t n, unsigned *code);

// A path as the log prints it, with the bytes that are not UTF-8 escaped
// as the log escapes a control character.
std::string utf8_path(const char *path);

// The texts, for the tests.
std::string summary_json(const run_report &r);
std::string metrics_text(const run_report &r, const char *previous_success);
std::string metric_label_value(const std::string &value);
std::string rfc3339_ms(long long ms);
// The last success time in old, the text of the metrics file about to be
// replaced: the value of its last such sample when that is a plain number,
// else "".
std::string previous_success(const std::string &old);
// The same, read from the regular file name in dir_fd: at most 1 MiB, and
// nothing from anything else, which could block or never end.
std::string read_previous_success(int dir_fd, const char *name);

// Where a report file goes, as found before the first pair.
enum { PLACE_NONE, PLACE_REPLACED, PLACE_WRITTEN_THROUGH };
struct report_place {
    int kind = PLACE_NONE;
    int dir_fd = -1;   // PLACE_REPLACED: the directory holding name (absent or a regular file)
    std::string name;
    int fd = -1;       // PLACE_WRITTEN_THROUGH: a FIFO or character device, open since the start
};
// Finds what path names, following a link only where protected_symlinks
// would; 0, -1 with the reason for the refusal in *why, or an errno.
int find_report_place(const char *path, report_place *place, const char **why);
// That a file can be made where place's file is to be replaced: 0, or an
// errno.
int check_report_place(const report_place *place);
void close_report_place(report_place *place);

// While the reports are written the stop signals are held back, and seen
// at each step; seen is the stop the run's exit status already tells of.
void hold_stop_signals(int seen);
void release_stop_signals();
// A stop signal that came while held (now taken, and in stop_signal), or 0.
int stop_signal_taken();
enum { REPORT_STOPPED = -1 };
// Writes text to place (a replaced file mode 0644 less mask): 0, an errno,
// or REPORT_STOPPED when a signal came first; a replaced file is then
// left as it was.
int write_report_place(const report_place *place, const std::string &text, unsigned mask);
