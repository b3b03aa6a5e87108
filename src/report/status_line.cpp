// status_line.cpp - -P: the live status line on a terminal. Standard error
// (and standard output, when it is the same terminal) become streams whose
// every write takes the terminal's lock and clears the line first; the line
// is drawn again and again below whatever was written, by a thread of its
// own in a parallel walk, by the walking thread itself where it walks alone.
// Its state is one record, status, each field with its owner.
#include "status_line.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "printable.h"
#include "report.h"
#include "settings.h"  // WORKERS_LIMIT
#include "walk_state.h"

int status_on;

// A walking thread's counts and the path it last started on. The path is
// written under a sequence count, odd while it is being written, so that a
// reader that saw the count change reads again; its words are atomics, so
// that a torn read is a wrong value thrown away, never a data race.
enum { PATH_WORDS = PATH_BUFFER / 8 + 1 };
struct alignas(64) status_slot {
    std::atomic<long> counts[LIVE_COUNTS];
    std::atomic<unsigned> path_seq;
    std::atomic<unsigned long> path_words[PATH_WORDS];
};
// One for each worker and the main thread; a thread past them shares the
// last one, adding with a locked instruction, and publishes no path.
enum { SLOT_COUNT = WORKERS_LIMIT + 2 };

struct status_state {
    // Each claimed by one thread, which alone writes its counts and path;
    // the last one's counts are shared by any threads past the others,
    // which add with a locked instruction.
    status_slot slots[SLOT_COUNT];
    std::atomic<int> slots_taken;

    // What is on the terminal, under term_lock.
    std::mutex term_lock;
    int drawn;         // the line is on the terminal, the cursor at its end
    int stopped;       // the line is gone for good
    int open_line[2];  // a stream's last write ended inside a line

    // Set by status_start before any other thread runs, then fixed; the
    // pair by the pair driver.
    int pairs;
    long long started;
    std::atomic<int> pair_number;

    // The drawing thread and its stop, under draw_lock; drawer and
    // drawer_running by status_start and status_stop.
    std::mutex draw_lock;
    std::condition_variable draw_wake;
    bool draw_quit;
    pthread_t drawer;
    int drawer_running;

    std::atomic<int> resized;  // set by the SIGWINCH handler, taken by the drawer

    // The walking thread, where it draws.
    unsigned walker_entries;
    long long next_tick_ms;
    int tick_columns;

    // The drawing thread: which slot's path it showed last (-1: none yet),
    // and the path sequence it last saw of each slot.
    unsigned seen_seq[SLOT_COUNT];
    int shown_slot = -1;
    char shown_path[PATH_BUFFER];
};
static status_state status;

// The running thread's slot, claimed as it first counts.
struct own_slot_state {
    status_slot *slot;
    int shared;  // the last slot, shared with others
};
static thread_local own_slot_state own;

static status_slot *slot()
{
    if (own.slot == nullptr) {
        int i = status.slots_taken.fetch_add(1);
        own.shared = i >= SLOT_COUNT - 1;
        own.slot = &status.slots[own.shared ? SLOT_COUNT - 1 : i];
    }
    return own.slot;
}

// Release: a change is seen by the drawing thread only with every entry
// counted compared before it on this thread.
static void add_to(status_slot *s, live_count which, long n)
{
    std::atomic<long> &count = s->counts[which];
    if (own.shared)
        count.fetch_add(n, std::memory_order_release);
    else
        count.store(count.load(std::memory_order_relaxed) + n, std::memory_order_release);
}

void status_add(live_count which, long n)
{
    add_to(slot(), which, n);
}

static void publish_path(status_slot *s, const char *path)
{
    size_t length = strlen(path);
    if (length >= PATH_BUFFER)
        length = PATH_BUFFER - 1;
    unsigned seq = s->path_seq.load(std::memory_order_relaxed);
    s->path_seq.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    // The words up to the one that holds the terminating null.
    for (size_t i = 0; i * 8 <= length; i++) {
        unsigned long word = 0;
        size_t n = length - i * 8 < 8 ? length - i * 8 : 8;
        memcpy(&word, path + i * 8, n);
        s->path_words[i].store(word, std::memory_order_relaxed);
    }
    s->path_seq.store(seq + 2, std::memory_order_release);
}

// The slot's path into out (PATH_BUFFER bytes): 0, or -1 when its thread
// was writing it meanwhile.
static int read_path(status_slot *s, char *out)
{
    unsigned seq = s->path_seq.load(std::memory_order_acquire);
    if (seq & 1)
        return -1;
    size_t at = 0;
    for (size_t i = 0; i < PATH_WORDS; i++) {
        unsigned long word = s->path_words[i].load(std::memory_order_relaxed);
        size_t n = at + 8 <= PATH_BUFFER ? 8 : PATH_BUFFER - at;
        memcpy(out + at, &word, n);
        if (memchr(out + at, 0, n) != nullptr)
            break;
        at += n;
    }
    out[PATH_BUFFER - 1] = '\0';
    std::atomic_thread_fence(std::memory_order_acquire);
    return s->path_seq.load(std::memory_order_relaxed) == seq ? 0 : -1;
}

