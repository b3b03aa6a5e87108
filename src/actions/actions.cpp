// actions.cpp - the primitive actions. Each sets acted, prints its line
// unless the node is quiet, and outside inspect mode changes the target; it
// counts itself once it succeeded (in inspect mode: at once), so that -i
// shows and counts exactly what a run without errors does. Every operation
// addresses the entry through its parent's descriptor (or its own), which
// the walk tells (walk_hooks.h), and never follows a final link.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "actions.h"
#include "printable.h"
#include "walk_hooks.h"

// How an unnamed file is given a name: by its descriptor (which needs a
// privilege on older kernels), through /proc, or not at all (temporary
// names then serve).
enum { UNNAMED_UNKNOWN = -1, UNNAMED_NONE, UNNAMED_EMPTY_PATH, UNNAMED_PROC };

// What the kernel and file system were found to offer, for the whole run.
// Any walking thread may find it first and store it, relaxed: each finds
// the same answer, so a race only repeats the probe.
static struct kernel_ways {
    std::atomic<int> unnamed_way{UNNAMED_UNKNOWN};  // by the first file made, or a test
    std::atomic<int> lacks_fchmodat2{0};            // by the first ENOSYS
} found;

static int action_failed(const char *what)
{
    int saved = errno;  // before stdio can change it
    log_err("%s\n", what);
    errno = saved;
    report_path_error(walker.target_path);
    return -1;
}

// The target's parent directory; -1 with errno set when it is gone.
static int target_dir(const walk_node *node)
{
    return walk_facts.parent_fd(SIDE_TARGET, node);
}

static const char *target_name(const walk_node *node)
{
    return walk_facts.entry_name(SIDE_TARGET, node);
}

int shows_action(const walk_node *node, int label)
{
    return !node->quiet && !(label == LABEL_CHMOD && settings.keep_access);
}

// The common start of an action: acted and its line where shows_action
// allows (label -1: none). Returns whether to perform it.
static int announce(const walk_node *node, int label)
{
    acted = 1;
    if (label >= 0 && shows_action(node, label))
        print_action(label);
    return settings.execute;
}

// Whether the caller owns the target directory and is refused by its mode
// (root never is); its mode bits in *mode.
const uid_t caller_uid = geteuid();

static int own_dir(int dir, mode_t *mode)
{
    struct stat sb;
    if (caller_uid == 0 || dir < 0 || fstat(dir, &sb) != 0 || sb.st_uid != caller_uid)
        return 0;
    *mode = sb.st_mode & 07777;
    return 1;
}

static int lacks_write_and_search(mode_t mode)
{
    return (mode & (S_IWUSR | S_IXUSR)) != (S_IWUSR | S_IXUSR);
}

// A directory that got a read-only mode from its source could never be
// updated again by its owner: when a name in it cannot be created or
// removed for want of permission, its owner gets write and search
// permission, and the caller retries once. The directory's own mode is set
// from the source again after its merge. 1 when the retry may succeed.
static int open_up_parent(const walk_node *node)
{
    if (errno != EACCES || node->depth == 0)
        return 0;
    int dir = target_dir(node);
    mode_t mode;
    // Already open, another thread of the walk may have opened it since
    // this step was refused: the retry is all that is left to do.
    if (!own_dir(dir, &mode) ||
        (lacks_write_and_search(mode) && fchmod(dir, mode | S_IWUSR | S_IXUSR) != 0)) {
        errno = EACCES;
        return 0;
    }
    return 1;
}

// An action that adds or removes a name in the node's parent directory. A
// run's re-read of that directory sees what the action did to it; inspect
// mode notes it instead, and whether the run would have had to open the
// directory up first.
static void names_changed(const walk_node *node)
{
    if (settings.execute || node->depth == 0)
        return;
    walk_facts.mark_dir_changed(node);
    mode_t mode;
    if (own_dir(target_dir(node), &mode) && lacks_write_and_search(mode))
        walk_facts.mark_dir_opened(node);
}

enum { NAME_UNLINK, NAME_RMDIR, NAME_MKDIR, NAME_MKFIFO, NAME_MOVE };

static int name_operation(int dir, const char *name, int operation)
{
    switch (operation) {
    case NAME_MOVE: return walk_facts.move_to_backup(dir, name);
    case NAME_UNLINK: return unlinkat(dir, name, 0);
    case NAME_RMDIR: return unlinkat(dir, name, AT_REMOVEDIR);
    // 0700: it stays writable while it is filled; its mode comes last.
    case NAME_MKDIR: return mkdirat(dir, name, 0700);
    default: return mkfifoat(dir, name, 0600);
    }
}

