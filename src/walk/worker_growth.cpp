// worker_growth.cpp - more workers for a walk that waits on the disk. The
// default number of workers suits a walk that the page cache feeds; a walk
// whose reads go to the disk gets more done with more of them in flight. A
// thread looks at the walk every GROW_EVERY: while the process reads from
// the block layer (read_bytes in /proc/self/io, data and metadata alike;
// it stays put on a warm walk, whose threads wait on the processors or on
// directory locks) and tasks wait in the queue for a worker, it starts
// another GROW_STEP of them, up to the most start_workers allows. A warm
// walk gets more of them too, up to the processors, while tasks wait and
// every worker it has keeps a processor busy (the process's CPU time grows
// nearly as fast as the workers' wall time): workers that wait on
// directory locks, the journal or a loaded machine's processors would only
// wait longer with more beside them. Only the number of threads changes:
// the log, counts and trees are those of any number of them. What the
// thread saw of the disk also tells the walk whether to read ahead
// (readahead.cpp), and the copy workers whether one more of them reads
// faster (copy_workers.cpp), under any -j.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "copy_workers.h"
#include "tasks.h"
#include "walk_task.h"

static const auto GROW_EVERY = std::chrono::milliseconds(25);
// Bytes read from the block layer in one look that count as waiting on the
// disk. A warm no-op reads nothing; a warm first mirror reads a few inode
// table blocks of its new entries, mostly less than this (when it reads
// more, it waits on the disk too, and more workers do not slow it); a cold
// walk reads megabytes.
static const long GROW_READ_MIN = 256L << 10;
static const int GROW_STEP = 4;
// Bytes read in one look that make the walk read ahead: a cold copy reads
// megabytes; a warm one's few inode table blocks, which come in bursts
// over GROW_READ_MIN at times, do not make an open of each file worth it.
static const long READ_AHEAD_MIN = 1L << 20;
// The share of the workers' wall time that they must spend on processors
// for a warm walk to get more of them.
static const double BUSY_SHARE = 0.8;

// The growth thread, its descriptor of /proc/self/io and its end: the
// thread that starts and stops the workers owns them; ending is under
// grow_lock.
static pthread_t grower;
static int io_fd = -1;
static std::mutex grow_lock;
static std::condition_variable grow_wake;
static bool grow_end;
static bool grow_walk;  // a parallel walk is on
// Whether the last look saw the process read enough from the block layer
// to read ahead.
static std::atomic<int> disk_seen;

int walk_reads_disk()
{
    return disk_seen.load(std::memory_order_relaxed);
}

// The process's read_bytes, or -1 when it cannot be read.
static long read_bytes()
{
    char text[1024];
    ssize_t got = pread(io_fd, text, sizeof text - 1, 0);
    if (got <= 0)
        return -1;
    text[got] = '\0';
    const char *field = strstr(text, "read_bytes: ");
    return field ? strtol(field + 12, nullptr, 10) : -1;
}

// Nanoseconds of clock, or -1 when it cannot be read.
static long long clock_ns(clockid_t clock)
{
    timespec now;
    if (clock_gettime(clock, &now) != 0)
        return -1;
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Whether the workers spent nearly all of the wall time since the last look
// on processors; the looks' clocks are updated.
static int workers_busy(long long *last_wall, long long *last_cpu)
{
    long long wall = clock_ns(CLOCK_MONOTONIC), cpu = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
    if (wall < 0 || cpu < 0)
        return 0;
    long long wall_spent = wall - *last_wall, cpu_spent = cpu - *last_cpu;
    *last_wall = wall;
    *last_cpu = cpu;
    return wall_spent > 0 && cpu_spent >= BUSY_SHARE * (double)wall_spent * workers_running();
}

static void *grow_main(void *)
{
    long last = read_bytes();
    long long last_wall = clock_ns(CLOCK_MONOTONIC), last_cpu = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
    std::unique_lock<std::mutex> hold(grow_lock);
    while (!grow_end) {
        if (!grow_walk) {
            // Nothing to grow until a walk starts; it is measured from there.
            grow_wake.wait(hold, [] { return grow_end || grow_walk; });
            last = read_bytes();
            last_wall = clock_ns(CLOCK_MONOTONIC);
            last_cpu = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
            continue;
        }
        grow_wake.wait_for(hold, GROW_EVERY);
        if (grow_end)
            break;
        long now = read_bytes();
        if (now < 0)
            break;  // no longer readable: no more growth
        int busy = workers_busy(&last_wall, &last_cpu);
        int on_disk = now - last >= GROW_READ_MIN;
        disk_seen.store(now - last >= READ_AHEAD_MIN, std::memory_order_relaxed);
        hold.unlock();
        if ((on_disk || busy) && tasks_waiting() > 0 && workers_may_grow(!on_disk))
            grow_workers(GROW_STEP, !on_disk);
        look_at_copies(now - last, workers_running());
        hold.lock();
        last = now;
    }
    return nullptr;
}

int start_growth()
{
    io_fd = open("/proc/self/io", O_RDONLY | O_CLOEXEC);
    if (io_fd < 0)
        return -1;
    if (read_bytes() < 0 || pthread_create(&grower, nullptr, grow_main, nullptr) != 0) {
        close(io_fd);
        io_fd = -1;
        return -1;
    }
    return 0;
}

void growth_walking(int walking)
{
    {
        std::lock_guard<std::mutex> hold(grow_lock);
        grow_walk = walking != 0;
    }
    grow_wake.notify_all();
}

void stop_growth()
{
    if (io_fd < 0)
        return;
    {
        std::lock_guard<std::mutex> hold(grow_lock);
        grow_end = true;
    }
    grow_wake.notify_one();
    pthread_join(grower, nullptr);
    disk_seen = 0;
    close(io_fd);
    io_fd = -1;
}
