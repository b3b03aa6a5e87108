// actions.cpp - the nine primitive actions. Each sets acted, prints its line
// while the print flag is on, counts itself, and only then, outside inspect
// mode, changes the target, so that -i shows and counts exactly what a real
// run does. Every operation addresses the entry through its parent's
// descriptor (or its own) and never follows a final link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "actions.h"
#include "dir_levels.h"
#include "exceptions.h"
#include "printable.h"
#include "walk.h"

static int action_failed(const char *what)
{
    int saved = errno;  // before stdio can change it
    fflush(stdout);
    fprintf(stderr, "%s\n", what);
    errno = saved;
    report_path_error(target_path);
    return -1;
}

// The target's parent directory; -1 with errno set when it is gone.
static int target_dir(const walk_node *node)
{
    return parent_fd(SIDE_TARGET, node);
}

static const char *target_name(const walk_node *node)
{
    return entry_name(SIDE_TARGET, node);
}

// The common start of an action: acted, its line while the print flag is
// on (label -1: none), its counter. Returns whether to perform it.
static int announce(int label, long *counter)
{
    acted = 1;
    if (label >= 0 && print_actions)
        print_action(label);
    if (counter)
        (*counter)++;
    return settings.execute;
}

int act_unlink(const walk_node *node, int kind)
{
    if (!announce(kind == KIND_LINK ? LABEL_REMOVE_LINK : LABEL_REMOVE_FILE, &run_stats.unlinks))
        return 0;
    int dir = target_dir(node);
    if (dir == -1 || unlinkat(dir, target_name(node), 0) != 0)
        return action_failed("unlink failed");
    return 0;
}

int act_rmdir(const walk_node *node)
{
    if (!announce(-1, &run_stats.rmdirs))
        return 0;
    int dir = target_dir(node);
    if (dir == -1 || unlinkat(dir, target_name(node), AT_REMOVEDIR) != 0)
        return action_failed("rmdir failed");
    return 0;
}

int act_mkdir(const walk_node *node)
{
    if (!announce(LABEL_MKDIR, &run_stats.mkdirs))
        return 0;
    // 0700: it stays writable while it is filled; its mode comes last.
    int dir = target_dir(node);
    if (dir == -1 || mkdirat(dir, target_name(node), 0700) != 0)
        return action_failed("mkdir failed");
    return 0;
}

int act_mkfifo(const walk_node *node)
{
    if (!announce(LABEL_MKFIFO, &run_stats.mkfifos))
        return 0;
    int dir = target_dir(node);
    if (dir == -1 || mkfifoat(dir, target_name(node), 0600) != 0)
        return action_failed("mkfifo failed");
    return 0;
}

// The mode an attribute action sets: the target's own with -a or an
// "access" exception, else the source's; only the bits of the mask.
static mode_t chosen_mode(const walk_node *node, const entry_status *src, const entry_status *tgt)
{
    const entry_status *from = settings.keep_access || node->exception->keep_mode ? tgt : src;
    return from->mode & settings.access_mask;
}

int act_symlink(const walk_node *node, const entry_status *src, const entry_status *tgt,
                const char *text)
{
    acted = 1;
    if (print_actions)
        printf("%s %s as %s\n", action_labels[LABEL_SYMLINK], printable(target_path), printable(text));
    run_stats.symlinks++;
    if (!settings.execute)
        return 0;
    int dir = target_dir(node);
    if (dir == -1)
        return action_failed("symlink failed");
    mode_t old_mask = umask(~chosen_mode(node, src, tgt) & 07777);
    int rc = symlinkat(text, dir, target_name(node));
    int saved = errno;
    umask(old_mask);  // whatever the outcome
    errno = saved;
    if (rc != 0)
        return action_failed("symlink failed");
    return 0;
}

// Owner and group from the target with an "owner" exception, else from the
// source. The walk read the entry as no link, so not following one gives the
// same result for act_chown, and never reaches outside the tree if it was
// swapped; act_lchown sets a link itself.
static int set_owner(const walk_node *node, int fd, const entry_status *src,
                     const entry_status *tgt, int label, const char *failure)
{
    const entry_status *from = node->exception->keep_owner ? tgt : src;
    acted = 1;
    if (print_actions)
        printf("%s %s : %d.%d\n", action_labels[label], printable(target_path), (int)from->uid,
               (int)from->gid);
    if (!settings.execute)
        return 0;
    int rc;
    if (fd >= 0) {
        rc = fchown(fd, from->uid, from->gid);
    } else {
        int dir = target_dir(node);
        rc = dir == -1 ? -1
                       : fchownat(dir, target_name(node), from->uid, from->gid,
                                  AT_SYMLINK_NOFOLLOW);
    }
    if (rc != 0)
        return action_failed(failure);
    return 0;
}

int act_chown(const walk_node *node, int fd, const entry_status *src, const entry_status *tgt)
{
    return set_owner(node, fd, src, tgt, LABEL_CHOWN, "chown failed");
}

int act_lchown(const walk_node *node, const entry_status *src, const entry_status *tgt)
{
    return set_owner(node, -1, src, tgt, LABEL_LCHOWN, "lchown failed");
}

int act_chmod(const walk_node *node, int fd, const entry_status *src, const entry_status *tgt)
{
    mode_t mode = chosen_mode(node, src, tgt);
    acted = 1;
    if (print_actions && !settings.keep_access)
        printf("%s %s : %o\n", action_labels[LABEL_CHMOD], printable(target_path), (unsigned)mode);
    if (!settings.execute)
        return 0;
    int rc;
    if (fd >= 0) {
        rc = fchmod(fd, mode);
    } else {
        int dir = target_dir(node);
        rc = dir == -1 ? -1 : fchmodat(dir, target_name(node), mode, AT_SYMLINK_NOFOLLOW);
    }
    if (rc != 0)
        return action_failed("chmod failed");
    return 0;
}

int act_utime(const walk_node *node, int fd, const entry_status *src)
{
    if (!announce(LABEL_UTIME, nullptr))
        return 0;
    timespec times[2] = {{(time_t)src->atime, 0}, {(time_t)src->mtime, 0}};
    int rc;
    if (fd >= 0) {
        rc = futimens(fd, times);
    } else {
        int dir = target_dir(node);
        rc = dir == -1 ? -1 : utimensat(dir, target_name(node), times, AT_SYMLINK_NOFOLLOW);
    }
    if (rc != 0)
        return action_failed("utime failed");
    return 0;
}
