// open_file.cpp - opens a regular file of the walk for reading, and makes
// sure it is the file whose status was read: an entry swapped for another
// file, a pipe or a device after that is never read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "actions.h"
#include "dir_levels.h"
#include "printable.h"
#include "walk.h"

int open_file(int side, const walk_node *node, const entry_status *st, struct stat *opened)
{
    int dir = parent_fd(side, node);
    if (dir == -1)
        return OPEN_FAILED;
    // O_NOFOLLOW: a file swapped for a link is never read through;
    // O_NONBLOCK and O_NOCTTY: one swapped for a pipe or a terminal neither
    // hangs the walk nor becomes its terminal before the check below.
    int fd = openat(dir, entry_name(side, node),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return OPEN_FAILED;
    struct stat own, &sb = opened ? *opened : own;
    if (fstat(fd, &sb) != 0) {
        int saved = errno;
        (void)close(fd);  // read-only: nothing to lose
        errno = saved;
        return OPEN_FAILED;
    }
    if (!S_ISREG(sb.st_mode) || sb.st_dev != st->dev || sb.st_ino != st->ino) {
        (void)close(fd);
        return OPEN_CHANGED;
    }
    return fd;
}

int file_changed(const char *path)
{
    return entry_failed(RC_STAT, path, "%s: File changed during the walk\n");
}
