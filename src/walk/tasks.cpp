// tasks.cpp - the parallel walk. Worker threads walk runs of a directory's
// names as tasks; every thread has its own walk state (walk_state.h).
// A task's log is held back as records, and one thread, the emitter, writes
// the records of all tasks in walk order: a task's records, where a run of
// names was handed on, include the child task, whose records come there.
// So the log is that of one thread, progress lines and errors included.
//
// Nothing here allocates through the C++ library, which would throw when
// memory runs out: each allocation is checked where it is made, and what
// cannot get memory is done on the thread that wanted it, in walk order.
//
// A task's thread writes its records into a block of its own, with no lock
// and no wake, and hands the block to the emitter when it is full, when the
// task ends and before the thread waits for anything: so the emitter, and
// whoever waits on a task, sees a batch of records at a time, and a thread
// never waits while holding records the emitter needs.
//
// Shared state and its owners:
// - the queue of tasks not yet started: queue_lock;
// - a task's handed-over records, its done flag and emitter_waiting: the
//   task's lock; the block it is filling: the thread running it;
// - held_bytes (records handed over but not yet emitted) and head (the task
//   being emitted): atomics, written by task threads and the emitter;
// - the workers and their count: the thread that starts them (the main
//   thread before the first walk, then the growth thread; worker_growth.cpp);
//   the count is an atomic that tasks read;
// - everything else a task reads (its names, its parent's listings and
//   levels) stays put until the task is done, which its owner waits for.
#include "report.h"
#include "tasks.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "actions.h"
#include "dir_levels.h"
#include "exceptions.h"
#include "run.h"
#include "status_line.h"
#include "stop.h"

enum { TASK_ROOT, TASK_NAMES };
// An entry's record holding only what its path does not share with the
// entry record before it in the log: a two-byte length of the shared start,
// then the rest. A tree of a million entries names them all for the
// progress lines; most differ from the one before in their last name.
enum { LOG_ENTRY_TAIL = LOG_FATAL + 1 };
static const size_t ENTRY_SHARED_MIN = 3;
enum { TASK_QUEUED, TASK_RUNNING };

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
// The most names one task takes from a merge.
static const long RUN_MAX = 256;
// A task's blocks of records start small and double up to BLOCK_MAX: most
// tasks hold a few records, and a task done but not yet emitted keeps its
// blocks until the emitter gets there.
static const size_t BLOCK_MIN = 256, BLOCK_MAX = 16384;
// The most tasks made and not yet emitted. A task done ahead of the emitter
// waits there with what it holds; past this many, the walk makes no new
// tasks, each thread walking on alone, so the memory of the parallel walk
// stays the same whatever the size of the tree. A thousand tasks, a few
// hundred bytes each, keep the workers fed.
static const long TASKS_LIMIT = 1024;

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
    char *key;          // its first target path: the queue runs in walk order
    int key_len;
    walk_task *queue_prev, *queue_next;  // while queued, under queue_lock
    walk_task *next_kid;                 // the next run its owner handed on

    int rc = 0;
    int changed = 0, opened = 0;  // marks on the directory's level

    std::mutex lock;
    std::condition_variable wake;
    log_block *first = nullptr, *last = nullptr;
    // The block the running thread fills, not yet handed over.
    log_block *filling = nullptr;
    size_t next_size = BLOCK_MIN;
    bool done = false;
    bool emitter_waiting = false;
    long entries = 0;   // entries visited, when no progress line needs their paths
    // The running thread's: the target path of the task's last entry
    // record, whose start the next one shares; empty after a child task's
    // record, whose entries come between.
    char *last_entry = nullptr;
    size_t last_entry_len = 0, last_entry_size = 0;

    std::atomic<int> state{TASK_QUEUED};
    // The emitter, the thread that runs it and the one that waits for it.
    std::atomic<int> refs{3};
};

static std::mutex queue_lock;
static std::condition_variable queue_wake;
static walk_task *queue_first, *queue_last;
static std::atomic<int> queued;
static bool shutting_down;
static pthread_t workers[WORKERS_LIMIT];
static std::atomic<int> worker_count;
// The most workers there may be; a walk is running.
static int workers_most;
static std::atomic<bool> walking;
// Workers running a task; a fatal end waits for them to stop.
static std::atomic<int> busy_workers;

static std::atomic<long> held_bytes;
static std::atomic<long> tasks_alive;
static std::atomic<walk_task *> head;
// The emitter waits for a task that no thread has started yet: then no
// task may wait for held records to go, or none might ever start it.
static std::atomic<bool> head_unstarted;
static std::mutex held_lock;
static std::condition_variable held_wake;
static std::atomic<int> held_waiters;

