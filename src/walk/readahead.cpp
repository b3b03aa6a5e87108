// readahead.cpp - asks the kernel to read the source files that a walk on
// the disk will copy next, so that their data comes in while the files
// before them are copied. Only names that the source alone has (or all of a
// directory just created) and that the listing gives as regular files are
// asked for: their copy is all but sure, and an open of a file that is then
// not read costs a system call for nothing. One descriptor at a time, closed
// at once, so that the walk's share of descriptors is not touched; a name
// that cannot be opened is left to its copy, which says why.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "dir_levels.h"
#include "walk.h"
#include "worker_pool.h"

// How many names ahead of the one being walked are asked for.
enum { READ_AHEAD_NAMES = 8 };

// The listing this thread last read ahead in and its next name not yet
// looked at; a new listing or a run of it that starts elsewhere begins anew.
static thread_local const listing *ahead_list;
static thread_local int ahead_next;

static void hint(int dir_fd, const char *name)
{
    int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;  // only a hint: the copy opens it again and reports
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
    (void)close(fd);
}

void read_ahead(const walk_node *dir, const listing *sl, const listing *tl, int si, int ti,
                int created)
{
    if (!settings.execute || !walk_reads_disk())
        return;
    if (ahead_list != sl || ahead_next < si || ahead_next > si + READ_AHEAD_NAMES) {
        ahead_list = sl;
        ahead_next = si;
    }
    int end = si + READ_AHEAD_NAMES < sl->count ? si + READ_AHEAD_NAMES : sl->count;
    if (ahead_next >= end)
        return;
    int dir_fd = level_fd(SIDE_SOURCE, dir);
    if (dir_fd < 0)
        return;
    for (; ahead_next < end; ahead_next++) {
        const char *name = sl->names[ahead_next];
        if (listed_type(name) != DT_REG)
            continue;
        // The target's names are sorted as the source's: the cursor only
        // moves on.
        while (!created && ti < tl->count && strcmp(tl->names[ti], name) < 0)
            ti++;
        if (created || ti >= tl->count || strcmp(tl->names[ti], name) != 0)
            hint(dir_fd, name);
    }
}
