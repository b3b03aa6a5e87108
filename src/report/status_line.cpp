// status_line.cpp - -P: the live status line on a terminal. Standard error
// (and standard output, when it is the same terminal) become streams whose
// every write takes the terminal's lock and clears the line first; the line
// is drawn again and again below whatever was written, by a thread of its
// own in a parallel walk, by the walking thread itself where it walks alone.
//
// Shared state and its owners:
// - what is on the terminal (drawn, open_line, stopped): term_lock;
// - the path offered by the walk: path_lock, which a walking thread only
//   tries, never waits for;
// - the live counts, compared, the pair: atomics with one writer each (the
//   counts: any walking thread, adding);
// - next_tick_ms, tick_columns: the walking thread, where it draws;
// - everything else: the drawing thread, after status_start.
#include "status_line.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "actions.h"
#include "printable.h"
#include "report.h"
#include "walk_state.h"

int status_on;
std::atomic<long> live_created, live_replaced, live_removed, live_written;
std::atomic<int> status_wants_path;

static std::mutex path_lock;
static char offered_path[PATH_BUFFER];

static std::mutex term_lock;
static int drawn;        // the line is on the terminal, the cursor at its end
static int stopped;      // the line is gone for good
static int open_line[2]; // a stream's last write ended inside a line

static std::atomic<int> pair_number;
static int pairs;
static long long started;

static std::mutex draw_lock;
static std::condition_variable draw_wake;
static bool draw_quit;
static pthread_t drawer;
static int drawer_running;

static std::atomic<int> resized;

int status_walker_draws;
unsigned status_entries;
static long long next_tick_ms;  // the walking thread's, where it draws
static int tick_columns;

void status_offer_path(const char *path)
{
    if (!path_lock.try_lock())
        return;
    size_t n = strlen(path);
    if (n >= sizeof offered_path)
        n = sizeof offered_path - 1;
    memcpy(offered_path, path, n);
    offered_path[n] = '\0';
    status_wants_path.store(0, std::memory_order_relaxed);
    path_lock.unlock();
}

static const char erase[] = "\r\x1b[K";

// The stream's write: the status line cleared, then the text, all under the
// terminal's lock. The stream sees the real write's failure, so that a lost
// log is reported as it would be without the status line.
static ssize_t terminal_write(void *cookie, const char *text, size_t size)
{
    int fd = (int)(long)cookie;
    std::lock_guard<std::mutex> hold(term_lock);
    if (drawn) {
        drawn = 0;
        if (write_whole(fd, erase, sizeof erase - 1) != 0)
            return -1;
    }
    if (size == 0)
        return 0;
    if (write_whole(fd, text, size) != 0)
        return -1;
    open_line[fd == 1 ? 0 : 1] = text[size - 1] != '\n';
    return (ssize_t)size;
}

// Standard stream fd made to write through the terminal's lock, buffered as
// a terminal's stream is; nullptr when the stream cannot be made.
static FILE *terminal_stream(int fd, int mode)
{
    cookie_io_functions_t io{};
    io.write = terminal_write;
    FILE *f = fopencookie((void *)(long)fd, "w", io);
    if (f != nullptr)
        setvbuf(f, nullptr, mode, mode == _IONBF ? 0 : BUFSIZ);
    return f;
}