static void free_task(walk_task *t)
{
    for (log_block *b = t->first; b;) {
        log_block *next = b->next;
        free(b);
        b = next;
    }
    free(t->filling);
    free(t->last_entry);
    free_walk_copy(&t->start);
    free(t->key);
    delete t;
    tasks_alive--;
}

static void release(walk_task *t)
{
    if (t->refs.fetch_sub(1) == 1)
        free_task(t);
}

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
    held_bytes += (long)b->used;
    if (t->emitter_waiting)
        t->wake.notify_all();
}

static void hand_over(walk_task *t)
{
    if (t->filling == nullptr)
        return;
    std::lock_guard<std::mutex> hold(t->lock);
    hand_over_locked(t);
}

// The task's last block shrinks to its records: a task done ahead of the
// emitter keeps it until the emitter gets there.
static void finish(walk_task *t)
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

// The queue in walk order. The runs of one merge are queued in order, and
// nothing queued lies between two of them (what would, lies below the names
// of the first): so a run goes right after the one before it while that one
// is queued, else its place is found from the end.
static void queue_insert(walk_task *t, walk_task *before)
{
    walk_task *after = before;
    if (after == nullptr || after->state.load(std::memory_order_relaxed) != TASK_QUEUED) {
        after = queue_last;
        while (after && compare_walk_order(t->key, t->key_len, after->key, after->key_len) < 0)
            after = after->queue_prev;
    }
    t->queue_prev = after;
    t->queue_next = after ? after->queue_next : queue_first;
    if (t->queue_next)
        t->queue_next->queue_prev = t;
    else
        queue_last = t;
    if (after)
        after->queue_next = t;
    else
        queue_first = t;
    queued++;
}

static void queue_remove(walk_task *t)
{
    if (t->queue_prev)
        t->queue_prev->queue_next = t->queue_next;
    else
        queue_first = t->queue_next;
    if (t->queue_next)
        t->queue_next->queue_prev = t->queue_prev;
    else
        queue_last = t->queue_prev;
    queued--;
    t->state = TASK_RUNNING;
    // Its place in the queue is all the key was for.
    free(t->key);
    t->key = nullptr;
}

// Takes a queued task for the calling thread; false when a worker has it.
static bool claim(walk_task *t)
{
    std::lock_guard<std::mutex> hold(queue_lock);
    if (t->state.load() != TASK_QUEUED)
        return false;
    queue_remove(t);
    return true;
}

// Queues the task, which follows the run before (nullptr: none), and wakes
// a worker.
static void enqueue(walk_task *t, walk_task *before)
{
    {
        std::lock_guard<std::mutex> hold(queue_lock);
        queue_insert(t, before);
    }
    queue_wake.notify_one();
}

static void emit_record(int type, const char *text, size_t length);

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
    if (held_bytes.load(std::memory_order_relaxed) <= HELD_CAP || head.load() == t)
        return;
    hand_over(t);
    std::unique_lock<std::mutex> hold(held_lock);
    held_waiters++;
    while (held_bytes.load() > HELD_CAP / 2 && head.load() != t && !head_unstarted.load() &&
           !stop_signal)
        held_wake.wait_for(hold, std::chrono::milliseconds(20));
    held_waiters--;
}

