// floor_walk_par.cpp - the least a parallel no-op pass over two trees must
// do: threads list every directory of both trees with getdents64 and read
// the status of every entry with statx, relative to the directory's
// descriptor, without following links. No sorting, no merging, no
// comparing: the floor that a no-op resync on several threads is measured
// against.
//
// Usage: floor_walk_par SOURCE TARGET [THREADS]   (default: the processors)
// Prints the number of entries looked at; exit status 0, or 2 on bad usage.
#include <atomic>

#include "floor_pool.h"

static std::atomic<long> entries;

static void walk_dir(floor_pool *pool, const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    long seen = 0;
    floor_list(fd, [&](const char *name, unsigned char) {
        struct statx st;
        seen++;
        if (statx(fd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &st) == 0 &&
            S_ISDIR(st.stx_mode))
            floor_push(pool, floor_dir{path + "/" + name, ""});
    });
    close(fd);
    entries += seen;
}

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: floor_walk_par SOURCE TARGET [THREADS]\n");
        return 2;
    }
    int threads = floor_threads(argc, argv);
    // Both trees at once: the target's root waits on the stack.
    floor_pool pool;
    pool.stack.push_back(floor_dir{argv[2], ""});
    floor_run(&pool, threads, floor_dir{argv[1], ""},
              [&](const floor_dir &d) { walk_dir(&pool, d.source); });
    printf("%ld entries\n", entries.load());
    return 0;
}
