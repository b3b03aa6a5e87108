// link_dest.cpp - --link-dest: finds an entry's counterpart at the same path
// below the link directory and, when it needs no change, links the target to
// it: a file whose data are equal by the run's own comparison, with the
// mode, owner, times and with -X the attributes a copy would get; a
// symbolic link with the same text, owner and times. Below the directory
// nothing is followed, nothing is changed, no attribute is set through the
// new link.
#include "link_dest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "actions.h"
#include "attributes.h"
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

// Whether the candidate's owner and group are what a new entry would get:
// the source's, or the target's with an "owner" exception; any with -o.
static int owner_matches(const walk_node *node, const entry_status *src, const entry_status *tgt,
                         const entry_status *cand)
{
    const entry_status *owner = owner_kept(node) ? tgt : src;
    return settings.no_owner || (cand->uid == owner->uid && cand->gid == owner->gid);
}

// Whether the candidate's status is what a copy of the source would get:
// size and modification time as the run compares them, mode, and owner.
static int status_matches(const walk_node *node, const entry_status *src, const entry_status *tgt,
                          const entry_status *cand)
{
    if (!S_ISREG(cand->mode) || cand->size != src->size || time_differs(src, cand))
        return 0;
    if ((cand->mode & 07777) != (src->mode & settings.access_mask))
        return 0;
    return owner_matches(node, src, tgt, cand);
}

// Contents as -s or -t compare them, and with -X the attributes:
// CONTENTS_EQUAL, CONTENTS_DIFFER (also when the other cannot be read), or
// a negative code when the source failed.
static int contents_match(const walk_node *node, const entry_status *src, int dir, const char *name,
                          const struct stat *found)
{
    int need_contents = settings.compare_bytes != 0 && src->size > 0;
    if (!need_contents && !settings.xattrs)
        return CONTENTS_EQUAL;
    int other = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (other < 0)
        return CONTENTS_DIFFER;
    struct stat sb;
    if (fstat(other, &sb) != 0 || sb.st_dev != found->st_dev || sb.st_ino != found->st_ino ||
        xattrs_differ(node, other)) {
        (void)close(other);  // read only
        return CONTENTS_DIFFER;
    }
    if (!need_contents) {
        (void)close(other);
        return CONTENTS_EQUAL;
    }
    int in = open_file(SIDE_SOURCE, node, src);
    if (in == OPEN_CHANGED) {
        (void)close(other);
        return file_changed(walker.source_path);
    }
    if (in < 0) {
        // The copy reports it.
        (void)close(other);
        return CONTENTS_DIFFER;
    }
    long long count = src->size;
    if (settings.compare_bytes > 0 && settings.compare_bytes < count)
        count = settings.compare_bytes;
    return compare_open_files(in, other, nullptr, count);
}

// The node's counterpart below the link directory: the held directory
// that holds it, its name there and its status (as read, and as the walk's
// record), not following a link.
struct counterpart {
    int dir;
    const char *name;
    struct stat found;
    entry_status status;
};

// Whether there is one (and a link directory).
static int find_counterpart(const walk_node *node, counterpart *c)
{
    if (link_dest_path[0] == '\0')
        return 0;
    // The entry's path below the target root: its last depth names.
    const char *path = walker.target_path;
    int start = node->tgt_len;
    for (int d = node->depth; d > 0 && start > 0; d--)
        while (--start > 0 && path[start] != '/')
            ;
    c->name = strrchr(path, '/') + 1;
    c->dir = open_dest_dir(path + start, (int)(c->name - 1 - (path + start)));
    if (c->dir < 0 || fstatat(c->dir, c->name, &c->found, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    fill_status(&c->status, &c->found);
    return 1;
}

// Links the target to the counterpart found, once what stands in its way
// has gone as it would for a new entry. DEST_LINKED with its status in
// linked, DEST_NONE, DEST_FAILED, DEST_KEPT, or the removal's code.
static int link_found(walk_node *node, int *target_kind, const counterpart *c,
                      entry_status *linked)
{
    if (*target_kind != KIND_ABSENT) {
        int r = remove_target(node, REMOVAL_MAKING_WAY, *target_kind);
        if (r != REMOVE_FREE)
            return r == REMOVE_KEPT ? (int)DEST_KEPT : r;
        *target_kind = KIND_ABSENT;
    }
    if (act_link_dest(node, c->dir, c->name, &c->found) == 0) {
        *linked = c->status;
        return DEST_LINKED;
    }
    // An entry with too many names, or a mount between: a new one instead,
    // and no error.
    if (errno == EMLINK || errno == EXDEV)
        return DEST_NONE;
    // Anything else is an error of the entry, though a new one still fills
    // its place.
    int saved = errno;
    log_err("link failed\n");
    errno = saved;
    report_path_error(walker.target_path);
    return DEST_FAILED;
}

int link_from_dest(walk_node *node, int *target_kind, const entry_status *src,
                   const entry_status *tgt, entry_status *linked)
{
    counterpart c;
    if (!find_counterpart(node, &c))
        return DEST_NONE;
    if (!status_matches(node, src, tgt, &c.status))
        return DEST_NONE;
    int r = contents_match(node, src, c.dir, c.name, &c.found);
    if (r < 0)
        return r;
    if (r != CONTENTS_EQUAL)
        return DEST_NONE;
    return link_found(node, target_kind, &c, linked);
}

// Whether the link found holds text, read through a descriptor of the link
// itself so that the text is that of the inode compared and then linked.
static int text_matches(const counterpart *c, const char *text, ssize_t len)
{
    int fd = openat(c->dir, c->name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat sb;
    char other[PATH_BUFFER];
    ssize_t n = -1;
    if (fstat(fd, &sb) == 0 && sb.st_dev == c->found.st_dev && sb.st_ino == c->found.st_ino)
        n = readlinkat(fd, "", other, sizeof other);
    (void)close(fd);  // a path descriptor
    return n == len && memcmp(other, text, (size_t)len) == 0;
}

int link_symlink_from_dest(walk_node *node, int *target_kind, const entry_status *src,
                           const entry_status *tgt, const char *text, ssize_t len)
{
    // The attributes of a link below the directory are not compared: with
    // -X a link is always made anew.
    if (settings.xattrs)
        return DEST_NONE;
    counterpart c;
    if (!find_counterpart(node, &c))
        return DEST_NONE;
    // A new link gets the source's times (unless -d), so the times decide
    // too; a link's mode is always the same.
    if (!S_ISLNK(c.status.mode) || time_differs(src, &c.status) ||
        !owner_matches(node, src, tgt, &c.status) || !text_matches(&c, text, len))
        return DEST_NONE;
    entry_status linked;
    return link_found(node, target_kind, &c, &linked);
}