// Wakes the held-back tasks after a change of what they wait on. Under the
// lock they check it under, so that no wakeup falls between a check and its
// wait; a task that counts itself a waiter after the change sees it.
static void wake_held()
{
    if (held_waiters.load() == 0)
        return;
    std::lock_guard<std::mutex> hold(held_lock);
    held_wake.notify_all();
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
    busy_workers--;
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

int workers_hungry(const walk_node *dir)
{
    return walker.task != nullptr &&
           queued.load(std::memory_order_relaxed) < worker_count.load(std::memory_order_relaxed) &&
           tasks_alive.load(std::memory_order_relaxed) < TASKS_LIMIT && may_lend_levels(dir);
}

// Walks the task's names, or its root, on the thread that took it from the
// queue: the thread takes the task's copy of the walk state and borrows its
// levels.
static void run_taken(walk_task *t)
{
    walker.task = t;
    install_walk_copy(&t->start);
    free_walk_copy(&t->start);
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
    free_walk_copy(&t->start);
    t->rc = merge_names(&t->names);
    walker.task = outer;
    install_walk_copy(&own);
    finish(t);
}

// New workers say whether they got the memory of their walk state, each in
// its slot of start_answers (0 until it has said; 1 ready, -1 not); they
// are started together and their answers awaited together, since one at a
// time a few hundred of them take longer than the walk of a warm tree.
static std::mutex start_lock;
static std::condition_variable start_wake;
static signed char start_answers[WORKERS_LIMIT];
static int answers_awaited;

static void answer_start(int slot, int answer)
{
    {
        std::lock_guard<std::mutex> hold(start_lock);
        start_answers[slot] = (signed char)answer;
        answers_awaited--;
    }
    start_wake.notify_one();
}

static void *worker_main(void *arg)
{
    int slot = (int)(intptr_t)arg;
    if (prepare_walk_state() != 0) {
        free_walk_state();
        answer_start(slot, -1);
        return nullptr;
    }
    answer_start(slot, 1);
    for (;;) {
        walk_task *t;
        {
            std::unique_lock<std::mutex> hold(queue_lock);
            while (queue_first == nullptr && !shutting_down)
                queue_wake.wait(hold);
            t = queue_first;
            if (t == nullptr)
                break;
            queue_remove(t);
            busy_workers++;
        }
        run_taken(t);
        release(t);
        busy_workers--;
    }
    free_walk_state();
    return nullptr;
}

// The stack of the deepest walk: LEVEL_LIMIT levels of sync_entry, sync_dir
// and merge_names, well under 1 KiB a level when optimised, several times
// that unoptimised or under the sanitizers; and the calls at its bottom.
static size_t walk_stack_size()
{
    size_t per_level = 1024;
#ifndef __OPTIMIZE__
    per_level *= 4;
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    per_level *= 2;
#endif
    return LEVEL_LIMIT * per_level + (1 << 20);
}

// Starts workers until there are count; the number there are.
static int add_workers(int count)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return worker_count;
    pthread_attr_setstacksize(&attr, walk_stack_size());
    int first = worker_count, end = first;
    {
        std::lock_guard<std::mutex> hold(start_lock);
        answers_awaited = 0;
    }
    // Fewer workers than asked, when threads or their memory run out.
    for (; end < count; end++) {
        start_answers[end] = 0;
        {
            std::lock_guard<std::mutex> hold(start_lock);
            answers_awaited++;
        }
        if (pthread_create(&workers[end], &attr, worker_main, (void *)(intptr_t)end) != 0) {
            std::lock_guard<std::mutex> hold(start_lock);
            answers_awaited--;
            break;
        }
    }
    pthread_attr_destroy(&attr);
    {
        std::unique_lock<std::mutex> hold(start_lock);
        while (answers_awaited > 0)
            start_wake.wait(hold);
    }
    // Those that could not start are gone; the others keep their places.
    int kept = first;
    for (int i = first; i < end; i++) {
        if (start_answers[i] < 0)
            pthread_join(workers[i], nullptr);
        else
            workers[kept++] = workers[i];
    }
    worker_count = kept;
    return kept;
}

int start_workers(int count, int most)
{
    if (most < count)
        most = count;
    size_t stack = walk_stack_size();
    rlimit space;
    if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
        // Under an address-space limit the stacks take an eighth of it at
        // most, so that the walk keeps most of what it has on one thread;
        // and the threads share the one heap unless the limit is far above
        // what their own heaps would set aside at once, 64 MiB each.
        if (space.rlim_cur / 8 / stack < (rlim_t)most)
            most = (int)(space.rlim_cur / 8 / stack);
        if (space.rlim_cur / 8 < (rlim_t)most * (64 << 20))
            mallopt(M_ARENA_MAX, 1);
    }
    if (most > WORKERS_LIMIT)
        most = WORKERS_LIMIT;
    if (count > most)
        count = most;
    add_workers(count);
    // Grown only from a full start: a start cut short ran out of something.
    workers_most = worker_count == count ? most : worker_count.load();
    if (workers_most > worker_count && start_growth() != 0)
        workers_most = worker_count;
    return worker_count;
}

int workers_may_grow()
{
    return walking.load() && worker_count.load() < workers_most;
}

int tasks_waiting()
{
    return queued.load();
}

int grow_workers(int step)
{
    int want = worker_count + step;
    return add_workers(want < workers_most ? want : workers_most);
}

void stop_workers()
{
    stop_growth();
    {
        std::lock_guard<std::mutex> hold(queue_lock);
        shutting_down = true;
    }
    queue_wake.notify_all();
    for (int i = 0; i < worker_count; i++)
        pthread_join(workers[i], nullptr);
    worker_count = 0;
}

