// status_line.h - -P: one live status line on standard error while a run
// lasts, when standard error is a terminal. Every write that reaches that
// terminal, the log's included, goes through one lock that clears the line
// first, so that no other line is ever cut by it.
#pragma once

#include <cstddef>

// Whether the status line is kept: -P with standard error a terminal. Set
// before any thread but the main one runs, and never again while they do,
// so that the walk reads it without a lock.
extern int status_on;

// The live counts of the whole run. Each walking thread adds to counts of
// its own (no lock, no shared line of memory), which the line adds up; an
// entry is counted compared as a thread starts on it, before anything is
// done to it, so that the line never shows a change without its entry.
enum live_count {
    live_compared, live_created, live_replaced, live_removed, live_written,
    live_moved,  // into the backup directory
    LIVE_COUNTS
};
void status_add(live_count which, long n);
// An entry the walking thread starts on at path: counted compared, and its
// path published for the line.
void status_entry(const char *path);

// Added where a thread's statistics count them, only while status_on.
static inline void live_add(live_count which, long n)
{
    if (status_on)
        status_add(which, n);
}

static inline void status_note_path(const char *path)
{
    if (status_on)
        status_entry(path);
}

// Where one thread walks, it draws the line itself, every 64 entries
// looking whether it is due: a thread of its own would make the kernel
// count references on every descriptor the walk uses (a shared descriptor
// table). Set by status_start before the walk, then fixed.
extern int status_walker_draws;
void status_tick(const char *path);

// Starts the status line when asked for (-P) and standard error is a
// terminal: standard error, and standard output when it is the same
// terminal, are then written through the terminal's lock, and a thread draws
// the line from half a second after started_ms (CLOCK_MONOTONIC, in
// milliseconds). pair_count: the pairs of the run; threads: whether more
// than one thread walks (else the walking thread draws).
void status_start(int asked, long long started_ms, int pair_count, int threads);
// --watch, between passes: text in the line's place of the path (what
// waits for the next pass), without counting an entry.
void status_waiting(const char *text);
// The pair being mirrored, from 1.
void status_pair(int number);
// Stops the drawing and clears the line, for every end of the run, fatal
// ones included; the streams stay as they are. Does nothing when the line
// is not kept, or no longer.
void status_stop();

// What one line shows.
struct status_figures {
    long long elapsed_ms;
    int pair, pairs;
    long counts[LIVE_COUNTS];
};
// The line for figures and path (as the log prints it) in columns, fields
// left out by priority, the path first; its length in bytes, written with a
// terminating null to line (of size bytes; cut to that size).
size_t status_compose(const status_figures &f, const char *path, char *line, size_t size,
                      int columns);

// How many bytes of text (length bytes) fit in columns of a terminal: whole
// characters only, a valid UTF-8 sequence being one (two columns for the
// wide ones), any other byte one.
size_t status_fit(const char *text, size_t length, int columns);
