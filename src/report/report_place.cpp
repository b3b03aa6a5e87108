// report_place.cpp - where a report file goes, found before the first pair,
// and how its text gets there at the end. Only a regular file (or no file)
// is replaced, through a temporary name in the directory held since the
// start; a FIFO or character device is written through the descriptor
// opened at the start; a symbolic link is followed one hop at a time, and
// only where the kernel's protected_symlinks rule would follow it.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>

#include "report.h"
#include "stop.h"

enum { MOST_HOPS = 40 };  // the kernel's own limit on links in one lookup
enum { PROC_MAGIC = 0x9fa0 };

// The refusal of an entry of mode that is neither a regular file, a FIFO
// nor a character device.
static const char *kind_refusal(mode_t mode)
{
    if (S_ISDIR(mode))
        return "Is a directory";
    if (S_ISSOCK(mode))
        return "Is a socket";
    if (S_ISBLK(mode))
        return "Is a block device";
    if (S_ISREG(mode))  // met only through an open file in /proc
        return "Is an open file, neither a FIFO nor a character device";
    return "Is not a regular file, a FIFO or a character device";
}

// Opens the FIFO or character device name in dir for writing, without
// waiting for a reader; follow: name is a link in /proc to an open file,
// which only the kernel can follow. 0, -1 with *why, or an errno.
static int open_through(int dir, const char *name, int follow, report_place *place, const char **why)
{
    int fd = openat(dir, name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0 && errno == ENXIO) {
        *why = "A FIFO without a reader";
        return -1;
    }
    if (fd < 0)
        return errno;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int error = errno;
        close(fd);
        return error;
    }
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) {
        close(fd);  // swapped since it was looked at
        *why = kind_refusal(st.st_mode);
        return -1;
    }
    place->kind = PLACE_WRITTEN_THROUGH;
    place->fd = fd;
    return 0;
}

// Whether the link with status link in dir may be followed: the kernel's
// protected_symlinks rule, in every directory.
static int may_follow(int dir, const struct stat *link)
{
    struct stat d;
    return link->st_uid == geteuid() || (fstat(dir, &d) == 0 && link->st_uid == d.st_uid);
}

// Splits path into its directory part (empty when it has none) and last
// name, trailing slashes dropped; *slashed tells there were some.
static void split(std::string path, std::string *dir, std::string *name, int *slashed)
{
    *slashed = 0;
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
        *slashed = 1;
    }
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        dir->clear();
        *name = path;
    } else {
        *dir = slash == 0 ? "/" : path.substr(0, slash);
        *name = path.substr(slash + 1);
    }
}

enum { FOLLOW_LINK = -2 };

// Looks at name in dir once: 0 with *place filled (holding dir when the
// file is to be replaced there), -1 with *why, an errno, or FOLLOW_LINK
// with the text of a link that may be followed in *text.
static int look_at(int dir, const std::string &name, int slashed, report_place *place, const char **why,
                   std::string *text)
{
    if (name.empty() || name == "." || name == "..") {  // "/" and its like
        *why = "Is a directory";
        return -1;
    }
    struct stat st;
    int absent = fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
    if (absent && errno != ENOENT)
        return errno;
    if (absent || S_ISREG(st.st_mode)) {
        if (slashed)
            return ENOTDIR;
        place->kind = PLACE_REPLACED;
        place->dir_fd = dir;
        place->name = name;
        return 0;
    }
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))
        return open_through(dir, name.c_str(), 0, place, why);
    if (!S_ISLNK(st.st_mode)) {
        *why = kind_refusal(st.st_mode);
        return -1;
    }
    if (!may_follow(dir, &st)) {
        *why = "A symbolic link owned by neither the caller nor its directory's owner";
        return -1;
    }
    struct statfs fs;
    if (fstatfs(dir, &fs) == 0 && fs.f_type == PROC_MAGIC) {
        // /dev/stdout, /dev/fd/N: the text of such a link names no file to
        // look up; what it opens is what counts.
        if (fstatat(dir, name.c_str(), &st, 0) != 0)
            return errno;
        if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))
            return open_through(dir, name.c_str(), 1, place, why);
        *why = kind_refusal(st.st_mode);
        return -1;
    }
    char buffer[PATH_MAX];
    ssize_t length = readlinkat(dir, name.c_str(), buffer, sizeof buffer);
    if (length < 0)
        return errno;
    if (length == (ssize_t)sizeof buffer)
        return ENAMETOOLONG;
    text->assign(buffer, (size_t)length);
    if (slashed)
        *text += "/";
    return FOLLOW_LINK;
}