// A task of the node's names from first_name on (nullptr: the node
// itself); nullptr when there is no memory for it.
static walk_task *new_task(int kind, const walk_node *node, const char *first_name)
{
    walk_task *t = new (std::nothrow) walk_task();
    if (t == nullptr)
        return nullptr;
    tasks_alive++;
    t->kind = kind;
    t->node = *node;
    size_t len = (size_t)node->tgt_len, name_len = first_name ? strlen(first_name) : 0;
    t->key = (char *)malloc(len + name_len + 2);
    if (t->key == nullptr || copy_walk_state(&t->start, node) != 0) {
        free_task(t);
        return nullptr;
    }
    memcpy(t->key, walker.target_path, len);
    if (first_name) {
        if (len > 1)
            t->key[len++] = '/';
        memcpy(t->key + len, first_name, name_len);
        len += name_len;
    }
    t->key[len] = '\0';
    t->key_len = (int)len;
    return t;
}

int spawn_rest(merge_range *range)
{
    const listing *sl = range->sl, *tl = range->tl;
    long left = (long)(sl->count - range->si) + (tl->count - range->ti);
    if (range->count >= 0 && range->count < left)
        left = range->count;
    long run = left / (2L * worker_count.load(std::memory_order_relaxed));
    run = run < 1 ? 1 : run > RUN_MAX ? RUN_MAX : run;

    level_loan loan;
    lend_level(range->dir, &loan);
    walk_task *kids = nullptr, **last_kid = &kids, *prev_kid = nullptr;
    while ((range->si < sl->count || range->ti < tl->count) && range->count != 0) {
        merge_range names = *range, before = *range;
        names.count = 0;
        const char *first_name = nullptr, *name;
        while (names.count < run && (range->si < sl->count || range->ti < tl->count) &&
               range->count != 0) {
            next_merged(sl, tl, &range->si, &range->ti, &name);
            if (first_name == nullptr)
                first_name = name;
            names.count++;
            if (range->count > 0)
                range->count--;
        }
        walk_task *t = new_task(TASK_NAMES, range->dir, first_name);
        if (t == nullptr || task_log(LOG_CHILD, (const char *)&t, sizeof t) != 0) {
            // No memory for the task or its place in the log: the caller
            // walks these names and the rest itself.
            if (t != nullptr)
                free_task(t);
            *range = before;
            break;
        }
        t->loan = loan;
        names.dir = &t->node;
        t->names = names;
        *last_kid = t;
        last_kid = &t->next_kid;
        enqueue(t, prev_kid);
        prev_kid = t;
    }
    // The records naming the runs go to the emitter before this thread
    // walks or waits for any of them.
    hand_over(walker.task);

    // Walk here, in order, every run no worker has taken, rather than wait
    // for one that a worker has; then join them all in order.
    for (walk_task *t = kids; t; t = t->next_kid) {
        if (claim(t)) {
            run_here(t);
            release(t);  // as the thread that ran it
        }
    }
    int last_error = 0, changed = 0, opened = 0;
    for (walk_task *t = kids, *next; t; t = next) {
        {
            std::unique_lock<std::mutex> hold(t->lock);
            while (!t->done)
                t->wake.wait(hold);
        }
        if (t->rc != 0)
            last_error = t->rc;
        changed |= t->changed;
        opened |= t->opened;
        next = t->next_kid;
        release(t);
    }
    take_back_level(range->dir, changed, opened);
    return last_error;
}

static void emit(walk_task *t, walk_task *outer);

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
    for (int waited = 0; busy_workers.load() > self && waited < 2000; waited++)
        usleep(1000);
    flush_log();
    write_reports_at_fatal();
    _exit(16);
}

// The path of the last entry record written, which the next one's may
// share; owned by the thread writing the log in its turn.
static char shown_entry[PATH_BUFFER];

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
    memcpy(shown_entry + start, text, length);
    shown_entry[start + length] = '\0';
    return shown_entry;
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
        walk_task *child, *outer = head.load();
        memcpy(&child, text, sizeof child);
        emit(child, outer);
        break;
    }
    case LOG_FATAL: end_fatal(text, length);
    }
}

static void set_head(walk_task *t)
{
    head = t;
    wake_held();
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
            if (head_unstarted)
                wake_held();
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
                at += 1 + sizeof length + length + 1;
                emit_record(type, text, length);
            }
            held_bytes -= (long)list->used;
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

int parallel_walk(walk_node *root)
{
    walk_task *t = new_task(TASK_ROOT, root, nullptr);
    if (t == nullptr)
        return sync_entry(root, 0, 0);  // walked here, alone
    enqueue(t, nullptr);
    walking = true;
    emit(t, nullptr);
    walking = false;
    int rc = t->rc;
    release(t);  // as the one that waited for it
    return rc;
}
