// fanotify_events.cpp - changes under the sources from fanotify: each
// source's file system is marked whole (FAN_MARK_FILESYSTEM), and each
// event names the directory (by its handle) and the entry that changed
// (FAN_REPORT_DFID_NAME). The handle is opened on the source root's file
// system and the directory's path read back; events outside every source,
// the targets' among them when they share a file system, are dropped.
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "actions.h"
#include "event_source.h"
#include "pending.h"
#include "printable.h"
#include "watch_faults.h"

#ifdef TOLVERN_FAULT_POINTS
int watch_fanotify_fault;
int (*watch_overflow_fault)(const char *name);
#endif

// Each source's file system, for opening the handles of its events: its
// id as events give it, and a descriptor on its root. Set up by
// fanotify_start, on the main thread.
struct marked_fs {
    fsid_t fsid;
    int root_fd;
};
static std::vector<marked_fs> file_systems;

// The paths of the directories whose handles were opened, by the handle's
// bytes, so that the many events of a file system outside the sources cost
// no system call each; "" for a directory that no longer opens. A
// directory moved anywhere empties it, since any path in it may then be
// wrong. Bounded: it starts afresh when full.
static std::unordered_map<std::string, std::string> known_dirs;
enum { KNOWN_DIRS_MOST = 65536 };

static const unsigned long long event_mask = FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM |
                                             FAN_MOVED_TO | FAN_MODIFY | FAN_ATTRIB |
                                             FAN_CLOSE_WRITE | FAN_ONDIR;

static int mark_sources(int fd, std::string *why)
{
    // The old marks go first: a file system no source lies on any more (one
    // a mount now hides) would keep sending events of no source. A mark
    // still wanted is added again below.
    for (const marked_fs &fs : file_systems) {
        (void)fanotify_mark(fd, FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM, event_mask, fs.root_fd,
                            nullptr);
        close(fs.root_fd);
    }
    file_systems.clear();
    known_dirs.clear();
    for (const pending_pair &p : pending.pairs) {
        const char *root = p.source.c_str();
        if (watch_fanotify_fault)
            errno = EPERM;
        if (watch_fanotify_fault ||
            fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, event_mask, AT_FDCWD, root) != 0) {
            *why = std::string(printable(root)) + ": " + strerror(errno);
            return -1;
        }
        struct statfs sf;
        int root_fd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (root_fd < 0 || fstatfs(root_fd, &sf) != 0) {
            *why = std::string(printable(root)) + ": " + strerror(errno);
            if (root_fd >= 0)
                close(root_fd);
            return -1;
        }
        file_systems.push_back(marked_fs{sf.f_fsid, root_fd});
    }
    return 0;
}

int fanotify_start(std::string *why)
{
    // The queue unlimited: a mark on a whole file system sees every change
    // made on it, outside the sources too, and a busy one would overflow
    // the default queue again and again, each a full run.
    int fd = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC | FAN_NONBLOCK |
                               FAN_UNLIMITED_QUEUE,
                           O_RDONLY | O_CLOEXEC | O_LARGEFILE);
    if (fd < 0) {
        // Refused for every source alike (a user who is not root may not
        // have an unlimited queue): the line names the first.
        const char *first = pending.pairs.empty() ? "fanotify" : pending.pairs[0].source.c_str();
        *why = std::string(printable(first)) + ": " + strerror(errno);
        return -1;
    }
    if (mark_sources(fd, why) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int fanotify_remark(int fd, std::string *why)
{
    // Marks on a file system that went away went with it; the others are
    // added to, which changes nothing.
    return mark_sources(fd, why);
}

static int same_fsid(const fsid_t *a, const void *b)
{
    return memcmp(a, b, sizeof *a) == 0;
}

// The directory of one event record, its path read back; the record's
// entry name in *name. 0; 1 when the directory is gone (its removal is an
// event of its own, in a directory that is still there); -1 when the event
// cannot be tied to a path.
static int open_handle(const fanotify_event_info_fid *info, char *path);

static int resolve(const fanotify_event_info_fid *info, char *path, const char **name)
{
    file_handle *handle = (file_handle *)info->handle;
    *name = (const char *)(handle->f_handle + handle->handle_bytes);
    std::string key((const char *)&info->fsid, sizeof info->fsid);
    key.append((const char *)handle, sizeof *handle + handle->handle_bytes);
    auto known = known_dirs.find(key);
    if (known != known_dirs.end()) {
        if (known->second.empty())
            return 1;
        memcpy(path, known->second.c_str(), known->second.size() + 1);
        return 0;
    }
    int r = open_handle(info, path);
    if (r >= 0) {
        if (known_dirs.size() >= KNOWN_DIRS_MOST)
            known_dirs.clear();
        known_dirs.emplace(key, r == 0 ? std::string(path) : std::string());
    }
    return r;
}

static int open_handle(const fanotify_event_info_fid *info, char *path)
{
    file_handle *handle = (file_handle *)info->handle;
    int root_fd = -1;
    for (const marked_fs &fs : file_systems)
        if (same_fsid(&fs.fsid, &info->fsid))
            root_fd = fs.root_fd;
    if (root_fd < 0)
        return 1;  // a file system no source lies on any more, its mark going
    int fd = open_by_handle_at(root_fd, handle, O_PATH | O_CLOEXEC);
    // A directory removed meanwhile: ESTALE; ENOMEM where the kernel could
    // not connect it to a path, as while a directory above it is removed.
    if (fd < 0)
        return errno == ESTALE || errno == ENOENT || errno == ENOMEM ? 1 : -1;
    char link[40];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, PATH_MAX - 1);
    int saved = errno;
    close(fd);
    if (n < 0) {
        errno = saved;
        return -1;
    }
    path[n] = '\0';
    static const char deleted[] = " (deleted)";
    if (n >= (ssize_t)sizeof deleted - 1 && strcmp(path + n - (sizeof deleted - 1), deleted) == 0)
        return 1;
    return 0;
}