static int same_terminal(int a, int b)
{
    struct stat sa, sb;
    return isatty(a) && fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

static void note_resize(int)
{
    resized.store(1);
}

static int terminal_width()
{
    winsize ws;
    if (ioctl(2, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0)
        return 80;
    return ws.ws_col;
}

static int wide(unsigned c)
{
    return (c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0xa4cf && c != 0x303f) ||
           (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff) ||
           (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60) ||
           (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x1f300 && c <= 0x1f64f) ||
           (c >= 0x1f900 && c <= 0x1f9ff) || (c >= 0x20000 && c <= 0x3fffd);
}

size_t status_fit(const char *text, size_t length, int columns)
{
    const unsigned char *p = (const unsigned char *)text;
    size_t at = 0;
    int used = 0;
    while (at < length) {
        // One character: a valid UTF-8 sequence, or a lone byte the
        // terminal shows as one mark.
        size_t n = 1;
        unsigned c = p[at];
        if (c >= 0xc2 && c <= 0xf4) {
            size_t need = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
            unsigned value = c & (0x3f >> (need - 1));
            size_t k = 1;
            while (k < need && at + k < length && (p[at + k] & 0xc0) == 0x80)
                value = (value << 6) | (p[at + k++] & 0x3f);
            if (k == need) {
                n = need;
                c = value;
            }
        }
        int w = n > 1 && wide(c) ? 2 : 1;
        if (used + w > columns)
            break;
        used += w;
        at += n;
    }
    return at;
}

static void format_bytes(char *out, size_t size, long bytes)
{
    const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = (double)bytes;
    int u = 0;
    while (value >= 1024 && u < 5) {
        value /= 1024;
        u++;
    }
    if (u == 0)
        snprintf(out, size, "%ld B", bytes);
    else
        snprintf(out, size, "%.1f %s", value, units[u]);
}

// The line as it stands now, cut to columns; its length.
static size_t compose(char *line, size_t size, int columns)
{
    long long elapsed = clock_ms(CLOCK_MONOTONIC) - started;
    double seconds = elapsed > 0 ? elapsed / 1000.0 : 0.001;
    long entries = compared.load(std::memory_order_relaxed);
    long written = live_written.load(std::memory_order_relaxed);
    char bytes[32];
    format_bytes(bytes, sizeof bytes, written);
    char path[PATH_BUFFER];
    {
        std::lock_guard<std::mutex> hold(path_lock);
        memcpy(path, offered_path, sizeof path);
    }
    long s = (long)(elapsed / 1000);
    int n = snprintf(line, size,
                     "%ld:%02ld:%02ld %d/%d compared %ld created %ld replaced %ld removed %ld "
                     "written %s %.0f entries/s %.1f MiB/s %s",
                     s / 3600, s % 3600 / 60, s % 60, pair_number.load(std::memory_order_relaxed),
                     pairs, entries, live_created.load(std::memory_order_relaxed),
                     live_replaced.load(std::memory_order_relaxed),
                     live_removed.load(std::memory_order_relaxed), bytes, entries / seconds,
                     written / seconds / 1048576, printable(path));
    if (n < 0)
        return 0;
    size_t length = (size_t)n < size ? (size_t)n : size - 1;
    return status_fit(line, length, columns);
}

static void draw(int columns)
{
    char line[PATH_BUFFER + 512];
    line[0] = '\r';
    // One column kept free: a line that fills the last one would wrap on
    // some terminals.
    size_t length = 1 + compose(line + 1, sizeof line - 4, columns - 1);
    memcpy(line + length, "\x1b[K", 3);
    length += 3;
    std::lock_guard<std::mutex> hold(term_lock);
    if (stopped || open_line[0] || open_line[1])
        return;
    // A terminal that refuses the line refuses the log too, which says so.
    if (write_whole(2, line, length) == 0)
        drawn = 1;
}

static void *draw_main(void *)
{
    int columns = terminal_width();
    std::unique_lock<std::mutex> hold(draw_lock);
    while (!draw_quit) {
        // Ten times a second at most, and the line is never older than
        // that: a write that cleared it is followed by a new one soon.
        draw_wake.wait_for(hold, std::chrono::milliseconds(100));
        if (draw_quit || clock_ms(CLOCK_MONOTONIC) - started < 500)
            continue;
        hold.unlock();
        if (resized.exchange(0))
            columns = terminal_width();
        draw(columns);
        status_wants_path.store(1, std::memory_order_relaxed);
        hold.lock();
    }
    free_walk_state();  // what printable() took on this thread
    return nullptr;
}

void status_tick(const char *path)
{
    long long now = clock_ms(CLOCK_MONOTONIC);
    if (now < next_tick_ms || now - started < 500)
        return;
    next_tick_ms = now + 100;
    status_offer_path(path);
    if (resized.exchange(0))
        tick_columns = terminal_width();
    draw(tick_columns);
}

void status_start(int asked, long long started_ms, int pair_count, int threads)
{
    if (!asked || !isatty(2))
        return;
    int share = same_terminal(1, 2);
    fflush(stdout);
    fflush(stderr);
    FILE *err = terminal_stream(2, _IONBF);
    FILE *out = share ? terminal_stream(1, _IOLBF) : nullptr;
    if (err == nullptr || (share && out == nullptr))
        return;  // without the line, as without -P
    stderr = err;
    if (share)
        stdout = out;
    started = started_ms;
    pairs = pair_count;
    status_on = 1;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = note_resize;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, nullptr);
    status_wants_path.store(1);
    if (!threads) {
        status_walker_draws = 1;
        tick_columns = terminal_width();
        return;
    }
    // The drawer takes no signal: the stop and resize handlers run on the
    // walking threads, where they interrupt nothing the drawer holds.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    drawer_running = pthread_create(&drawer, nullptr, draw_main, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void status_pair(int number)
{
    pair_number.store(number, std::memory_order_relaxed);
}

void status_stop()
{
    if (!status_on)
        return;
    {
        std::lock_guard<std::mutex> hold(term_lock);
        if (stopped)
            return;
        stopped = 1;
        if (drawn) {
            drawn = 0;
            write_whole(2, erase, sizeof erase - 1);
        }
    }
    {
        std::lock_guard<std::mutex> hold(draw_lock);
        draw_quit = true;
    }
    draw_wake.notify_all();
    if (drawer_running && !pthread_equal(drawer, pthread_self()))
        pthread_join(drawer, nullptr);
    drawer_running = 0;
}