// The actions that add or remove the node's name in its parent: the line
// (label -1: none), the operation, once more after the parent was opened up,
// and the count once it succeeded.
static int change_name(const walk_node *node, int operation, int label, int event,
                       const char *failure)
{
    if (!announce(node, label)) {
        names_changed(node);
        // Other names of the inode now have one name less, as a run finds;
        // a move keeps the name, in the backup directory.
        if (operation == NAME_UNLINK)
            walk_facts.forget_name(walk_facts.status_record(SIDE_TARGET, node));
        count_event(event);
        return 0;
    }
    int dir = target_dir(node);
    if (dir == -1)
        return action_failed(failure);
    int rc = name_operation(dir, target_name(node), operation);
    if (rc != 0 && open_up_parent(node))
        rc = name_operation(dir, target_name(node), operation);
    if (rc != 0)
        return action_failed(failure);
    count_event(event);
    return 0;
}

int act_unlink(const walk_node *node, int kind, int purpose)
{
    // A name of an inode with others lowers their count, which the walk's
    // other steps decide by: it goes once that count is settled, in its turn.
    walk_facts.settled_link_count(node);
    int label = kind == KIND_LINK ? LABEL_REMOVE_LINK : LABEL_REMOVE_FILE;
    // A new file a killed run left under its temporary name is no version
    // of anything: it is removed, never kept.
    if (walk_facts.backing_up(purpose) &&
        !(kind == KIND_FILE && is_temporary_name(target_name(node))))
        return change_name(node, NAME_MOVE, label, EVENT_MOVED, "rename failed");
    return change_name(node, NAME_UNLINK, label, EVENT_REMOVED_FILE, "unlink failed");
}

int act_move_dir(const walk_node *node)
{
    return change_name(node, NAME_MOVE, -1, EVENT_MOVED, "rename failed");
}

int act_rmdir(const walk_node *node)
{
    return change_name(node, NAME_RMDIR, -1, EVENT_REMOVED_DIR, "rmdir failed");
}

int act_mkdir(const walk_node *node)
{
    return change_name(node, NAME_MKDIR, LABEL_MKDIR, EVENT_CREATED_DIR, "mkdir failed");
}

int act_mkfifo(const walk_node *node)
{
    int rc = change_name(node, NAME_MKFIFO, LABEL_MKFIFO, EVENT_CREATED_PIPE, "mkfifo failed");
    // The pipe's mode is set through the entry found at its name, which
    // must be this pipe: the target's record now holds its inode (0 when
    // it is gone already, which the mode then finds).
    if (rc == 0 && settings.execute) {
        entry_status *made = walk_facts.status_record(SIDE_TARGET, node);
        struct stat sb;
        int found = fstatat(target_dir(node), target_name(node), &sb, AT_SYMLINK_NOFOLLOW) == 0;
        made->dev = found ? sb.st_dev : 0;
        made->ino = found ? sb.st_ino : 0;
    }
    return rc;
}

// A failure about the first name of an inode, reported with its path.
static int first_failed(const first_name *first, const char *why)
{
    int saved = errno;  // before stdio can change it
    log_err("link failed\n");
    errno = saved;
    if (why != nullptr)
        log_err(why, printable(first->path));
    else
        report_path_error(first->path);
    return -1;
}

static void temporary_name(const walk_node *node, char *out);

// Puts the name temp, just made in dir, over the node's old regular file in
// one step; with --backup-dir the old file is moved aside first. 0, or -1
// after the report, temp then gone.
static int rename_over(const walk_node *node, int dir, const char *temp)
{
    int rc;
    if (walk_facts.backing_up(REMOVAL_REPLACING)) {
        rc = change_name(node, NAME_MOVE, -1, EVENT_MOVED, "rename failed");
        if (rc == 0 && renameat2(dir, temp, dir, target_name(node), RENAME_NOREPLACE) != 0)
            rc = action_failed("link failed");
    } else {
        walk_facts.settled_link_count(node);  // the old name goes in its turn, as an unlink's
        rc = renameat(dir, temp, dir, target_name(node)) != 0 ? action_failed("link failed") : 0;
        if (rc == 0)
            count_event(EVENT_REMOVED_FILE);  // the old file, as a removal
    }
    if (rc != 0)
        (void)unlinkat(dir, temp, 0);  // a name made a moment ago
    return rc;
}