// The counts the line shows, read in one place. The changes first, each
// with acquire, then the entries compared: every entry a change was seen
// for was counted compared before it, on its thread or on the one that
// handed it on, so that no count the line shows runs ahead of compared.
static void read_counts(long counts[LIVE_COUNTS])
{
    for (int c = 0; c < LIVE_COUNTS; c++)
        counts[c] = 0;
    int taken = status.slots_taken.load(std::memory_order_acquire);
    for (int i = 0; i < taken && i < SLOT_COUNT; i++)
        for (int c = live_compared + 1; c < LIVE_COUNTS; c++)
            counts[c] += status.slots[i].counts[c].load(std::memory_order_acquire);
    // Again: a slot taken meanwhile may hold the entries of those changes.
    taken = status.slots_taken.load(std::memory_order_acquire);
    for (int i = 0; i < taken && i < SLOT_COUNT; i++)
        counts[live_compared] +=
            status.slots[i].counts[live_compared].load(std::memory_order_relaxed);
}

int status_walker_draws;

void status_entry(const char *path)
{
    status_slot *s = slot();
    add_to(s, live_compared, 1);
    if (status_walker_draws) {
        if ((++status.walker_entries & 63) == 0)
            status_tick(path);
    } else if (!own.shared) {
        publish_path(s, path);
    }
}

static const char erase[] = "\r\x1b[K";

