// dir_below.cpp - opens a directory below a held one, name by name.
#include "dir_below.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "settings.h"

// Takes a path apart so that each name is opened alone: O_NOFOLLOW checks only the last name of a
// path, and so refuses a symbolic link at every level.
static int open_level(int dir, const char *name)
{
    return openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int open_dir_below(int top, const char *dir, int len)
{
    return enter_dir_below(top, dir, len, open_level);
}

int enter_dir_below(int top, const char *dir, int len, int (*enter)(int dir, const char *name))
{
    // A copy, since strtok_r writes into its string; "a/b/c" with len 3 enters a, then b.
    char names[PATH_BUFFER];
    snprintf(names, sizeof names, "%.*s", len, dir);
    int fd = top;
    char *rest = nullptr;
    for (char *name = strtok_r(names, "/", &rest); name; name = strtok_r(nullptr, "/", &rest)) {
        int next = enter(fd, name);
        // top stays open for the caller; only the levels passed through are closed.
        if (fd != top)
            (void)close(fd);  // read only
        if (next < 0)
            return -1;
        fd = next;
    }
    // Without names, a duplicate: closing the result never closes top.
    return fd == top ? fcntl(top, F_DUPFD_CLOEXEC, 0) : fd;
}
