// task_queue.cpp - the tasks of a parallel walk. A directory's merge hands
// the rest of its names on in runs, each a task queued in walk order; the
// workers take them from the front, and the owner walks itself every run no
// worker has taken yet, then waits for the others, in order. A task copies
// the walk state of the thread that made it and borrows its directory's
// levels; its log is held back (held_log.cpp).
//
// Nothing here allocates through the C++ library, which would throw when
// memory runs out: a task that cannot be made leaves its names to the
// thread that would have handed them on.
#include "task_queue.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "actions.h"
#include "attributes.h"
#include "copy_workers.h"
#include "exceptions.h"
#include "held_log.h"
#include "stop.h"
#include "walk_task.h"
#include "worker_pool.h"

// The most names one task takes from a merge.
static const long RUN_MAX = 256;
// The most tasks made and not yet emitted. A task done ahead of the emitter
// waits there with what it holds; past this many, the walk makes no new
// tasks, each thread walking on alone, so the memory of the parallel walk
// stays the same whatever the size of the tree. A thousand tasks, a few
// hundred bytes each, keep the workers fed. The task the emitter is at
// hands on all the same: the others wait for it, and with it walked by one
// thread the whole walk would (a warm no-op of a million files took twice
// as long); what it makes is emitted next, so the tasks stay within a few
// times this many.
static const long TASKS_LIMIT = 1024;

static struct queue_state {
    // The tasks not yet started, in walk order, and the end of the workers:
    // under lock.
    std::mutex lock;
    std::condition_variable wake;
    walk_task *first, *last;
    bool shut;
    // Counts that tasks read without the lock.
    std::atomic<int> queued;
    std::atomic<long> alive;  // tasks made and not yet freed
    // Workers running a task; a fatal end waits for them to stop.
    std::atomic<int> busy;
    // A walk is running: set and cleared by the thread that writes the log.
    std::atomic<bool> walking;
} queue;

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
    queue.alive--;
}

void release(walk_task *t)
{
    if (t->refs.fetch_sub(1) == 1)
        free_task(t);
}

bool walk_running()
{
    return queue.walking.load();
}

int busy_workers()
{
    return queue.busy.load();
}

void worker_parked()
{
    queue.busy--;
}

void count_busy_worker()
{
    queue.busy++;
}

int tasks_waiting()
{
    return queue.queued.load();
}

// The queue in walk order. The runs of one merge are queued in order, and
// nothing queued lies between two of them (what would, lies below the names
// of the first): so a run goes right after the one before it while that one
// is queued, else its place is found from the end.
static void queue_insert(walk_task *t, walk_task *before)
{
    walk_task *after = before;
    if (after == nullptr || after->state.load(std::memory_order_relaxed) != TASK_QUEUED) {
        after = queue.last;
        while (after && compare_walk_order(t->key, t->key_len, after->key, after->key_len) < 0)
            after = after->queue_prev;
    }
    t->queue_prev = after;
    t->queue_next = after ? after->queue_next : queue.first;
    if (t->queue_next)
        t->queue_next->queue_prev = t;
    else
        queue.last = t;
    if (after)
        after->queue_next = t;
    else
        queue.first = t;
    queue.queued++;
}

static void queue_remove(walk_task *t)
{
    if (t->queue_prev)
        t->queue_prev->queue_next = t->queue_next;
    else
        queue.first = t->queue_next;
    if (t->queue_next)
        t->queue_next->queue_prev = t->queue_prev;
    else
        queue.last = t->queue_prev;
    queue.queued--;
    t->state = TASK_RUNNING;
    // Its place in the queue is all the key was for.
    free(t->key);
    t->key = nullptr;
}

// Takes a queued task for the calling thread; false when a worker has it.
static bool claim(walk_task *t)
{
    std::lock_guard<std::mutex> hold(queue.lock);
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
        std::lock_guard<std::mutex> hold(queue.lock);
        queue_insert(t, before);
    }
    queue.wake.notify_one();
}

walk_task *next_task()
{
    std::unique_lock<std::mutex> hold(queue.lock);
    while (queue.first == nullptr && !queue.shut)
        queue.wake.wait(hold);
    walk_task *t = queue.first;
    if (t == nullptr)
        return nullptr;
    queue_remove(t);
    queue.busy++;
    return t;
}

void shut_queue()
{
    {
        std::lock_guard<std::mutex> hold(queue.lock);
        queue.shut = true;
    }
    queue.wake.notify_all();
}

#ifdef TOLVERN_FAULT_POINTS
bool hand_on_refused;
#endif

int workers_hungry(const walk_node *dir)
{
    return walker.task != nullptr && !hand_on_refused &&
           queue.queued.load(std::memory_order_relaxed) < workers_running() &&
           (queue.alive.load(std::memory_order_relaxed) < TASKS_LIMIT || being_emitted(walker.task)) &&
           may_lend_levels(dir);
}

// The directory of a file's entry, as far as its levels go.
static walk_node parent_of(const walk_node *node)
{
    walk_node dir = *node;
    dir.depth = node->depth - 1;
    return dir;
}

