// action_log.cpp - the run-wide state of the action log, the statistics of
// a pair, the action labels and the reports every part of the walk shares.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>


#include "actions.h"
#include "log_line.h"
#include "printable.h"
#include "status_line.h"
#include "walk_hooks.h"

int progress = 1;
std::atomic<int> acted;
std::atomic<long> compared;
int counting_removals;

// The counts of the threads that walked for the pair, added up under lock
// as each of their tasks ends; taken by the pair driver once the walk is
// done.
struct handed_in_counts {
    std::mutex lock;
    statistics stats;
};
static handed_in_counts handed_in;

void hand_in_stats()
{
    std::lock_guard<std::mutex> hold(handed_in.lock);
    add_statistics(&handed_in.stats, &walker.stats);
    walker.stats = statistics{};
}

void gather_stats()
{
    std::lock_guard<std::mutex> hold(handed_in.lock);
    add_statistics(&walker.stats, &handed_in.stats);
    handed_in.stats = statistics{};
}

const char *const action_labels[20] = {
    "Removing file ----------->",
    "Removing link ----------->",
    "Removing subtree -------->",
    "Skipping check for ------>",
    "Skipping changes for ---->",
    "Skipping replacement of ->",
    "Skipping deletion of ---->",
    "Creating directory ------>",
    "Creating file ----------->",
    "Replacing file ---------->",
    "Creating named pipe ----->",
    "Setting link ------------>",
    "Setting owner for ------->",
    "Setting owner for link -->",
    "Setting access for ------>",
    "Setting times for ------->",
    "Setting xattrs for ------>",
    "Setting hard link ------->",
    "Linking file ------------>",
    "Linking link ------------>",
};

void print_action(int label)
{
    log_out("%s %s\n", action_labels[label], printable(walker.target_path));
}

void log_out(const char *format, ...)
{
    if (counting_removals)
        return;
    va_list args;
    va_start(args, format);
    log_line(LOG_OUT, format, args);
    va_end(args);
}

void log_err(const char *format, ...)
{
    // The count says nothing: the walk that follows meets the same failure
    // and reports it once.
    if (counting_removals)
        return;
    // Counted by the thread that meets the error, and handed in with its
    // other counts: exact whatever the number of threads.
    count_event(EVENT_ERROR);
    va_list args;
    va_start(args, format);
    log_line(LOG_ERR, format, args);
    va_end(args);
}

void note_entry()
{
    if (counting_removals)
        return;
    status_note_path(walker.target_path);
    if (walker.task != nullptr) {
        task_entry(walker.target_path);
        return;
    }
    count_entry(walker.target_path);
}

void count_entry(const char *path)
{
    count_compared(1);
    long n = compared.load(std::memory_order_relaxed);
    if (progress && n % 100 == 0) {
        printf("Current %7ld ---------> %s\n", n, printable(path));
        flush_log();
    }
}

int log_error;

void flush_log()
{
    int saved = errno;
    if (fflush(stdout) != 0 && log_error == 0)
        log_error = errno ? errno : EIO;
    errno = saved;
}

// Errors go to standard error; the log is flushed first so that a log that
// gathers both streams shows each error after the lines that led to it.
void report_path_error(const char *path)
{
    int saved = errno;
    log_err("%s: %s\n", printable(path), strerror(saved));
    errno = saved;
}

void report_role_error(const char *role, const char *path)
{
    int saved = errno;
    log_err("%s %s: %s\n", role, printable(path), strerror(saved));
    errno = saved;
}

void no_actions()
{
    log_err("No actions for %s\n", printable(walker.target_path));
}

int entry_failed(int rc, const char *path, const char *why)
{
    if (why == nullptr)
        report_path_error(path);
    else
        log_err(why, printable(path));
    no_actions();
    return rc;
}
