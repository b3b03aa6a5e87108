// floor_copy_par.cpp - the least a parallel copy of a tree's file data
// must do: threads take the directories, create each one's subdirectories
// with mkdir and copy every regular file with open, copy_file_range and
// close. No links, pipes, owners, modes or times, no status beyond the
// listing's file types. The floor that a first mirror on several threads
// is measured against.
//
// Usage: floor_copy_par SOURCE TARGET [THREADS]   (TARGET must exist;
// default: the processors)
// Exit status 0, 1 when some copy failed, 2 on bad usage.
#include <atomic>
#include <cerrno>
#include <cstring>

#include "floor_pool.h"

static std::atomic<int> failed;

static void report(const std::string &path)
{
    fprintf(stderr, "%s: %s\n", path.c_str(), strerror(errno));
    failed = 1;
}

static void copy_data(int src_dir, int tgt_dir, const char *name, const floor_dir &d)
{
    int in = openat(src_dir, name, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return report(d.source + "/" + name);
    int out = openat(tgt_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return report(d.target + "/" + name);
    }
    for (;;) {
        ssize_t got = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (got < 0)
            report(d.target + "/" + name);
        if (got <= 0)
            break;
    }
    close(in);
    if (close(out) != 0)
        report(d.target + "/" + name);
}

static void copy_dir(floor_pool *pool, const floor_dir &d)
{
    int src = open(d.source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (src < 0)
        return report(d.source);
    int tgt = open(d.target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tgt < 0) {
        close(src);
        return report(d.target);
    }
    bool listed = floor_list(src, [&](const char *name, unsigned char type) {
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(src, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return report(d.source + "/" + name);
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR) {
            if (mkdirat(tgt, name, 0755) != 0)
                return report(d.target + "/" + name);
            floor_push(pool, floor_dir{d.source + "/" + name, d.target + "/" + name});
        } else if (type == DT_REG) {
            copy_data(src, tgt, name, d);
        }
    });
    if (!listed)
        report(d.source);
    close(src);
    close(tgt);
}

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: floor_copy_par SOURCE TARGET [THREADS]\n");
        return 2;
    }
    floor_pool pool;
    floor_run(&pool, floor_threads(argc, argv), floor_dir{argv[1], argv[2]},
              [&](const floor_dir &d) { copy_dir(&pool, d); });
    return failed;
}
