// status_line.h - -P: one live status line on standard error while a run
// lasts, when standard error is a terminal. Every write that reaches that
// terminal, the log's included, goes through one lock that clears the line
// first, so that no other line is ever cut by it.
#pragma once

#include <atomic>
#include <cstddef>

// Whether the status line is kept: -P with standard error a terminal. Set
// before any thread but the main one runs, and never again while they do,
// so that the walk reads it without a lock.
extern int status_on;

// The live counts of the whole run, added where a thread's statistics count
// them, only while status_on; read by the drawing thread. Relaxed: they are
// figures to show, not a way to order anything.
extern std::atomic<long> live_created, live_replaced, live_removed, live_written;

static inline void live_add(std::atomic<long> &count, long n)
{
    if (status_on)
        count.fetch_add(n, std::memory_order_relaxed);
}

// Set by the drawing thread when it wants the path being worked on; the
// first walking thread that sees it offers its target path.
extern std::atomic<int> status_wants_path;
// Copies path for the status line unless another thread is at it (never
// waits), and clears the wish.
void status_offer_path(const char *path);

// Where one thread walks, it draws the line itself, every 64 entries
// looking whether it is due: a thread of its own would make the kernel
// count references on every descriptor the walk uses (a shared descriptor
// table). Both set by status_start before the walk, then fixed.
extern int status_walker_draws;
extern unsigned status_entries;
void status_tick(const char *path);

// An entry of the walk at path, for the status line.
static inline void status_note_path(const char *path)
{
    if (status_walker_draws) {
        if ((++status_entries & 63) == 0)
            status_tick(path);
    } else if (status_wants_path.load(std::memory_order_relaxed)) {
        status_offer_path(path);
    }
}

// Starts the status line when asked for (-P) and standard error is a
// terminal: standard error, and standard output when it is the same
// terminal, are then written through the terminal's lock, and a thread draws
// the line from half a second after started_ms (CLOCK_MONOTONIC, in
// milliseconds). pair_count: the pairs of the run; threads: whether more
// than one thread walks (else the walking thread draws).
void status_start(int asked, long long started_ms, int pair_count, int threads);
// The pair being mirrored, from 1.
void status_pair(int number);
// Stops the drawing and clears the line, for every end of the run, fatal
// ones included; the streams stay as they are. Does nothing when the line
// is not kept, or no longer.
void status_stop();

// How many bytes of text (length bytes) fit in columns of a terminal: whole
// characters only, a valid UTF-8 sequence being one (two columns for the
// wide ones), any other byte one.
size_t status_fit(const char *text, size_t length, int columns);