int find_report_place(const char *path, report_place *place, const char **why)
{
    *place = report_place{};
    if (path[0] == '\0') {
        *why = "An empty name";
        return -1;
    }
    std::string at = path;
    int dir = AT_FDCWD;  // the directory of the name looked at before
    for (int hops = 0;; hops++) {
        std::string dir_part, name;
        int slashed;
        split(at, &dir_part, &name, &slashed);
        // A link's text is relative to the directory that holds the link.
        int next = openat(dir, dir_part.empty() ? "." : dir_part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        int error = errno;
        if (dir != AT_FDCWD)
            close(dir);
        if (next < 0)
            return error;
        dir = next;
        int rc = look_at(dir, name, slashed, place, why, &at);
        if (rc == FOLLOW_LINK && hops == MOST_HOPS) {
            *why = "Too many levels of symbolic links";
            rc = -1;
        }
        if (rc != FOLLOW_LINK) {
            if (place->dir_fd != dir)
                close(dir);
            return rc;
        }
    }
}

void close_report_place(report_place *place)
{
    if (place->dir_fd >= 0)
        close(place->dir_fd);
    if (place->fd >= 0)
        close(place->fd);
    *place = report_place{};
}

// A temporary file beside place's file, open for writing: hidden, and not
// ending like the file, so that a collector reading *.prom never takes it
// up. -1 with errno set.
static int make_temporary(const report_place *place, std::string *temporary)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long long seed = (unsigned long long)now.tv_nsec * 2654435761u ^ (unsigned long long)getpid() << 32;
    for (int tries = 0; tries < 100; tries++) {
        *temporary = "." + place->name + ".";
        for (int i = 0; i < 6; i++) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            *temporary += letters[(seed >> 33) % (sizeof letters - 1)];
        }
        int fd = openat(place->dir_fd, temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;  // EEXIST
}

int check_report_place(const report_place *place)
{
    if (place->kind != PLACE_REPLACED)
        return 0;
    std::string temporary;
    int fd = make_temporary(place, &temporary);
    if (fd < 0)
        return errno;
    close(fd);
    unlinkat(place->dir_fd, temporary.c_str(), 0);
    return 0;
}

// The stop signals are held back while the reports are written, so that
// one that comes is taken at the next check, or while waiting for a reader,
// and never lost between the two; SIGPIPE too, so that a reader gone shows
// as the write's error.
// Written by the thread that writes the reports, the run's end, alone:
// set as it holds the signals back, read until it releases them.
static struct held_signals {
    sigset_t held, before_held;
    int signal_before;  // the stop the run's status already tells of
} signals;

void hold_stop_signals(int seen)
{
    sigemptyset(&signals.held);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaddset(&signals.held, s);
    pthread_sigmask(SIG_BLOCK, &signals.held, &signals.before_held);
    signals.signal_before = seen;
}

int stop_signal_taken()
{
    sigset_t pending;
    if (sigpending(&pending) == 0)
        for (int s : {SIGINT, SIGTERM, SIGHUP})
            if (sigismember(&pending, s)) {
                sigset_t one;
                sigemptyset(&one);
                sigaddset(&one, s);
                struct timespec none = {0, 0};
                sigtimedwait(&one, nullptr, &none);
                stop_signal = s;
                return s;
            }
    // Taken by a handler: before the signals were held, or in another
    // thread (a fatal end, with workers still there).
    int s = stop_signal;
    return s > 0 && s != signals.signal_before ? s : 0;
}

void release_stop_signals()
{
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    struct timespec none = {0, 0};
    sigset_t pending;
    // A SIGPIPE from a report's own reader is that write's error, said.
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE))
        sigtimedwait(&pipe, nullptr, &none);
    pthread_sigmask(SIG_SETMASK, &signals.before_held, nullptr);
}

// Writes text through fd, which may not block: waits for room, and stops
// for a signal. 0, an errno, or REPORT_STOPPED.
static int write_through(int fd, const char *text, size_t size)
{
    while (size > 0) {
        if (stop_signal_taken())
            return REPORT_STOPPED;
        ssize_t n = write(fd, text, size);
        if (n < 0 && errno == EAGAIN) {
            // A short wait: a signal is held back, and is seen between.
            struct pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, 50) < 0 && errno != EINTR)
                return errno;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        text += n;
        size -= (size_t)n;
    }
    return 0;
}

// Replaces place's file with text: all of it under a temporary name, on
// disk, then renamed over the file, or nothing.
static int replace_whole(const report_place *place, const std::string &text, unsigned mask)
{
    std::string temporary;
    int fd = make_temporary(place, &temporary);
    if (fd < 0)
        return errno;
    int error = 0;
    if (fchmod(fd, 0644 & ~mask) != 0 || write_whole(fd, text.data(), text.size()) != 0 || fsync(fd) != 0)
        error = errno;
    if (close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && stop_signal_taken())
        error = REPORT_STOPPED;
    if (error == 0 && renameat(place->dir_fd, temporary.c_str(), place->dir_fd, place->name.c_str()) != 0)
        error = errno;
    if (error != 0)
        unlinkat(place->dir_fd, temporary.c_str(), 0);
    return error;
}

int write_report_place(const report_place *place, const std::string &text, unsigned mask)
{
    if (stop_signal_taken())
        return REPORT_STOPPED;
    if (place->kind == PLACE_WRITTEN_THROUGH)
        return write_through(place->fd, text.data(), text.size());
    return replace_whole(place, text, mask);
}