// A file handed on by copy_aside, on a copy worker: the entry takes up where
// the walk left it, its statuses as read there.
static void run_copy(walk_task *t)
{
    walk_node dir = parent_of(&t->node);
    borrow_level(&dir, &t->loan);
    entry_status *src = status_record(SIDE_SOURCE, &t->node);
    entry_status *tgt = status_record(SIDE_TARGET, &t->node);
    *src = t->src;
    *tgt = t->tgt;
    t->rc = stop_signal ? (int)RC_INTERRUPTED : sync_file(&t->node, t->target_kind, src, tgt);
    give_back_level(&dir, &t->changed, &t->opened);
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
    } else if (t->kind == TASK_COPY) {
        run_copy(t);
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

void run_task(walk_task *t)
{
    run_taken(t);
    release(t);
    queue.busy--;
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

// A task of the node's names from first_name on (nullptr: the node
// itself); nullptr when there is no memory for it.
static walk_task *new_task(int kind, const walk_node *node, const char *first_name)
{
    walk_task *t = new (std::nothrow) walk_task();
    if (t == nullptr)
        return nullptr;
    queue.alive++;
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

// The names a run takes: enough runs for each worker to get two.
static long run_length(const merge_range *range)
{
    long left = (long)(range->sl->count - range->si) + (range->tl->count - range->ti);
    if (range->count >= 0 && range->count < left)
        left = range->count;
    long run = left / (2L * workers_running());
    return run < 1 ? 1 : run > RUN_MAX ? RUN_MAX : run;
}

// Hands the names of the range on in runs of the levels lent in loan; the
// first of the tasks made, linked by next_kid, in order.
static walk_task *hand_on_runs(merge_range *range, const level_loan &loan)
{
    const listing *sl = range->sl, *tl = range->tl;
    long run = run_length(range);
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
    return kids;
}

// Waits for each of the runs in order and takes back the directory's
// levels with their marks; the last error among them.
static int join_runs(walk_task *kids, const walk_node *dir)
{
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
    take_back_level(dir, changed, opened);
    return last_error;
}

int spawn_rest(merge_range *range)
{
    level_loan loan;
    lend_level(range->dir, &loan);
    walk_task *kids = hand_on_runs(range, loan);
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
    return join_runs(kids, range->dir);
}

// Whether the file's copy is for a copy worker, with room for it: a run
// (inspect mode only shows it) in a parallel walk, of a big file that is
// sure to be copied and whose steps never wait for their turn of the walk
// (-H, a target entry of several names), nor walk below (a directory in the
// way), so that a copy worker never waits on the walk: were it to, copy
// workers taken up by later copies could leave an earlier one queued with
// nobody to take it.
static int for_copy_worker(const walk_node *node, int target_kind, const entry_status *src,
                           const entry_status *tgt)
{
    if (walker.task == nullptr || !settings.execute || settings.hard_links || node->depth == 0 ||
        src->size < BIG_COPY_MIN || target_kind == KIND_DIR || !copy_room())
        return 0;
    // Any entry of several names that goes waits for its turn, a link too.
    if (target_kind != KIND_ABSENT && tgt->nlink > 1)
        return 0;
    if (target_kind == KIND_FILE && src->size == tgt->size && !time_differs(src, tgt))
        return 0;
    walk_node dir = parent_of(node);
    return may_lend_levels(&dir);
}

int copy_aside(walk_node *node, int target_kind, const entry_status *src, const entry_status *tgt)
{
    if (!for_copy_worker(node, target_kind, src, tgt))
        return 0;
    walk_task *t = new_task(TASK_COPY, node, nullptr);
    if (t == nullptr)
        return 0;
    if (task_log(LOG_CHILD, (const char *)&t, sizeof t) != 0) {
        free_task(t);
        return 0;
    }
    walk_node dir = parent_of(node);
    lend_level(&dir, &t->loan);
    t->target_kind = target_kind;
    t->src = *src;
    t->tgt = *tgt;
    t->next_kid = walker.copies;
    walker.copies = t;
    queue_copy(t);
    return 1;
}

void error_after_copies(walk_task *mark)
{
    for (walk_task *t = walker.copies; t != mark; t = t->next_kid)
        t->later_error = 1;
}

int join_copies(walk_task *mark, int last_error)
{
    if (walker.copies == mark)
        return last_error;
    // The records naming the copies go to the emitter before this thread
    // waits for any of them.
    hand_over(walker.task);
    // The last first: the first failed copy met decides, unless an entry
    // walked here after it failed.
    int decided = 0;
    for (walk_task *t = walker.copies, *next; t != mark; t = next) {
        {
            std::unique_lock<std::mutex> hold(t->lock);
            while (!t->done)
                t->wake.wait(hold);
        }
        if (t->rc != 0 && !decided) {
            decided = 1;
            if (!t->later_error)
                last_error = t->rc;
        }
        walk_node dir = parent_of(&t->node);
        take_back_level(&dir, t->changed, t->opened);
        next = t->next_kid;
        release(t);
    }
    walker.copies = mark;
    return last_error;
}

int parallel_walk(walk_node *root)
{
    walk_task *t = new_task(TASK_ROOT, root, nullptr);
    if (t == nullptr)
        return sync_entry(root, 0, 0);  // walked here, alone
    enqueue(t, nullptr);
    queue.walking = true;
    growth_walking(1);
    emit(t, nullptr);
    growth_walking(0);
    queue.walking = false;
    int rc = t->rc;
    release(t);  // as the one that waited for it
    return rc;
}
