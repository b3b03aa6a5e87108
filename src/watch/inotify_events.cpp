// inotify_events.cpp - changes under the sources from inotify, where
// fanotify cannot watch a source's file system: a watch on every directory
// of the sources, added to as directories are made or moved in, taken off
// as they are moved out. The watches needed are counted against the
// user's limit before the first run.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "actions.h"
#include "event_source.h"
#include "pending.h"
#include "printable.h"
#include "watch_faults.h"

// The watched directories by their watch descriptor, and their absolute
// paths; written by the main thread alone.
static std::unordered_map<int, std::string> watched_dirs;

#ifdef TOLVERN_FAULT_POINTS
long watch_limit_fault;
#endif

static const uint32_t watch_mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF |
                                   IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

// Watches path and every directory below it (fd < 0: only counts them);
// the directories found. A directory that vanished meanwhile is skipped;
// one that cannot be watched or read is said, and *failed set.
static long watch_tree(int fd, const std::string &path, int *failed)
{
    if (fd >= 0) {
        int wd = inotify_add_watch(fd, path.c_str(), watch_mask);
        if (wd < 0) {
            if (errno != ENOENT && errno != ENOTDIR) {
                report_path_error(path.c_str());
                *failed = 1;
            }
            return 0;
        }
        watched_dirs[wd] = path;
    }
    long count = 1;
    DIR *d = opendir(path.c_str());
    if (d == nullptr) {
        if (errno != ENOENT && errno != ENOTDIR) {
            report_path_error(path.c_str());
            *failed = 1;
        }
        return count;
    }
    int dfd = dirfd(d);
    while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        int is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            is_dir = fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir)
            count += watch_tree(fd, (path == "/" ? "" : path) + "/" + e->d_name, failed);
    }
    closedir(d);
    return count;
}

// The user's limit of watches; LONG_MAX where it cannot be read.
static long watch_limit()
{
    if (watch_limit_fault > 0)
        return watch_limit_fault;
    FILE *f = fopen("/proc/sys/fs/inotify/max_user_watches", "r");
    long limit = LONG_MAX;
    if (f != nullptr) {
        if (fscanf(f, "%ld", &limit) != 1)
            limit = LONG_MAX;
        fclose(f);
    }
    return limit;
}

int inotify_start(int *refused, int *unwatched)
{
    *refused = 0;
    *unwatched = 0;
    int failed = 0;
    long needed = 0;
    for (const pending_pair &p : pending.pairs)
        needed += watch_tree(-1, p.source, &failed);
    long limit = watch_limit();
    if (needed > limit) {
        fflush(stdout);
        fprintf(stderr,
                "--watch needs %ld inotify watches for the sources' directories, more than the "
                "limit of %ld (fs.inotify.max_user_watches)\n",
                needed, limit);
        *refused = 1;
        return -1;
    }
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        report_path_error("inotify");
        return -1;
    }
    // A directory that cannot be watched was said, and the rest are
    // watched: its changes wait for a full run.
    for (const pending_pair &p : pending.pairs)
        watch_tree(fd, p.source, &failed);
    *unwatched = failed;
    return fd;
}

int inotify_rewatch(int fd)
{
    int failed = 0;
    for (const pending_pair &p : pending.pairs)
        watch_tree(fd, p.source, &failed);
    return failed ? -1 : 0;
}

// A directory moved out of its place: its watches and those below it go;
// a move back in watches it again.
static void unwatch_tree(int fd, const std::string &path)
{
    for (auto it = watched_dirs.begin(); it != watched_dirs.end();) {
        const std::string &p = it->second;
        if (p == path || (p.size() > path.size() && p.compare(0, path.size(), path) == 0 &&
                          p[path.size()] == '/')) {
            inotify_rm_watch(fd, it->first);
            it = watched_dirs.erase(it);
        } else {
            ++it;
        }
    }
}

static int is_source_root(const std::string &dir)
{
    for (const pending_pair &p : pending.pairs)
        if (p.source == dir)
            return 1;
    return 0;
}

static void note_event(int fd, const inotify_event *e, long long now_ms)
{
    if (e->mask & IN_Q_OVERFLOW) {
        note_full_all(FULL_OVERFLOW, now_ms);
        return;
    }
    auto it = watched_dirs.find(e->wd);
    if (it == watched_dirs.end())
        return;  // a directory no longer watched
    if (e->mask & IN_IGNORED) {
        watched_dirs.erase(it);
        return;
    }
    std::string dir = it->second;
    if (e->len == 0) {
        // The watched directory itself: its attributes, or its own move,
        // which for a directory below a root its parent's event says.
        if ((e->mask & IN_ATTRIB) || ((e->mask & IN_MOVE_SELF) && is_source_root(dir)))
            note_change(dir.c_str(), (int)dir.size(), ".", now_ms);
        return;
    }
    std::string entry = (dir == "/" ? "" : dir) + "/" + e->name;
    if (e->mask & IN_ISDIR) {
        if (e->mask & IN_MOVED_FROM)
            unwatch_tree(fd, entry);
        if (e->mask & (IN_CREATE | IN_MOVED_TO)) {
            int failed = 0;
            watch_tree(fd, entry, &failed);
        }
    }
    note_change(dir.c_str(), (int)dir.size(), e->name, now_ms);
}

static void take_events(int fd, const char *events, ssize_t n, long long now_ms)
{
    for (const char *at = events; at < events + n;) {
        const inotify_event *e = (const inotify_event *)at;
        note_event(fd, e, now_ms);
        at += sizeof(inotify_event) + e->len;
    }
}

int inotify_read(int fd, long long now_ms)
{
    alignas(inotify_event) static char buffer[64 * 1024];
    return read_events(fd, "inotify", buffer, sizeof buffer, take_events, now_ms);
}
