// link_dest.cpp - --link-dest: finds a file's counterpart at the same path
// below the link directory and, when it needs no change (data equal by the
// run's own comparison, the mode, owner, times and with -X the attributes a
// copy would get), links the target to it. Below the directory nothing is
// followed, nothing is changed, no attribute is set through the new link.
#include "link_dest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "actions.h"
#include "dir_below.h"
#include "dir_levels.h"
#include "pair_roots.h"
#include "walk.h"

char link_dest_path[PATH_BUFFER];
int link_dest_fd = -1;

int prepare_link_dest(const char *dir, const char *source, const char *target)
{
    beside_dir check{"link", link_dest_path, {}, 1, 0};
    if (realpath(dir, link_dest_path) == nullptr || stat(link_dest_path, &check.st) != 0 ||
        (!S_ISDIR(check.st.st_mode) && (errno = ENOTDIR))) {
        report_role_error("Link directory", dir);
        link_dest_path[0] = '\0';
        return -1;
    }
    if (check_beside(&check, source, SIDE_SOURCE) != 0 || check_beside(&check, target, SIDE_TARGET) != 0)
        return -1;
    link_dest_fd = open(link_dest_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (link_dest_fd < 0) {
        report_role_error("Link directory", link_dest_path);
        return -1;
    }
    return 0;
}

void close_link_dest_dir()
{
    if (walker.link_dest_open)
        (void)close(walker.link_dest_dir_fd);  // read only
    walker.link_dest_open = 0;
}

// The directory below the link directory at the relative path
// dir[0 .. len) ("/a/b"), opened name by name without following a link:
// the thread's open one when it is the same. -1 when there is none.
static int open_dest_dir(const char *dir, int len)
{
    if (walker.link_dest_open && (int)strlen(walker.link_dest_dir) == len &&
        memcmp(walker.link_dest_dir, dir, len) == 0)
        return walker.link_dest_dir_fd;
    close_link_dest_dir();
    int fd = open_dir_below(link_dest_fd, dir, len);
    if (fd < 0)
        return -1;
    snprintf(walker.link_dest_dir, sizeof walker.link_dest_dir, "%.*s", len, dir);
    walker.link_dest_dir_fd = fd;
    walker.link_dest_open = 1;
    return fd;
}

// Whether the candidate's status is what a copy of the source would get:
// size and modification time as the run compares them, mode, and owner
// unless -o.
static int status_matches(const walk_node *node, const entry_status *src, const entry_status *tgt,
                          const entry_status *cand)
{
    if (!S_ISREG(cand->mode) || cand->size != src->size || time_differs(src, cand))
        return 0;
    if ((cand->mode & 07777) != (src->mode & settings.access_mask))
        return 0;
    const entry_status *owner = owner_kept(node) ? tgt : src;
    return settings.no_owner || (cand->uid == owner->uid && cand->gid == owner->gid);
}

// Contents as -s or -t compare them, and with -X the attributes: 1 when
// they match, 0 when not, or a negative code when the source failed.
static int contents_match(const walk_node *node, const entry_status *src, int dir, const char *name,
                          const struct stat *found)
{
    int need_contents = settings.compare_bytes != 0 && src->size > 0;
    if (!need_contents && !settings.xattrs)
        return 1;
    int other = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (other < 0)
        return 0;
    struct stat sb;
    if (fstat(other, &sb) != 0 || sb.st_dev != found->st_dev || sb.st_ino != found->st_ino ||
        xattrs_differ(node, other)) {
        (void)close(other);  // read only
        return 0;
    }
    if (!need_contents) {
        (void)close(other);
        return 1;
    }
    int in = open_file(SIDE_SOURCE, node, src);
    if (in == OPEN_CHANGED) {
        (void)close(other);
        return file_changed(walker.source_path);
    }
    if (in < 0) {
        // The copy reports it.
        (void)close(other);
        return 0;
    }
    long long count = src->size;
    if (settings.compare_bytes > 0 && settings.compare_bytes < count)
        count = settings.compare_bytes;
    int r = compare_open_files(in, other, nullptr, count);
    return r < 0 ? r : r == CONTENTS_EQUAL;
}

int link_from_dest(walk_node *node, int *target_kind, const entry_status *src,
                   const entry_status *tgt, entry_status *linked)
{
    if (link_dest_path[0] == '\0')
        return DEST_NONE;
    // The entry's path below the target root: its last depth names.
    const char *path = walker.target_path;
    int start = node->tgt_len;
    for (int d = node->depth; d > 0 && start > 0; d--)
        while (--start > 0 && path[start] != '/')
            ;
    const char *name = strrchr(path, '/') + 1;
    int dir = open_dest_dir(path + start, (int)(name - 1 - (path + start)));
    if (dir < 0)
        return DEST_NONE;
    struct stat found;
    if (fstatat(dir, name, &found, AT_SYMLINK_NOFOLLOW) != 0)
        return DEST_NONE;
    entry_status cand;
    fill_status(&cand, &found);
    if (!status_matches(node, src, tgt, &cand))
        return DEST_NONE;
    int r = contents_match(node, src, dir, name, &found);
    if (r <= 0)
        return r < 0 ? r : (int)DEST_NONE;
    // What stands in the way goes first, as for a copy.
    if (*target_kind != KIND_ABSENT) {
        r = remove_target(node, 0, *target_kind);
        if (r != REMOVE_FREE)
            return r;
        *target_kind = KIND_ABSENT;
    }
    if (act_link_dest(node, dir, name, &found) == 0) {
        fill_status(linked, &found);
        return DEST_LINKED;
    }
    // A file with too many names, or a mount between: a copy instead, and
    // no error.
    if (errno == EMLINK || errno == EXDEV)
        return DEST_NONE;
    // Anything else is an error of the entry, though a copy still fills
    // its place.
    int saved = errno;
    log_err("link failed\n");
    errno = saved;
    report_path_error(walker.target_path);
    return DEST_FAILED;
}