// The stream's write: the status line cleared, then the text, all under the
// terminal's lock. The stream sees the real write's failure, so that a lost
// log is reported as it would be without the status line.
static ssize_t terminal_write(void *cookie, const char *text, size_t size)
{
    int fd = (int)(long)cookie;
    std::lock_guard<std::mutex> hold(status.term_lock);
    if (status.drawn) {
        status.drawn = 0;
        if (write_whole(fd, erase, sizeof erase - 1) != 0)
            return -1;
    }
    if (size == 0)
        return 0;
    if (write_whole(fd, text, size) != 0)
        return -1;
    status.open_line[fd == 1 ? 0 : 1] = text[size - 1] != '\n';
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
    status.resized.store(1);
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

// The character at text[at]: its bytes, and its columns in *width. A valid
// UTF-8 sequence is one character, any other byte one the terminal shows as
// one mark.
static size_t char_at(const unsigned char *p, size_t at, size_t length, int *width)
{
    unsigned c;
    size_t n = utf8_sequence(p + at, length - at, &c);
    if (n == 0)
        n = 1;
    *width = n > 1 && wide(c) ? 2 : 1;
    return n;
}

size_t status_fit(const char *text, size_t length, int columns)
{
    const unsigned char *p = (const unsigned char *)text;
    size_t at = 0;
    int used = 0;
    while (at < length) {
        int w;
        size_t n = char_at(p, at, length, &w);
        if (used + w > columns)
            break;
        used += w;
        at += n;
    }
    return at;
}

// bytes in the largest unit that keeps a figure of 1 or more, cut (never
// rounded) to a tenth: the line never shows more than was written.
static void format_bytes(char *out, size_t size, long bytes)
{
    const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    int u = 0;
    while (u < 5 && bytes >> (10 * (u + 1)) > 0)
        u++;
    if (u == 0) {
        snprintf(out, size, "%ld B", bytes);
        return;
    }
    // The whole units and the tenths of the rest apart, so that no product
    // overflows.
    long whole = bytes >> (10 * u), rest = bytes & ((1L << (10 * u)) - 1);
    long tenths = whole * 10 + (rest * 10 >> (10 * u));
    snprintf(out, size, "%ld.%ld %s", tenths / 10, tenths % 10, units[u]);
}

// The fields in the order shown, and the order in which they are kept
// when the columns are too few: the elapsed time and the counts first,
// then the bytes and the rate; the path takes what is left.
enum {
    FIELD_TIME,
    FIELD_PAIR,
    FIELD_COMPARED,
    FIELD_CREATED,
    FIELD_REPLACED,
    FIELD_REMOVED,
    FIELD_MOVED,
    FIELD_WRITTEN,
    FIELD_RATE,
    FIELD_BYTE_RATE,
    FIELDS
};
static const int kept_first[FIELDS] = {FIELD_TIME,    FIELD_COMPARED, FIELD_CREATED,
                                       FIELD_REPLACED, FIELD_REMOVED,  FIELD_MOVED,
                                       FIELD_WRITTEN,  FIELD_RATE,     FIELD_PAIR,
                                       FIELD_BYTE_RATE};
// Fewer columns left than this, and the path is left out.
enum { PATH_LEAST = 12 };

// The path in at most columns, cut from its left: "..." and its last names
// that fit, or the end of its last name when that alone is too long.
static void place_path(const char *path, int columns, char *out, size_t size)
{
    const unsigned char *p = (const unsigned char *)path;
    size_t length = strlen(path);
    size_t at = status_fit(path, length, columns);
    if (at == length) {
        snprintf(out, size, "%s", path);
        return;
    }
    int total = 0, w;
    for (size_t i = 0; i < length; total += w)
        i += char_at(p, i, length, &w);
    // The first place from the left from which the rest fits after "...",
    // and the first such place at a slash.
    size_t cut = length, slash = length;
    int before = 0;
    for (size_t i = 0; i < length;) {
        size_t n = char_at(p, i, length, &w);
        if (total - before <= columns - 3) {
            if (cut == length)
                cut = i;
            if (path[i] == '/') {
                slash = i;
                break;
            }
        }
        before += w;
        i += n;
    }
    snprintf(out, size, "...%s", path + (slash < length ? slash : cut));
}

// Appends separator and text to line (of size bytes), as much as fits.
static void append(char *line, size_t size, const char *separator, const char *text)
{
    size_t at = strlen(line);
    snprintf(line + at, size - at, "%s%s", separator, text);
}

// Each field's text for the figures; "" for a field not shown.
static void field_texts(const status_figures &f, char text[FIELDS][64])
{
    long s = (long)(f.elapsed_ms / 1000);
    double seconds = f.elapsed_ms > 0 ? f.elapsed_ms / 1000.0 : 0.001;
    snprintf(text[FIELD_TIME], 64, "%ld:%02ld:%02ld", s / 3600, s % 3600 / 60, s % 60);
    text[FIELD_PAIR][0] = '\0';
    if (f.pairs > 1)
        snprintf(text[FIELD_PAIR], 64, "%d/%d", f.pair, f.pairs);
    snprintf(text[FIELD_COMPARED], 64, "compared %ld", f.counts[live_compared]);
    // The changes, as the log's statistics, only when not 0.
    const struct {
        int field;
        const char *name;
        int count;
    } changes[] = {{FIELD_CREATED, "created", live_created},
                   {FIELD_REPLACED, "replaced", live_replaced},
                   {FIELD_REMOVED, "removed", live_removed},
                   {FIELD_MOVED, "moved", live_moved}};
    for (const auto &c : changes) {
        text[c.field][0] = '\0';
        if (f.counts[c.count] != 0)
            snprintf(text[c.field], 64, "%s %ld", c.name, f.counts[c.count]);
    }
    long written = f.counts[live_written];
    char bytes[32];
    format_bytes(bytes, sizeof bytes, written);
    snprintf(text[FIELD_WRITTEN], 64, "written %s", bytes);
    snprintf(text[FIELD_RATE], 64, "%.0f entries/s", f.counts[live_compared] / seconds);
    format_bytes(bytes, sizeof bytes, (long)(written / seconds));
    snprintf(text[FIELD_BYTE_RATE], 64, "%s/s", bytes);
    if (written == 0)
        text[FIELD_BYTE_RATE][0] = '\0';
}

size_t status_compose(const status_figures &f, const char *path, char *line, size_t size,
                      int columns)
{
    char text[FIELDS][64];
    field_texts(f, text);
    // Kept in their order while they fit. A change left out would read as
    // 0 (those are left out when 0): "..." then says that more did not
    // fit, room kept for it while one of them is still to come.
    int shown[FIELDS] = {}, used = 0, all = 1, more = 0;
    for (int k = 0; k < FIELDS; k++) {
        int field = kept_first[k];
        int length = (int)strlen(text[field]);
        if (length == 0)
            continue;
        int need = length + (used > 0);
        int changes_to_come = 0;
        for (int j = k + 1; j < FIELDS && kept_first[j] <= FIELD_MOVED; j++)
            changes_to_come |= text[kept_first[j]][0] != '\0';
        if (used + need + (changes_to_come ? 4 : 0) > columns) {
            all = 0;
            more = field >= FIELD_COMPARED && field <= FIELD_MOVED;
            break;
        }
        shown[field] = 1;
        used += need;
    }
    line[0] = '\0';
    for (int field = 0; field < FIELDS; field++) {
        if (shown[field])
            append(line, size, line[0] ? " " : "", text[field]);
    }
    if (more && used + 4 <= columns)
        append(line, size, " ", "...");
    int left = columns - used - 1;
    if (all && path[0] != '\0' && left >= PATH_LEAST) {
        char cut[4 * PATH_BUFFER];
        place_path(path, left, cut, sizeof cut);
        append(line, size, " ", cut);
    }
    return strlen(line);
}

// The path for a line of a parallel walk: of the threads that started on
// an entry since the last line, the next after the one shown last, so that
// each busy thread is shown in turn; when none did, the path shown last,
// which its thread is still on.

static const char *current_path()
{
    int taken = status.slots_taken.load(std::memory_order_acquire);
    int n = taken < SLOT_COUNT - 1 ? taken : SLOT_COUNT - 1;
    int pick = -1;
    for (int k = 1; k <= n; k++) {
        int i = (status.shown_slot + k) % n;
        unsigned seq = status.slots[i].path_seq.load(std::memory_order_relaxed);
        if (seq != status.seen_seq[i] && pick < 0)
            pick = i;
        status.seen_seq[i] = seq;
    }
    // A path changes between entries: a few tries find it still.
    char path[PATH_BUFFER];
    for (int tries = 0; pick >= 0 && tries < 8; tries++) {
        if (read_path(&status.slots[pick], path) == 0) {
            memcpy(status.shown_path, path, sizeof path);
            status.shown_slot = pick;
            break;
        }
    }
    return status.shown_path;
}

static void draw(int columns, const char *path)
{
    status_figures f;
    f.elapsed_ms = clock_ms(CLOCK_MONOTONIC) - status.started;
    f.pair = status.pair_number.load(std::memory_order_relaxed);
    f.pairs = status.pairs;
    read_counts(f.counts);
    const char *shown = printable(path);
    // Drawn by one thread only: the drawing thread or the one walking one.
    static char line[4 * PATH_BUFFER + 512];
    line[0] = '\r';
    // One column kept free: a line that fills the last one would wrap on
    // some terminals.
    size_t length = 1 + status_compose(f, shown, line + 1, sizeof line - 4, columns - 1);
    memcpy(line + length, "\x1b[K", 3);
    length += 3;
    std::lock_guard<std::mutex> hold(status.term_lock);
    if (status.stopped || status.open_line[0] || status.open_line[1])
        return;
    // A terminal that refuses the line refuses the log too, which says so.
    if (write_whole(2, line, length) == 0)
        status.drawn = 1;
}

static void *draw_main(void *)
{
    int columns = terminal_width();
    std::unique_lock<std::mutex> hold(status.draw_lock);
    while (!status.draw_quit) {
        // Ten times a second at most, and the line is never older than
        // that: a write that cleared it is followed by a new one soon.
        status.draw_wake.wait_for(hold, std::chrono::milliseconds(100));
        if (status.draw_quit || clock_ms(CLOCK_MONOTONIC) - status.started < 500)
            continue;
        hold.unlock();
        if (status.resized.exchange(0))
            columns = terminal_width();
        draw(columns, current_path());
        hold.lock();
    }
    free_walk_state();  // what printable() took on this thread
    return nullptr;
}

void status_tick(const char *path)
{
    long long now = clock_ms(CLOCK_MONOTONIC);
    if (now < status.next_tick_ms || now - status.started < 500)
        return;
    status.next_tick_ms = now + 100;
    if (status.resized.exchange(0))
        status.tick_columns = terminal_width();
    draw(status.tick_columns, path);
}

void status_waiting(const char *text)
{
    if (!status_on)
        return;
    publish_path(slot(), text);
    if (status_walker_draws) {
        status.next_tick_ms = 0;
        status_tick(text);
    }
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
    status.started = started_ms;
    status.pairs = pair_count;
    status_on = 1;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = note_resize;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, nullptr);
    if (!threads) {
        status_walker_draws = 1;
        status.tick_columns = terminal_width();
        return;
    }
    // The drawer takes no signal: the stop and resize handlers run on the
    // walking threads, where they interrupt nothing the drawer holds.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    status.drawer_running = pthread_create(&status.drawer, nullptr, draw_main, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void status_pair(int number)
{
    status.pair_number.store(number, std::memory_order_relaxed);
}

void status_stop()
{
    if (!status_on)
        return;
    {
        std::lock_guard<std::mutex> hold(status.term_lock);
        if (status.stopped)
            return;
        status.stopped = 1;
        if (status.drawn) {
            status.drawn = 0;
            write_whole(2, erase, sizeof erase - 1);
        }
    }
    {
        std::lock_guard<std::mutex> hold(status.draw_lock);
        status.draw_quit = true;
    }
    status.draw_wake.notify_all();
    if (status.drawer_running && !pthread_equal(status.drawer, pthread_self()))
        pthread_join(status.drawer, nullptr);
    status.drawer_running = 0;
}
