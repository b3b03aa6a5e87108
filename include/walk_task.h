// walk_task.h - the record of one task of a parallel walk, shared by the
// files that handle tasks and by nothing else: the pool that runs them
// (worker_pool.cpp), the queue that makes and hands them out
// (task_queue.cpp), the copy workers that run the copies of big files
// (copy_workers.cpp) and the log each holds back (held_log.cpp).
//
// Shared state and its owners, each said again where it is declared:
// - the queue of tasks not yet started, and the count of busy workers:
//   the queue's record (task_queue.cpp); the queue of copies and the copy
//   workers: the copy workers' record (copy_workers.cpp);
// - a task's handed-over records, its done flag and emitter_waiting: the
//   task's lock; the block it is filling and its last entry: the thread
//   running it;
// - the records held back in all and the task being emitted: the held-back
//   log's record (held_log.cpp), atomics written by task threads and the
//   emitter;
// - the workers and their count: the pool's record (worker_pool.cpp),
//   written by the thread that starts them (the main thread before the
//   first walk, then the growth thread; worker_growth.cpp); the count is an
//   atomic that tasks read;
// - everything else a task reads (its names, its parent's listings and
//   levels) stays put until the task is done, which its owner waits for.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "dir_levels.h"
#include "walk.h"

enum { TASK_ROOT, TASK_NAMES, TASK_COPY };
enum { TASK_QUEUED, TASK_RUNNING };

// A task's blocks of records start small and double up to BLOCK_MAX: most
// tasks hold a few records, and a task done but not yet emitted keeps its
// blocks until the emitter gets there.
static const size_t BLOCK_MIN = 256, BLOCK_MAX = 16384;

struct log_block {
    log_block *next;
    size_t used, size;
    char data[];
};

struct walk_task {
    int kind;
    walk_node node;     // the root, the directory of the names, or the file
    merge_range names;  // TASK_NAMES: its names, of the directory node
    level_loan loan;    // TASK_NAMES: the directory's levels; TASK_COPY: its parent's
    // TASK_COPY: the entry's kind on the target and both statuses, as read
    // by the thread that handed it on; later_error: an entry after it in the
    // same merge failed, so that its own error is not the merge's last.
    int target_kind = 0;
    entry_status src{}, tgt{};
    int later_error = 0;
    walk_copy start;    // what it copies of the walk state that made it
    char *key;          // its first target path: the queue runs in walk order
    int key_len;
    walk_task *queue_prev, *queue_next;  // while queued, under the queue's lock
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

// task_queue.cpp. Lets go of the task for one of its three holders.
void release(walk_task *t);
// For a worker: the next queued task, waiting for one; nullptr once the
// queue is shut. The task counts the worker busy until run_task is done.
walk_task *next_task();
void run_task(walk_task *t);
// Wakes the idle workers to end; no task is queued after.
void shut_queue();
// Whether a walk is running; the workers busy with a task, and one that
// stops at a fatal end.
bool walk_running();
int busy_workers();
void worker_parked();
// For a copy worker (copy_workers.cpp), as it takes a task: it counts busy
// until run_task is done.
void count_busy_worker();

// held_log.cpp. Whether the emitter is at the task: every part of the walk
// before it is written.
bool being_emitted(const walk_task *t);
// Hands the block being filled to the emitter; and with the
// task's last records, marks it done.
void hand_over(walk_task *t);
void finish(walk_task *t);
// Writes the task's records in walk order, the children's in their places,
// until it is done; then lets it go, the task outer being emitted again.
void emit(walk_task *t, walk_task *outer);

// worker_pool.cpp. The workers running.
int workers_running();
