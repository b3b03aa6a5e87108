// exclude_scan.cpp - whether a target directory about to be removed holds an
// entry that the exclude patterns leave out. Such a directory stays, as one
// with an exception below it does, and the removal must know that before it
// announces a subtree that would then not go. Reads only; the scan stops at
// the first entry found, and tells "none" apart from "could not tell", so
// that only a directory known to hold nothing excluded is moved whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "exclude_pattern.h"
#include "walk.h"

// Deeper than this the scan gives up and cannot tell: the removal then
// walks the directory, and says afterwards that it stayed if it did.
enum { SCAN_DEPTH_LIMIT = 64 };

// Scans the directory open on fd (closed on return), whose path relative to
// the pair's root is path[0, len); path has room for PATH_BUFFER bytes.
// A found entry ends the scan; a part that cannot be read leaves the answer
// unknown unless an entry is found elsewhere.
static int scan(int fd, char *path, size_t len, int depth)
{
    listing names;
    if (depth > SCAN_DEPTH_LIMIT || list_directory(fd, path, &names) < 0) {
        close(fd);
        return SCAN_UNKNOWN;
    }
    int answer = SCAN_NONE;
    for (int i = 0; i < names.count && answer != SCAN_FOUND; i++) {
        const char *name = names.names[i];
        size_t n = strlen(name);
        if (len + 1 + n > PATH_LIMIT)
            continue;  // never walked: the removal reports it
        path[len] = '/';
        memcpy(path + len + 1, name, n + 1);
        const char *at = path + len + 1;
        if (excluded_entry(path, at, 0)) {
            answer = SCAN_FOUND;
            continue;
        }
        struct stat sb;
        if (fstatat(fd, name, &sb, AT_SYMLINK_NOFOLLOW) != 0) {
            // Gone since the listing, or not to be looked at.
            if (errno != ENOENT)
                answer = SCAN_UNKNOWN;
            continue;
        }
        if (!S_ISDIR(sb.st_mode))
            continue;
        if (exclude_dir_count > 0 && excluded_entry(path, at, 1)) {
            answer = SCAN_FOUND;
            continue;
        }
        int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int below = sub >= 0 ? scan(sub, path, len + 1 + n, depth + 1)
                             : errno == ENOENT ? SCAN_NONE : SCAN_UNKNOWN;
        if (below != SCAN_NONE)
            answer = below;
    }
    path[len] = '\0';
    free_listing(&names);
    close(fd);
    return answer;
}

int holds_excluded(int dir_fd)
{
    // A fresh descriptor, so that the caller's listing of dir_fd starts at
    // its beginning.
    int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return SCAN_UNKNOWN;
    char path[PATH_BUFFER];
    size_t len = strlen(walker.target_path + exclude_root_at);
    memcpy(path, walker.target_path + exclude_root_at, len + 1);
    return scan(fd, path, len, 0);
}
