// held_log.cpp - the log of a parallel walk. A task's log is held back as
// records, and one thread, the emitter, writes the records of all tasks in
// walk order: a task's records, where a run of names was handed on, include
// the child task, whose records come there. So the log is that of one
// thread, progress lines and errors included.
//
// A task's thread writes its records into a block of its own, with no lock
// and no wake, and hands the block to the emitter when it is full, when the
// task ends and before the thread waits for anything: so the emitter, and
// whoever waits on a task, sees a batch of records at a time, and a thread
// never waits while holding records the emitter needs.
//
// Nothing here allocates through the C++ library, which would throw when
// memory runs out: a record that cannot get memory is written by the
// thread that wanted it, in its turn.
#include "held_log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "actions.h"
#include "report.h"
#include "status_line.h"
#include "stop.h"
#include "walk_task.h"

// An entry's record holding only what its path does not share with the
// entry record before it in the log: a two-byte length of the shared start,
// then the rest. A tree of a million entries names them all for the
// progress lines; most differ from the one before in their last name.
enum { LOG_ENTRY_TAIL = LOG_FATAL + 1 };
static const size_t ENTRY_SHARED_MIN = 3;

// Back-pressure on the held-back log. Past HELD_CAP bytes of records not yet
// written, a task that is not being emitted waits before its next record
// until they are down to half. So the records stay under HELD_CAP plus one
// block a thread (BLOCK_MAX, or one longer line), and the records naming
// child tasks, which are never held up, since their owner must go on to
// start them - while the emitter is at a task that has started. While it
// waits for a task no thread has started yet, no task waits: the records
// then grow for as long as that task's owner takes to start it. A wait stalls
// every worker but the head's, so the cap lies well above the log of a tree
// of 100 000 entries (about 10 MiB), which then never waits.
static const long HELD_CAP = 32L << 20;

static struct held_state {
    // Records handed over but not yet emitted, and the task being emitted:
    // written by task threads and the emitter.
    std::atomic<long> bytes;
    std::atomic<walk_task *> head;
    // The emitter waits for a task that no thread has started yet: then no
    // task may wait for held records to go, or none might ever start it.
    std::atomic<bool> head_unstarted;
    // The tasks held back, waiting under lock.
    std::mutex lock;
    std::condition_variable wake;
    std::atomic<int> waiters;
    // The path of the last entry record written, which the next one's may
    // share: the thread writing the log in its turn.
    char shown_entry[PATH_BUFFER];
} held;

static void emit_record(int type, const char *text, size_t length);

// Puts the block being filled on the task's list, under the task's lock,
// waking the emitter only if it waits for the task.
static void hand_over_locked(walk_task *t)
{
    log_block *b = t->filling;
    if (b == nullptr)
        return;
    t->filling = nullptr;
    b->next = nullptr;
    if (t->last)
        t->last->next = b;
    else
        t->first = b;
    t->last = b;
    held.bytes += (long)b->used;
    if (t->emitter_waiting)
        t->wake.notify_all();
}

bool being_emitted(const walk_task *t)
{
    return held.head.load(std::memory_order_relaxed) == t;
}

void hand_over(walk_task *t)
{
    if (t->filling == nullptr)
        return;
    std::lock_guard<std::mutex> hold(t->lock);
    hand_over_locked(t);
}

// The task's last block shrinks to its records: a task done ahead of the
// emitter keeps it until the emitter gets there.
void finish(walk_task *t)
{
    free(t->last_entry);
    t->last_entry = nullptr;
    t->last_entry_len = t->last_entry_size = 0;
    log_block *b = t->filling;
    if (b != nullptr && b->used < b->size / 2) {
        log_block *smaller = (log_block *)realloc(b, sizeof(log_block) + b->used);
        if (smaller != nullptr) {
            smaller->size = smaller->used;
            t->filling = smaller;
        }
    }
    std::lock_guard<std::mutex> hold(t->lock);
    hand_over_locked(t);
    t->done = true;
    t->wake.notify_all();
}

// Holds a record in the task's own block; -1 when there is no memory for
// it. Each record is its type, its length, its text and a NUL.
static int append_record(walk_task *t, int type, const char *text, size_t length)
{
    size_t need = 1 + sizeof(size_t) + length + 1;
    log_block *b = t->filling;
    if (b == nullptr || b->size - b->used < need) {
        hand_over(t);
        size_t size = need > t->next_size ? need : t->next_size;
        b = (log_block *)malloc(sizeof(log_block) + size);
        if (b == nullptr)
            return -1;
        b->next = nullptr;
        b->used = 0;
        b->size = size;
        t->filling = b;
        if (t->next_size < BLOCK_MAX)
            t->next_size *= 2;
    }
    char *p = b->data + b->used;
    *p = (char)type;
    memcpy(p + 1, &length, sizeof length);
    memcpy(p + 1 + sizeof length, text, length);
    p[1 + sizeof length + length] = '\0';
    b->used += need;
    return 0;
}

