// worker_pool.cpp - the worker threads of a parallel walk. Each has its own
// walk state (walk_state.h) and a stack deep enough for the deepest walk;
// under an address-space limit the stacks and heaps are kept to a share of
// it. A worker takes tasks from the queue (task_queue.cpp) until it is shut.
//
// Nothing here allocates through the C++ library, which would throw when
// memory runs out: what cannot be had leaves fewer workers.
#include "worker_pool.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "copy_workers.h"
#include "dir_levels.h"
#include "walk_task.h"

// The workers, and the answers of those being started. New workers say
// whether they got the memory of their walk state, each in its slot of
// answers (0 until it has said; 1 ready, -1 not); they are started together
// and their answers awaited together, since one at a time a few hundred of
// them take longer than the walk of a warm tree.
static struct pool_state {
    // Written by the thread that starts and stops them (the main thread
    // before the first walk, then the growth thread); the count is read by
    // tasks.
    pthread_t workers[WORKERS_LIMIT];
    std::atomic<int> count;
    int most;  // the most workers there may be
    int busy_most;  // the most while the walk waits only on the processors
    // Under start_lock.
    std::mutex start_lock;
    std::condition_variable start_wake;
    signed char answers[WORKERS_LIMIT];
    int answers_awaited;
} pool;

int workers_running()
{
    return pool.count.load(std::memory_order_relaxed);
}

static void answer_start(int slot, int answer)
{
    {
        std::lock_guard<std::mutex> hold(pool.start_lock);
        pool.answers[slot] = (signed char)answer;
        pool.answers_awaited--;
    }
    pool.start_wake.notify_one();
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
    while (walk_task *t = next_task())
        run_task(t);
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

// Starts the workers of slots first to count, at most; the end of those
// started.
static int create_workers(int first, int count)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return first;
    pthread_attr_setstacksize(&attr, walk_stack_size());
    {
        std::lock_guard<std::mutex> hold(pool.start_lock);
        pool.answers_awaited = 0;
    }
    int end = first;
    // Fewer workers than asked, when threads or their memory run out.
    for (; end < count; end++) {
        pool.answers[end] = 0;
        {
            std::lock_guard<std::mutex> hold(pool.start_lock);
            pool.answers_awaited++;
        }
        if (pthread_create(&pool.workers[end], &attr, worker_main, (void *)(intptr_t)end) != 0) {
            std::lock_guard<std::mutex> hold(pool.start_lock);
            pool.answers_awaited--;
            break;
        }
    }
    pthread_attr_destroy(&attr);
    return end;
}

// Starts workers until there are count; the number there are.
static int add_workers(int count)
{
    int first = pool.count, end = create_workers(first, count);
    {
        std::unique_lock<std::mutex> hold(pool.start_lock);
        while (pool.answers_awaited > 0)
            pool.start_wake.wait(hold);
    }
    // Those that could not start are gone; the others keep their places.
    int kept = first;
    for (int i = first; i < end; i++) {
        if (pool.answers[i] < 0)
            pthread_join(pool.workers[i], nullptr);
        else
            pool.workers[kept++] = pool.workers[i];
    }
    pool.count = kept;
    return kept;
}

int start_workers(int count, int busy_most, int most)
{
    if (most < count)
        most = count;
    if (busy_most < count)
        busy_most = count;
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
    pool.most = pool.count == count ? most : pool.count.load();
    pool.busy_most = busy_most < pool.most ? busy_most : pool.most;
    // Big files get copy workers of their own beside the walk's, started
    // before the growth thread, which starts more.
    if (pool.count > 0)
        start_copy_workers();
    // The growth thread also tells the walk whether it reads from the disk
    // (walk_reads_disk), so it runs under a given -j too, which it never
    // grows.
    if (pool.count > 0 && start_growth() != 0)
        pool.most = pool.busy_most = pool.count;
    return pool.count;
}

// The most workers for growth on the disk's account, or (busy) on the
// processors'.
static int growth_limit(int busy)
{
    return busy ? pool.busy_most : pool.most;
}

int workers_may_grow(int busy)
{
    return walk_running() && pool.count.load() < growth_limit(busy);
}

int grow_workers(int step, int busy)
{
    int want = pool.count + step, limit = growth_limit(busy);
    return add_workers(want < limit ? want : limit);
}

void stop_workers()
{
    stop_growth();
    stop_copy_workers();
    shut_queue();
    for (int i = 0; i < pool.count; i++)
        pthread_join(pool.workers[i], nullptr);
    pool.count = 0;
}
