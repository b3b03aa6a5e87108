// tasks.cpp - the parallel walk. Worker threads walk runs of a directory's
// names as tasks; every thread has its own walk state (walk_state.h).
// A task's log is held back as records, and one thread, the emitter, writes
// the records of all tasks in walk order: a task's records, where a run of
// names was handed on, include the child task, whose records come there.
// So the log is that of one thread, progress lines and errors included.
//
// Shared state and its owners:
// - the queue of tasks not yet started: queue_lock;
// - a task's records, its done flag and emitter_waiting: the task's lock;
// - held_bytes (records written but not yet emitted) and head (the task
//   being emitted): atomics, written by task threads and the emitter;
// - everything else a task reads (its names, its parent's listings and
//   levels) stays put until the task is done, which its owner waits for.
#include "tasks.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "actions.h"
#include "dir_levels.h"
#include "exceptions.h"
#include "printable.h"
#include "run.h"
#include "stop.h"

enum { TASK_ROOT, TASK_NAMES };
enum { TASK_QUEUED, TASK_RUNNING };

// Records held back beyond this make a task that is not being emitted wait
// (back-pressure), so that memory stays bounded however far ahead it is.
static const long HELD_CAP = 8L << 20;
// The most names one task takes from a merge.
static const long RUN_MAX = 256;

struct log_block {
    log_block *next;
    size_t used, size;
    char data[];
};

struct walk_task {
    int kind;
    walk_node node;     // the root, or the directory of the names
    merge_range names;  // TASK_NAMES: its names, of the directory node
    level_loan loan;    // TASK_NAMES: the directory's levels
    walk_copy start;    // what it copies of the walk state that made it
    std::string key;    // its first target path: the queue runs in walk order

    int rc = 0;
    int changed = 0, opened = 0;  // marks on the directory's level

    std::mutex lock;
    std::condition_variable wake;
    log_block *first = nullptr, *last = nullptr;
    bool done = false;
    bool emitter_waiting = false;
    long entries = 0;   // entries visited, when no progress line needs their paths

    std::atomic<int> state{TASK_QUEUED};
    // The emitter, the thread that runs it and the one that waits for it.
    std::atomic<int> refs{3};
};

struct walk_order {
    bool operator()(const walk_task *a, const walk_task *b) const
    {
        int c = compare_walk_order(a->key.data(), (int)a->key.size(), b->key.data(),
                                   (int)b->key.size());
        return c != 0 ? c < 0 : a < b;
    }
};

static std::mutex queue_lock;
static std::condition_variable queue_wake;
static std::set<walk_task *, walk_order> queue;
static std::atomic<int> queued;
static bool shutting_down;
static std::vector<pthread_t> workers;
static int worker_count;

static std::atomic<long> held_bytes;
static std::atomic<walk_task *> head;
// The emitter waits for a task that no thread has started yet: then no
// task may wait for held records to go, or none might ever start it.
static std::atomic<bool> head_unstarted;
static std::mutex held_lock;
static std::condition_variable held_wake;
static std::atomic<int> held_waiters;

static void release(walk_task *t)
{
    if (t->refs.fetch_sub(1) != 1)
        return;
    for (log_block *b = t->first; b;) {
        log_block *next = b->next;
        free(b);
        b = next;
    }
    free_walk_copy(&t->start);
    delete t;
}

static void finish(walk_task *t)
{
    std::lock_guard<std::mutex> hold(t->lock);
    t->done = true;
    t->wake.notify_all();
}

// Takes a queued task for the calling thread; false when a worker has it.
static bool claim(walk_task *t)
{
    std::lock_guard<std::mutex> hold(queue_lock);
    if (t->state.load() != TASK_QUEUED)
        return false;
    queue.erase(t);
    queued--;
    t->state = TASK_RUNNING;
    return true;
}

static void enqueue(walk_task *t)
{
    {
        std::lock_guard<std::mutex> hold(queue_lock);
        queue.insert(t);
        queued++;
    }
    queue_wake.notify_one();
}

static void append_record(walk_task *t, int type, const char *text, size_t length)
{
    size_t need = 1 + sizeof(size_t) + length;
    std::lock_guard<std::mutex> hold(t->lock);
    log_block *b = t->last;
    if (b == nullptr || b->size - b->used < need) {
        size_t size = need > 16384 ? need : 16384;
        b = (log_block *)malloc(sizeof(log_block) + size);
        if (b == nullptr) {
            // The log cannot be held: the run cannot go on truthfully.
            flush_log();
            fprintf(stderr, "Out of memory\n");
            _exit(16);
        }
        b->next = nullptr;
        b->used = 0;
        b->size = size;
        if (t->last)
            t->last->next = b;
        else
            t->first = b;
        t->last = b;
    }
    char *p = b->data + b->used;
    *p = (char)type;
    memcpy(p + 1, &length, sizeof length);
    memcpy(p + 1 + sizeof length, text, length);
    b->used += need;
    held_bytes += (long)need;
    if (t->emitter_waiting)
        t->wake.notify_all();
}