// Waits, holding the task's lock, until the emitter waits on the task with
// nothing of it left: every part of the walk before this point is written,
// so it is done.
static void wait_turn_locked(walk_task *t, std::unique_lock<std::mutex> &hold)
{
    hand_over_locked(t);
    while (!(t->emitter_waiting && t->first == nullptr))
        t->wake.wait(hold);
}

// A record that cannot be held is written by the task's own thread in its
// turn, while the emitter waits on the task: the log keeps its order.
static void write_in_turn(walk_task *t, int type, const char *text, size_t length)
{
    std::unique_lock<std::mutex> hold(t->lock);
    wait_turn_locked(t, hold);
    emit_record(type, text, length);
}

// A task that is not being emitted waits while too much is held back,
// unless the emitter waits for a task no thread has started yet, which its
// owner will start once it gets there. Every change of what it waits on is
// followed by wake_held, but for a stop: the signal handler cannot wake it,
// so it looks at the stop again now and then.
static void hold_back(walk_task *t)
{
    if (held.bytes.load(std::memory_order_relaxed) <= HELD_CAP || held.head.load() == t)
        return;
    hand_over(t);
    std::unique_lock<std::mutex> hold(held.lock);
    held.waiters++;
    while (held.bytes.load() > HELD_CAP / 2 && held.head.load() != t &&
           !held.head_unstarted.load() && !stop_signal)
        held.wake.wait_for(hold, std::chrono::milliseconds(20));
    held.waiters--;
}

// Wakes the held-back tasks after a change of what they wait on. Under the
// lock they check it under, so that no wakeup falls between a check and its
// wait; a task that counts itself a waiter after the change sees it.
static void wake_held()
{
    if (held.waiters.load() == 0)
        return;
    std::lock_guard<std::mutex> hold(held.lock);
    held.wake.notify_all();
}

int task_log(int type, const char *text, size_t length)
{
    walk_task *t = walker.task;
    if (type != LOG_CHILD)
        hold_back(t);
    else
        t->last_entry_len = 0;
    if (append_record(t, type, text, length) == 0)
        return 0;
    if (type == LOG_CHILD)
        return -1;  // the owner walks those names itself
    write_in_turn(t, type, text, length);
    return 0;
}

void task_print(int type, const char *format, va_list args)
{
    std::unique_lock<std::mutex> hold(walker.task->lock);
    wait_turn_locked(walker.task, hold);
    if (type == LOG_ERR) {
        flush_log();
        vfprintf(stderr, format, args);
    } else {
        vprintf(format, args);
    }
}

// Keeps path as the task's last entry; without memory for it the next
// entry's record is whole.
static void remember_entry(walk_task *t, const char *path, size_t len)
{
    if (len + 1 > t->last_entry_size) {
        size_t size = len + 1 > 256 ? len + 1 : 256;
        char *bigger = (char *)realloc(t->last_entry, size);
        if (bigger == nullptr) {
            t->last_entry_len = 0;
            return;
        }
        t->last_entry = bigger;
        t->last_entry_size = size;
    }
    memcpy(t->last_entry, path, len);
    t->last_entry_len = len;
}

void task_entry(const char *path)
{
    walk_task *t = walker.task;
    if (!progress) {
        t->entries++;
        return;
    }
    size_t len = strlen(path), shared = 0;
    while (shared < t->last_entry_len && shared < len && t->last_entry[shared] == path[shared])
        shared++;
    remember_entry(t, path, len);
    if (shared < ENTRY_SHARED_MIN) {
        task_log(LOG_ENTRY, path, len);
        return;
    }
    char tail[2 + PATH_BUFFER];
    uint16_t start = (uint16_t)shared;
    memcpy(tail, &start, sizeof start);
    memcpy(tail + sizeof start, path + shared, len - shared);
    task_log(LOG_ENTRY_TAIL, tail, sizeof start + len - shared);
}