// One event: its directory and entry noted, or a full run where it cannot
// be tied to a path.
static void note_event(const fanotify_event_metadata *m, long long now_ms)
{
    if (m->mask & FAN_Q_OVERFLOW) {
        note_full_all(FULL_OVERFLOW, now_ms);
        return;
    }
    // Paths below a moved directory changed: the resolved ones are
    // forgotten, after this event's own, which names its parent. Below a
    // removed one nothing is left whose handle could open again.
    int forget = (m->mask & FAN_ONDIR) && (m->mask & (FAN_MOVED_FROM | FAN_MOVED_TO));
    const char *at = (const char *)m + m->metadata_len;
    const char *end = (const char *)m + m->event_len;
    while (at + sizeof(fanotify_event_info_header) <= end) {
        const fanotify_event_info_header *h = (const fanotify_event_info_header *)at;
        if (h->len == 0)
            break;
        if (h->info_type == FAN_EVENT_INFO_TYPE_DFID_NAME ||
            h->info_type == FAN_EVENT_INFO_TYPE_DFID) {
            char path[PATH_MAX];
            const char *name = ".";
            int r = resolve((const fanotify_event_info_fid *)at, path, &name);
            if (h->info_type == FAN_EVENT_INFO_TYPE_DFID)
                name = ".";
            if (r == 0 && watch_overflow_fault != nullptr && watch_overflow_fault(name))
                note_full_all(FULL_OVERFLOW, now_ms);
            else if (r < 0)
                note_full_all(FULL_UNRESOLVED, now_ms);
            else if (r == 0)
                note_change(path, (int)strlen(path), name, now_ms);
        }
        at += h->len;
    }
    if (forget)
        known_dirs.clear();
}

static void take_events(int, const char *events, ssize_t n, long long now_ms)
{
    // An event with a name is as long as the name makes it, so the next
    // one may start off the metadata's alignment: each is copied to a
    // buffer of its own before it is read.
    alignas(fanotify_event_metadata) static char one[8192];
    fanotify_event_metadata head;
    while (n >= (ssize_t)sizeof head) {
        memcpy(&head, events, sizeof head);
        if (head.event_len < sizeof head || head.event_len > (size_t)n)
            break;
        if (head.event_len > sizeof one) {
            // No name is this long: the event cannot be tied to a path.
            note_full_all(FULL_UNRESOLVED, now_ms);
        } else if (head.vers == FANOTIFY_METADATA_VERSION) {
            memcpy(one, events, head.event_len);
            note_event((const fanotify_event_metadata *)one, now_ms);
        }
        events += head.event_len;
        n -= head.event_len;
    }
}

int fanotify_read(int fd, long long now_ms)
{
    alignas(fanotify_event_metadata) static char buffer[64 * 1024];
    return read_events(fd, "fanotify", buffer, sizeof buffer, take_events, now_ms);
}