// A task that is not being emitted waits while too much is held back,
// unless the emitter waits for a task no thread has started yet, which its
// owner will start once it gets there.
static void hold_back(walk_task *t)
{
    if (held_bytes.load() <= HELD_CAP || head.load() == t)
        return;
    std::unique_lock<std::mutex> hold(held_lock);
    held_waiters++;
    while (held_bytes.load() > HELD_CAP / 2 && head.load() != t && !head_unstarted.load() &&
           !stop_signal)
        held_wake.wait_for(hold, std::chrono::milliseconds(20));
    held_waiters--;
}

void task_log(int type, const char *text, size_t length)
{
    walk_task *t = walker.task;
    if (type != LOG_CHILD)
        hold_back(t);
    append_record(t, type, text, length);
}

void task_entry(const char *path)
{
    if (!progress) {
        walker.task->entries++;
        return;
    }
    task_log(LOG_ENTRY, path, strlen(path));
}

void task_fatal(const char *text)
{
    task_log(LOG_FATAL, text, strlen(text));
    // The emitter ends the run once the log before this is written.
    for (;;)
        pause();
}

void wait_for_turn()
{
    walk_task *t = walker.task;
    if (t == nullptr)
        return;
    std::unique_lock<std::mutex> hold(t->lock);
    // The emitter waits on this task with nothing of it left: every part of
    // the walk before this point is written, so it is done.
    while (!(t->emitter_waiting && t->first == nullptr))
        t->wake.wait(hold);
}

int workers_hungry()
{
    return walker.task != nullptr && queued.load(std::memory_order_relaxed) < worker_count &&
           may_lend_levels();
}

// Walks the task's names, or its root, on the thread that took it from the
// queue: the thread takes the task's copy of the walk state and borrows its
// levels.
static void run_taken(walk_task *t)
{
    walker.task = t;
    install_walk_copy(&t->start);
    if (t->kind == TASK_ROOT) {
        t->rc = sync_entry(&t->node, 0, 0);
    } else {
        borrow_level(&t->node, &t->loan);
        t->rc = merge_names(&t->names);
        give_back_level(&t->node, &t->changed, &t->opened);
    }
    // Before the task counts as done, so that the pair's counts are whole
    // once its root is.
    hand_in_stats();
    walker.task = nullptr;
    finish(t);
}

// Walks a task of its own names on the owner's thread, which is at the end
// of its merge: the paths and levels are already its own.
static void run_here(walk_task *t)
{
    walk_task *outer = walker.task;
    walk_copy own;
    copy_walk_state(&own, nullptr);
    walker.task = t;
    install_walk_copy(&t->start);
    t->rc = merge_names(&t->names);
    walker.task = outer;
    install_walk_copy(&own);
    finish(t);
}

static void *worker_main(void *)
{
    for (;;) {
        walk_task *t;
        {
            std::unique_lock<std::mutex> hold(queue_lock);
            while (queue.empty() && !shutting_down)
                queue_wake.wait(hold);
            if (queue.empty())
                break;
            t = *queue.begin();
            queue.erase(queue.begin());
            queued--;
            t->state = TASK_RUNNING;
        }
        run_taken(t);
        release(t);
    }
    free_walk_state();
    return nullptr;
}

int start_workers(int count)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // As deep a walk as the main thread's stack allows.
    pthread_attr_setstacksize(&attr, 16L << 20);
    for (int i = 0; i < count; i++) {
        pthread_t id;
        if (pthread_create(&id, &attr, worker_main, nullptr) != 0)
            break;
        workers.push_back(id);
    }
    pthread_attr_destroy(&attr);
    worker_count = (int)workers.size();
    return worker_count;
}

void stop_workers()
{
    {
        std::lock_guard<std::mutex> hold(queue_lock);
        shutting_down = true;
    }
    queue_wake.notify_all();
    for (pthread_t id : workers)
        pthread_join(id, nullptr);
    workers.clear();
    worker_count = 0;
}

