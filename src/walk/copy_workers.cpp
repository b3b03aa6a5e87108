// copy_workers.cpp - the threads that copy big files for a parallel walk.
// A walk's worker that meets a big file to copy queues the entry here as a
// task of its own (task_queue.cpp: copy_aside) and walks on; a copy worker
// takes it, in the order queued. How many copies run at once is what the
// disk answers: the growth thread (worker_growth.cpp) shows every look the
// bytes read from the block layer, and another copy worker starts only
// while copies wait and the read rate rose with the last one started; a
// disk that reads no faster with one copy more is kept at that many. Copies
// fed from the page cache take processors alone, and get as many workers
// as the walk has.
//
// Nothing here allocates through the C++ library, which would throw when
// memory runs out: what cannot be had leaves fewer copy workers, and with
// none the walk's own threads copy as they always did.
#include "copy_workers.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "walk_task.h"

// The copy workers a walk starts with, the most while the disk answers with
// more reads, and how many more a look starts for copies from the page
// cache.
enum { COPY_START = 2, COPY_MOST = 16, COPY_WARM_STEP = 2 };
// Looks taken together to measure the read rate, and the rise over the rate
// before the last worker started that counts as the disk's answer.
enum { RATE_LOOKS = 4 };
static const double RATE_RISE = 1.1;
// Bytes read in a look that count as copies on the disk, as for the walk's
// workers.
static const long COPY_READ_MIN = 256L << 10;

static struct copy_state {
    // The copies not yet started, in the order queued, and the end of the
    // copy workers: under lock.
    std::mutex lock;
    std::condition_variable wake;
    walk_task *first, *last;
    bool shut;
    std::atomic<int> waiting;
    int answer;  // of the copy worker being started: 1 ready, -1 not, 0 not yet
    // Written by the thread that starts them (the main thread, then the
    // growth thread) and by stop_copy_workers once no walk runs.
    pthread_t workers[COPY_MOST];
    std::atomic<int> count;
    // The growth thread's: the bytes read and looks since the last start of
    // a copy worker, and the rate per look before it.
    long window_read;
    int window_looks;
    double rate_before;
} copies;

static walk_task *next_copy()
{
    std::unique_lock<std::mutex> hold(copies.lock);
    while (copies.first == nullptr && !copies.shut)
        copies.wake.wait(hold);
    walk_task *t = copies.first;
    if (t == nullptr)
        return nullptr;
    copies.first = t->queue_next;
    if (copies.first == nullptr)
        copies.last = nullptr;
    copies.waiting--;
    t->state = TASK_RUNNING;
    count_busy_worker();
    return t;
}

static void answer_start(int answer)
{
    {
        std::lock_guard<std::mutex> hold(copies.lock);
        copies.answer = answer;
    }
    copies.wake.notify_all();
}

static void *copy_main(void *)
{
    if (prepare_walk_state() != 0) {
        free_walk_state();
        answer_start(-1);
        return nullptr;
    }
    answer_start(1);
    while (walk_task *t = next_copy())
        run_task(t);
    free_walk_state();
    return nullptr;
}

// Starts one copy worker more, once it has the memory of its walk state:
// whether it runs. A queued copy is sure to be taken.
static int add_copy_worker()
{
    int n = copies.count.load();
    if (n >= COPY_MOST)
        return 0;
    copies.answer = 0;
    if (pthread_create(&copies.workers[n], nullptr, copy_main, nullptr) != 0)
        return 0;
    int answer;
    {
        std::unique_lock<std::mutex> hold(copies.lock);
        while (copies.answer == 0)
            copies.wake.wait(hold);
        answer = copies.answer;
    }
    if (answer < 0) {
        pthread_join(copies.workers[n], nullptr);
        return 0;
    }
    copies.count = n + 1;
    return 1;
}

int copy_room()
{
    return copies.count.load(std::memory_order_relaxed) > 0 &&
           copies.waiting.load(std::memory_order_relaxed) < COPY_QUEUE_MAX;
}

int start_copy_workers()
{
    copies.shut = false;
    copies.window_read = 0;
    copies.window_looks = 0;
    copies.rate_before = 0;
    while (copies.count < COPY_START && add_copy_worker())
        ;
    return copies.count;
}

void stop_copy_workers()
{
    {
        std::lock_guard<std::mutex> hold(copies.lock);
        copies.shut = true;
    }
    copies.wake.notify_all();
    for (int i = 0; i < copies.count; i++)
        pthread_join(copies.workers[i], nullptr);
    copies.count = 0;
}

void queue_copy(walk_task *t)
{
    {
        std::lock_guard<std::mutex> hold(copies.lock);
        t->queue_next = nullptr;
        if (copies.last)
            copies.last->queue_next = t;
        else
            copies.first = t;
        copies.last = t;
        copies.waiting++;
    }
    copies.wake.notify_all();
}

void look_at_copies(long read, int walkers)
{
    int n = copies.count.load();
    if (copies.waiting.load() == 0 || !walk_running()) {
        copies.window_read = copies.window_looks = 0;
        return;
    }
    // From the page cache: as many copies as the walk has workers, soon.
    if (read < COPY_READ_MIN && copies.window_looks == 0) {
        for (int i = 0; i < COPY_WARM_STEP && n < walkers && add_copy_worker(); i++)
            n++;
        return;
    }
    copies.window_read += read;
    if (++copies.window_looks < RATE_LOOKS)
        return;
    double rate = (double)copies.window_read / copies.window_looks;
    copies.window_read = copies.window_looks = 0;
    if (rate > RATE_RISE * copies.rate_before && add_copy_worker())
        copies.rate_before = rate;
}