int act_link(const walk_node *node, const first_name *first, int first_dir, const char *name,
             int event, int over)
{
    int unreachable = errno;  // before anything can change it
    acted = 1;
    if (shows_action(node, LABEL_HARD_LINK))
        log_out("%s %s to %s\n", action_labels[LABEL_HARD_LINK], printable(walker.target_path),
                printable(first->path));
    if (!settings.execute) {
        names_changed(node);
        count_event(event);
        return 0;
    }
    if (first_dir < 0) {
        errno = unreachable;
        return first_failed(first, nullptr);
    }
    int dir = target_dir(node);
    if (dir == -1)
        return action_failed("link failed");
    // An old file stays under its name until the link is there to take it.
    char temp[NEW_FILE_NAME];
    const char *at = target_name(node);
    if (over) {
        temporary_name(node, temp);
        at = temp;
    }
    // Both names by their directories' descriptors: a directory on the
    // first name's path swapped for a link is never followed.
    int rc = linkat(first_dir, name, dir, at, 0);
    if (rc != 0 && open_up_parent(node))
        rc = linkat(first_dir, name, dir, at, 0);
    if (rc != 0)
        return action_failed("link failed");
    // The first name may have been swapped since it was mirrored: a link to
    // anything else goes again.
    struct stat sb;
    if (fstatat(dir, at, &sb, AT_SYMLINK_NOFOLLOW) != 0 || sb.st_dev != first->dev ||
        sb.st_ino != first->ino) {
        (void)unlinkat(dir, at, 0);  // a name made a moment ago
        return first_failed(first, "%s: File changed during the walk\n");
    }
    if (over && rename_over(node, dir, temp) != 0)
        return -1;
    count_event(event);
    return 0;
}

int act_link_dest(const walk_node *node, int from_dir, const char *from_name,
                  const struct stat *expected)
{
    if (settings.execute) {
        int dir = target_dir(node);
        if (dir == -1)
            return -1;
        // Without AT_SYMLINK_FOLLOW a symbolic link is linked itself.
        int rc = linkat(from_dir, from_name, dir, target_name(node), 0);
        if (rc != 0 && open_up_parent(node))
            rc = linkat(from_dir, from_name, dir, target_name(node), 0);
        if (rc != 0)
            return -1;
        // The name in the other tree may have been swapped since it was
        // compared: a link to anything else goes again.
        struct stat sb;
        if (fstatat(dir, target_name(node), &sb, AT_SYMLINK_NOFOLLOW) != 0 ||
            sb.st_dev != expected->st_dev || sb.st_ino != expected->st_ino) {
            (void)unlinkat(dir, target_name(node), 0);  // the copy reports what stays
            errno = ESTALE;
            return -1;
        }
    } else {
        names_changed(node);
    }
    int link = S_ISLNK(expected->st_mode);
    announce(node, link ? LABEL_LINK_LINK : LABEL_LINK_FILE);
    count_event(link ? EVENT_CREATED_LINK : EVENT_CREATED_FILE);
    count_event(EVENT_LINKED);
    return 0;
}

// The temporary names of new files: this prefix, 12 hex digits, ".tmp".
static const char temp_prefix[] = ".tolvern-";
enum { TEMP_DIGITS = 12 };

int is_temporary_name(const char *name)
{
    size_t n = sizeof temp_prefix - 1;
    if (strncmp(name, temp_prefix, n) != 0)
        return 0;
    for (int i = 0; i < TEMP_DIGITS; i++, n++)
        if (!isxdigit((unsigned char)name[n]) || isupper((unsigned char)name[n]))
            return 0;
    return strcmp(name + n, ".tmp") == 0;
}

// A fresh temporary name for the node's directory that the source
// directory does not hold, so that no entry of the walk can meet it there.
static void temporary_name(const walk_node *node, char *out)
{
    static std::atomic<unsigned long long> counter{0};
    int source_dir = walk_facts.parent_fd(SIDE_SOURCE, node);
    for (;;) {
        unsigned long long bits = 0;
        if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != (ssize_t)sizeof bits)
            bits = (unsigned long long)getpid() << 32 ^ (unsigned long long)time(nullptr);
        bits ^= counter.fetch_add(0x9e3779b97f4a7c15ULL, std::memory_order_relaxed);
        snprintf(out, NEW_FILE_NAME, "%s%012llx.tmp", temp_prefix, bits & 0xffffffffffffULL);
        struct stat sb;
        if (source_dir == -1 || fstatat(source_dir, out, &sb, AT_SYMLINK_NOFOLLOW) != 0)
            return;
    }
}


#ifdef TOLVERN_FAULT_POINTS
void force_named_new_files()
{
    found.unnamed_way.store(UNNAMED_NONE);
}
#endif