static walk_task *new_task(int kind, const walk_node *node, const char *first_name)
{
    walk_task *t = new walk_task;
    t->kind = kind;
    t->node = *node;
    if (copy_walk_state(&t->start, node) != 0)
        fatal("Out of memory");
    size_t tgt_len = (size_t)node->tgt_len;
    t->key.assign(walker.target_path, tgt_len);
    if (first_name) {
        if (tgt_len > 1)
            t->key += '/';
        t->key += first_name;
    }
    return t;
}

int spawn_rest(const merge_range *range)
{
    const listing *sl = range->sl, *tl = range->tl;
    int si = range->si, ti = range->ti;
    long count = range->count;
    long left = (long)(sl->count - si) + (tl->count - ti);
    if (count >= 0 && count < left)
        left = count;
    long run = left / (2L * worker_count);
    run = run < 1 ? 1 : run > RUN_MAX ? RUN_MAX : run;

    level_loan loan;
    lend_level(range->dir, &loan);
    std::vector<walk_task *> kids;
    while ((si < sl->count || ti < tl->count) && count != 0) {
        const char *name;
        int first_si = si, first_ti = ti;
        next_merged(sl, tl, &si, &ti, &name);
        walk_task *t = new_task(TASK_NAMES, range->dir, name);
        t->loan = loan;
        t->names = merge_range{&t->node, sl, tl, range->created, first_si, first_ti, 1};
        if (count > 0)
            count--;
        while (t->names.count < run && (si < sl->count || ti < tl->count) && count != 0) {
            next_merged(sl, tl, &si, &ti, &name);
            t->names.count++;
            if (count > 0)
                count--;
        }
        task_log(LOG_CHILD, (const char *)&t, sizeof t);
        kids.push_back(t);
        enqueue(t);
    }

    // Walk here, in order, every run no worker has taken, rather than wait
    // for one that a worker has; then join them all in order.
    for (walk_task *t : kids) {
        if (claim(t)) {
            run_here(t);
            release(t);  // as the thread that ran it
        }
    }
    int last_error = 0, changed = 0, opened = 0;
    for (walk_task *t : kids) {
        {
            std::unique_lock<std::mutex> hold(t->lock);
            while (!t->done)
                t->wake.wait(hold);
        }
        if (t->rc != 0)
            last_error = t->rc;
        changed |= t->changed;
        opened |= t->opened;
        release(t);
    }
    take_back_level(range->dir, changed, opened);
    return last_error;
}

static void emit(walk_task *t, walk_task *outer);

// Writes one record as the thread walking alone would have.
static void emit_record(int type, const char *text, size_t length)
{
    switch (type) {
    case LOG_OUT: fwrite(text, 1, length, stdout); break;
    case LOG_ERR:
        flush_log();
        fwrite(text, 1, length, stderr);
        break;
    case LOG_ENTRY: {
        compared++;
        if (compared % 100 == 0) {
            std::string path(text, length);
            printf("Current %7ld ---------> %s\n", compared, printable(path.c_str()));
            flush_log();
        }
        break;
    }
    case LOG_CHILD: {
        walk_task *child, *outer = head.load();
        memcpy(&child, text, sizeof child);
        emit(child, outer);
        break;
    }
    case LOG_FATAL:
        flush_log();
        fwrite(text, 1, length, stderr);
        exit(16);
    }
}

static void set_head(walk_task *t)
{
    head = t;
    if (held_waiters.load() > 0)
        held_wake.notify_all();
}

// Writes the task's records as they come, its children's in their places,
// until it is done; then lets it go, the task outer being emitted again.
static void emit(walk_task *t, walk_task *outer)
{
    set_head(t);
    std::unique_lock<std::mutex> hold(t->lock);
    for (;;) {
        if (t->first == nullptr) {
            if (t->done)
                break;
            head_unstarted = t->state.load() == TASK_QUEUED;
            t->emitter_waiting = true;
            t->wake.notify_all();  // a step that waits for its turn may go on
            t->wake.wait(hold);
            t->emitter_waiting = false;
            head_unstarted = false;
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
                at += 1 + sizeof length + length;
                held_bytes -= (long)(1 + sizeof length + length);
                emit_record(type, text, length);
            }
            log_block *next = list->next;
            free(list);
            list = next;
        }
        if (held_waiters.load() > 0)
            held_wake.notify_all();
        hold.lock();
    }
    hold.unlock();
    compared += t->entries;
    // Before it goes, so that no thread finds a head that is gone.
    set_head(outer);
    release(t);
}

int parallel_walk(walk_node *root)
{
    walk_task *t = new_task(TASK_ROOT, root, nullptr);
    enqueue(t);
    emit(t, nullptr);
    int rc = t->rc;
    release(t);  // as the one that waited for it
    return rc;
}
