// action_log.cpp - the run-wide state of the action log, the statistics of
// a pair, the action labels and the reports every part of the walk shares.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "actions.h"
#include "printable.h"
#include "walk.h"

int print_actions = 1;
int progress = 1;
int acted = 0;
long compared = 0;
statistics run_stats;

const char *const action_labels[16] = {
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
};

void add_bytes(long *kib, long *rest, long n)
{
    *rest += n;
    *kib += *rest >> 10;
    *rest &= 1023;
}

void print_action(int label)
{
    printf("%s %s\n", action_labels[label], printable(target_path));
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
    flush_log();
    fprintf(stderr, "%s: %s\n", printable(path), strerror(saved));
    errno = saved;
}

void no_actions()
{
    flush_log();
    fprintf(stderr, "No actions for %s\n", printable(target_path));
}