static int link_unnamed(int way, int fd, int dir, const char *name)
{
    if (way == UNNAMED_EMPTY_PATH)
        return linkat(fd, "", dir, name, AT_EMPTY_PATH);
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW);
}

// A link to "." fails with EEXIST once the file was found, and with ENOENT
// where that way is closed, before anything changes.
static int find_unnamed_way(int fd, int dir)
{
    for (int way : {UNNAMED_EMPTY_PATH, UNNAMED_PROC})
        if (link_unnamed(way, fd, dir, ".") != 0 && errno == EEXIST)
            return way;
    return UNNAMED_NONE;
}

static int open_new_file(int dir, new_file *nf, const walk_node *node)
{
    nf->temp[0] = '\0';
    if (found.unnamed_way.load(std::memory_order_relaxed) != UNNAMED_NONE) {
        int fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0 && found.unnamed_way.load(std::memory_order_relaxed) == UNNAMED_UNKNOWN)
            found.unnamed_way.store(find_unnamed_way(fd, dir), std::memory_order_relaxed);
        if (fd >= 0 && found.unnamed_way.load(std::memory_order_relaxed) != UNNAMED_NONE)
            return fd;
        if (fd >= 0)
            (void)close(fd);  // empty, and nameless
        // A file system without unnamed files gets a named one.
        else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return -1;
    }
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    for (;;) {
        temporary_name(node, nf->temp);
        int fd = openat(dir, nf->temp, flags, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
}

int create_new_file(const walk_node *node, new_file *nf)
{
    nf->fd = -1;
    nf->temp[0] = '\0';
    if (!settings.execute) {
        names_changed(node);
        return 0;
    }
    int dir = target_dir(node);
    if (dir == -1)
        return -1;
    nf->fd = open_new_file(dir, nf, node);
    if (nf->fd < 0 && open_up_parent(node))
        nf->fd = open_new_file(dir, nf, node);
    if (nf->fd < 0)
        nf->temp[0] = '\0';
    return nf->fd < 0 ? -1 : 0;
}

void drop_new_file(const walk_node *node, new_file *nf)
{
    int saved = errno;
    if (nf->fd >= 0)
        (void)close(nf->fd);  // the file goes anyway
    nf->fd = -1;
    int dir = nf->temp[0] != '\0' ? target_dir(node) : -1;
    if (dir != -1)
        (void)unlinkat(dir, nf->temp, 0);  // ours; what stays is removed by the next run
    nf->temp[0] = '\0';
    errno = saved;
}

// Closes the file, whose failure (as on a network file system) is one of
// its writes failing. 0, or -1 with errno set.
static int close_new_file(new_file *nf)
{
    int fd = nf->fd;
    nf->fd = -1;
    return close(fd);
}

int place_new_file(const walk_node *node, new_file *nf, int over)
{
    int dir = target_dir(node);
    if (dir == -1) {
        drop_new_file(node, nf);
        return -1;
    }
    const char *name = target_name(node);
    int rc;
    if (nf->temp[0] == '\0' && !over) {
        // Named in one step, never over an entry that appeared meanwhile.
        rc = link_unnamed(found.unnamed_way.load(std::memory_order_relaxed), nf->fd, dir, name);
        if (rc == 0 && close_new_file(nf) != 0) {
            int saved = errno;
            (void)unlinkat(dir, name, 0);  // new, and not whole
            errno = saved;
            return -1;
        }
        if (rc != 0)
            drop_new_file(node, nf);
        return rc;
    }
    if (nf->temp[0] == '\0') {
        // A rename replaces the old file in one step; it needs a name first.
        char temp[NEW_FILE_NAME];
        temporary_name(node, temp);
        if (link_unnamed(found.unnamed_way.load(std::memory_order_relaxed), nf->fd, dir, temp) != 0) {
            drop_new_file(node, nf);
            return -1;
        }
        memcpy(nf->temp, temp, sizeof temp);
    }
    if (close_new_file(nf) != 0) {
        drop_new_file(node, nf);
        return -1;
    }
    rc = over ? renameat(dir, nf->temp, dir, name) : renameat2(dir, nf->temp, dir, name, RENAME_NOREPLACE);
    if (rc != 0 && !over && errno == EINVAL)
        rc = renameat(dir, nf->temp, dir, name);  // a file system without the flag
    if (rc != 0) {
        drop_new_file(node, nf);
        return -1;
    }
    nf->temp[0] = '\0';
    return 0;
}

int act_symlink(const walk_node *node, const char *text)
{
    acted = 1;
    if (shows_action(node, LABEL_SYMLINK))
        log_out("%s %s as %s\n", action_labels[LABEL_SYMLINK], printable(walker.target_path), printable(text));
    if (!settings.execute) {
        names_changed(node);
        count_event(EVENT_CREATED_LINK);
        return 0;
    }
    int dir = target_dir(node);
    if (dir == -1)
        return action_failed("symlink failed");
    // A link's own mode is always 0777 on Linux, whatever the mask.
    int rc = symlinkat(text, dir, target_name(node));
    if (rc != 0 && open_up_parent(node))
        rc = symlinkat(text, dir, target_name(node));
    if (rc != 0)
        return action_failed("symlink failed");
    count_event(EVENT_CREATED_LINK);
    return 0;
}

// The walk read the entry as no link, so not following one gives the same
// result for act_chown, and never reaches outside the tree if it was
// swapped; act_lchown sets a link itself.
static int set_owner(const walk_node *node, int fd, const entry_status *from, int label,
                     const char *failure)
{
    acted = 1;
    if (shows_action(node, label))
        log_out("%s %s : %d.%d\n", action_labels[label], printable(walker.target_path), (int)from->uid,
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

int act_chown(const walk_node *node, int fd, const entry_status *from)
{
    return set_owner(node, fd, from, LABEL_CHOWN, "chown failed");
}

int act_lchown(const walk_node *node, const entry_status *from)
{
    return set_owner(node, -1, from, LABEL_LCHOWN, "lchown failed");
}

// fchmodat2 (Linux 6.6) has this number on every architecture's table;
// older headers lack its name.
#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

enum { MODE_SET = 0, MODE_FAILED = -1, MODE_CHANGED = -2 };

// Sets the mode through fd, an entry opened by its name, once it is found
// to be the entry the walk read as st; closes fd.
static int chmod_opened(int fd, const entry_status *st, mode_t mode, int opened_as_path)
{
    struct stat sb;
    int rc;
    if (fstat(fd, &sb) != 0)
        rc = MODE_FAILED;
    else if (sb.st_dev != st->dev || sb.st_ino != st->ino)
        rc = MODE_CHANGED;
    else if (opened_as_path)
        rc = syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0 ? MODE_SET : MODE_FAILED;
    else
        rc = fchmod(fd, mode) == 0 ? MODE_SET : MODE_FAILED;
    int saved = errno;
    (void)close(fd);  // nothing written through it
    errno = saved;
    return rc;
}

// The mode of the existing entry name in dir, read by the walk as st, set
// through the entry itself and never through a path that /proc has to
// emulate, as the C library's fchmodat with AT_SYMLINK_NOFOLLOW does: a
// chroot or a rescue system has no /proc. fchmodat2 on an O_PATH descriptor
// needs neither read permission nor opening the entry; without that call,
// fchmod on the entry opened for reading (O_NONBLOCK: a pipe opens without a
// writer), which its owner without read permission cannot get.
static int chmod_entry(int dir, const char *name, mode_t mode, const entry_status *st)
{
    if (!found.lacks_fchmodat2.load(std::memory_order_relaxed)) {
        int fd = openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return MODE_FAILED;
        int rc = chmod_opened(fd, st, mode, 1);
        if (rc != MODE_FAILED || errno != ENOSYS)
            return rc;
        found.lacks_fchmodat2.store(1, std::memory_order_relaxed);
    }
    int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return MODE_FAILED;
    return chmod_opened(fd, st, mode, 0);
}

int act_chmod(const walk_node *node, int fd, mode_t mode)
{
    acted = 1;
    if (shows_action(node, LABEL_CHMOD))
        log_out("%s %s : %o\n", action_labels[LABEL_CHMOD], printable(walker.target_path), (unsigned)mode);
    if (!settings.execute)
        return 0;
    int rc;
    if (fd >= 0) {
        rc = fchmod(fd, mode);
    } else {
        int dir = target_dir(node);
        const entry_status *read = walk_facts.status_record(SIDE_TARGET, node);
        rc = dir == -1 ? MODE_FAILED : chmod_entry(dir, target_name(node), mode, read);
    }
    if (rc == MODE_CHANGED) {
        log_err("chmod failed\n");
        log_err("%s: File changed during the walk\n", printable(walker.target_path));
        return -1;
    }
    if (rc != 0)
        return action_failed("chmod failed");
    return 0;
}

int act_utime(const walk_node *node, int fd, const entry_status *src)
{
    if (!announce(node, LABEL_UTIME))
        return 0;
    // Set to the nanosecond, though compared in whole seconds.
    timespec times[2] = {{(time_t)src->atime, src->atime_ns},
                         {(time_t)src->mtime, src->mtime_ns}};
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
