// floor_pool.h - the work of the parallel floors: directories handed
// among a fixed number of threads through one stack, taken by whichever
// thread is free, until every directory is done. Each directory is a pair
// of paths (source and target; the walk floor leaves the target empty).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct floor_dir {
    std::string source, target;
};

struct floor_pool {
    std::mutex lock;
    std::condition_variable wake;
    std::vector<floor_dir> stack;
    long busy = 0;  // directories taken and not yet done
};

// Hands a directory to the pool.
inline void floor_push(floor_pool *pool, floor_dir dir)
{
    {
        std::lock_guard<std::mutex> hold(pool->lock);
        pool->stack.push_back(std::move(dir));
    }
    pool->wake.notify_one();
}

// Runs work on every directory of the pool, on threads threads, starting
// with first; work pushes the subdirectories it finds.
template <class Work> void floor_run(floor_pool *pool, int threads, floor_dir first, Work work)
{
    pool->stack.push_back(std::move(first));
    auto main = [&] {
        std::unique_lock<std::mutex> hold(pool->lock);
        for (;;) {
            while (pool->stack.empty() && pool->busy > 0)
                pool->wake.wait(hold);
            if (pool->stack.empty())
                break;
            floor_dir dir = std::move(pool->stack.back());
            pool->stack.pop_back();
            pool->busy++;
            hold.unlock();
            work(dir);
            hold.lock();
            if (--pool->busy == 0 && pool->stack.empty())
                pool->wake.notify_all();
        }
        pool->wake.notify_all();
    };
    std::vector<std::thread> pool_threads;
    for (int i = 1; i < threads; i++)
        pool_threads.emplace_back(main);
    main();
    for (auto &t : pool_threads)
        t.join();
}

// The threads of a floor: the third argument, else the processors.
inline int floor_threads(int argc, char **argv)
{
    if (argc > 3)
        return atoi(argv[3]) > 0 ? atoi(argv[3]) : 1;
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? (int)n : 1;
}

// Calls each(name, d_type) for every entry of the open directory fd but
// "." and ".."; false when it could not be read.
template <class Each> bool floor_list(int fd, Each each)
{
    char buf[65536];
    for (;;) {
        long got = getdents64(fd, buf, sizeof buf);
        if (got == 0)
            return true;
        if (got < 0)
            return false;
        for (long at = 0; at < got;) {
            const dirent64 *e = (const dirent64 *)(buf + at);
            at += e->d_reclen;
            const char *n = e->d_name;
            if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')))
                continue;
            each(n, e->d_type);
        }
    }
}