void task_fatal(const char *text)
{
    task_log(LOG_FATAL, text, strlen(text));
    hand_over(walker.task);
    // The emitter ends the run once the log before this is written; this
    // thread changes nothing more.
    worker_parked();
    for (;;)
        pause();
}

void wait_for_turn()
{
    walk_task *t = walker.task;
    if (t == nullptr)
        return;
    std::unique_lock<std::mutex> hold(t->lock);
    wait_turn_locked(t, hold);
}

// Ends the run at a fatal error, once the log before it is written: the
// workers stop at their next safe point, each removing a copy it was
// making, and the process ends without running static destructors, which
// threads still waiting for their turn could be using.
[[noreturn]] static void end_fatal(const char *text, size_t length)
{
    status_stop();
    flush_log();
    fwrite(text, 1, length, stderr);
    stop_signal = STOP_FATAL;
    // This thread is a worker when it writes the end in its own turn.
    int self = walker.task != nullptr;
    for (int waited = 0; busy_workers() > self && waited < 2000; waited++)
        usleep(1000);
    flush_log();
    write_reports_at_fatal();
    _exit(16);
}

static const char *entry_path(int type, const char *text, size_t length)
{
    size_t start = 0;
    if (type == LOG_ENTRY_TAIL) {
        uint16_t shared;
        memcpy(&shared, text, sizeof shared);
        start = shared;
        text += sizeof shared;
        length -= sizeof shared;
    }
    memcpy(held.shown_entry + start, text, length);
    held.shown_entry[start + length] = '\0';
    return held.shown_entry;
}

// Writes one record as the thread walking alone would have.
static void emit_record(int type, const char *text, size_t length)
{
    switch (type) {
    case LOG_OUT: fwrite(text, 1, length, stdout); break;
    case LOG_ERR:
        flush_log();
        fwrite(text, 1, length, stderr);
        break;
    case LOG_ENTRY:
    case LOG_ENTRY_TAIL:
        count_entry(entry_path(type, text, length));
        break;
    case LOG_CHILD: {
        walk_task *child, *outer = held.head.load();
        memcpy(&child, text, sizeof child);
        emit(child, outer);
        break;
    }
    case LOG_FATAL: end_fatal(text, length);
    }
}

static void set_head(walk_task *t)
{
    held.head = t;
    wake_held();
}

// Writes the task's records as they come, its children's in their places,
// until it is done; then lets it go, the task outer being emitted again.
void emit(walk_task *t, walk_task *outer)
{
    set_head(t);
    std::unique_lock<std::mutex> hold(t->lock);
    for (;;) {
        if (t->first == nullptr) {
            if (t->done)
                break;
            held.head_unstarted = t->state.load() == TASK_QUEUED;
            if (held.head_unstarted)
                wake_held();
            t->emitter_waiting = true;
            t->wake.notify_all();  // a step that waits for its turn may go on
            t->wake.wait(hold);
            t->emitter_waiting = false;
            held.head_unstarted = false;
            continue;
        }
        log_block *list = t->first;
        t->first = t->last = nullptr;
        hold.unlock();
        while (list) {
            for (size_t at = 0; at < list->used;) {
                int type = (unsigned char)list->data[at];
                size_t length;
                memcpy(&length, list->data + at + 1, sizeof length);
                const char *text = list->data + at + 1 + sizeof length;
                at += 1 + sizeof length + length + 1;
                emit_record(type, text, length);
            }
            held.bytes -= (long)list->used;
            log_block *next = list->next;
            free(list);
            list = next;
        }
        wake_held();
        hold.lock();
    }
    hold.unlock();
    count_compared(t->entries);
    // Before it goes, so that no thread finds a head that is gone.
    set_head(outer);
    release(t);
}

// Formats a line of the log: written at once by the thread that walks
// alone, held in its task by a worker of a parallel walk.
void log_line(int type, const char *format, va_list args)
{
    if (walker.task == nullptr) {
        if (type == LOG_ERR) {
            flush_log();
            vfprintf(stderr, format, args);
        } else {
            vprintf(format, args);
        }
        return;
    }
    char line[1024];
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(line, sizeof line, format, args);
    if (n < 0) {
        va_end(again);
        return;
    }
    if ((size_t)n < sizeof line) {
        task_log(type, line, (size_t)n);
    } else {
        char *longer = (char *)malloc((size_t)n + 1);
        if (longer == nullptr) {
            task_print(type, format, again);
        } else {
            vsnprintf(longer, (size_t)n + 1, format, again);
            task_log(type, longer, (size_t)n);
            free(longer);
        }
    }
    va_end(again);
}
