// backup_dir.cpp - --backup-dir: the checks made before the first pair, and
// the move of a removed entry to its full target path below the directory.
// Below it everything is made and opened through held descriptors that never
// follow a link, so a link planted there sends nothing elsewhere. Nothing
// there is ever removed or replaced: what stands at an entry's place, or in
// the way of a directory on the way to it, is renamed NAME.~N~ first.
#include "backup_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "actions.h"
#include "dir_below.h"
#include "dir_levels.h"
#include "pair_roots.h"
#include "walk.h"

char backup_path[PATH_BUFFER];
int backup_fd = -1;

int backing_up(int purpose)
{
    return backup_path[0] != '\0' && purpose != REMOVAL_ATTRIBUTES_ONLY;
}

// Undoes the octal escapes (\040 and the like) of a mount point in place.
static void unescape(char *text)
{
    char *out = text;
    for (char *p = text; *p; p++) {
        if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' &&
            p[3] >= '0' && p[3] <= '7') {
            *out++ = (char)((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
            p += 3;
        } else {
            *out++ = *p;
        }
    }
    *out = '\0';
}

// Whether a mount point lies strictly below path; 1 also when the mounts
// cannot be read, so that the walk goes entry by entry.
static int mount_below(const char *path)
{
    FILE *mounts = fopen("/proc/self/mountinfo", "re");
    if (mounts == nullptr)
        return 1;
    size_t len = strlen(path);
    char line[PATH_BUFFER * 2];
    int found = 0;
    while (!found && fgets(line, sizeof line, mounts) != nullptr) {
        // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ...
        char *point = line;
        for (int field = 0; field < 4 && point != nullptr; field++)
            if ((point = strchr(point, ' ')) != nullptr)
                point++;
        if (point == nullptr)
            continue;
        char *end = strchr(point, ' ');
        if (end != nullptr)
            *end = '\0';
        unescape(point);
        found = strncmp(point, path, len) == 0 && point[len] == '/';
    }
    (void)fclose(mounts);  // read only
    return found;
}

int moves_whole()
{
    return backing_up(REMOVAL_DELETING) && !(settings.one_file_system && mount_below(walker.target_path));
}

// Resolves dir into backup_path; *exists tells whether it was found, else
// the path names it in its resolved parent, whose status goes to st.
static int resolve_backup_dir(const char *dir, struct stat *st, int *exists)
{
    char given[PATH_BUFFER];
    if (snprintf(given, sizeof given, "%s", dir) >= (int)sizeof given) {
        errno = ENAMETOOLONG;
        report_role_error("Backup directory", dir);
        return -1;
    }
    *exists = realpath(given, backup_path) != nullptr;
    if (*exists) {
        int rc = stat(backup_path, st);
        if (rc == 0 && S_ISDIR(st->st_mode))
            return 0;
        // Refused here also in inspect mode, which never opens it.
        if (rc == 0)
            errno = ENOTDIR;
        report_role_error("Backup directory", dir);
        return -1;
    }
    if (errno != ENOENT) {
        report_role_error("Backup directory", dir);
        return -1;
    }
    // Missing: its parent must exist.
    int len = (int)strlen(given);
    while (len > 1 && given[len - 1] == '/')
        given[--len] = '\0';
    char *slash = strrchr(given, '/');
    const char *base = slash ? slash + 1 : given;
    char parent[PATH_BUFFER];
    if (slash == nullptr)
        snprintf(parent, sizeof parent, ".");
    else
        snprintf(parent, sizeof parent, "%.*s", slash == given ? 1 : (int)(slash - given), given);
    char resolved[PATH_BUFFER];
    if (realpath(parent, resolved) == nullptr || stat(resolved, st) != 0) {
        report_role_error("Backup directory", dir);
        return -1;
    }
    if (snprintf(backup_path, sizeof backup_path, "%s/%s", resolved[1] ? resolved : "", base) >=
        (int)sizeof backup_path) {
        errno = ENAMETOOLONG;
        report_role_error("Backup directory", dir);
        return -1;
    }
    return 0;
}

int prepare_backup_dir(const char *dir, int argc, char **argv, int first)
{
    beside_dir check{"backup", backup_path, {}, 0, 1};
    if (resolve_backup_dir(dir, &check.st, &check.exists) != 0)
        return -1;
    for (int i = first; i + 1 < argc; i += 2)
        if (check_beside(&check, argv[i], SIDE_SOURCE) != 0 ||
            check_beside(&check, argv[i + 1], SIDE_TARGET) != 0)
            return -1;
    if (!settings.execute)
        return 0;
    if (!check.exists && mkdir(backup_path, 0700) != 0 && errno != EEXIST) {
        report_role_error("Backup directory", backup_path);
        return -1;
    }
    backup_fd = open(backup_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (backup_fd < 0) {
        report_role_error("Backup directory", backup_path);
        return -1;
    }
    return 0;
}

static int close_keeping_errno(int fd, int rc)
{
    int saved = errno;
    (void)close(fd);  // a directory opened for reading: nothing to lose
    errno = saved;
    return rc;
}

// Taken by any walking thread that moves an entry into the backup
// directory; each lock guards the names it is held for, nothing in memory.
static struct backup_locks {
    std::mutex plain_rename;  // a rename on a file system without RENAME_NOREPLACE
    std::mutex in_the_way;    // while a directory level's place is cleared for it
} locks;

// Renames from_name in from_dir to to_name in to_dir unless that name is
// taken (EEXIST). A file system without RENAME_NOREPLACE gets a look and a
// plain rename, one thread at a time, so that the run's own moves never
// take each other's names. 0, or -1 with errno set.
static int rename_new(int from_dir, const char *from_name, int to_dir, const char *to_name)
{
    if (renameat2(from_dir, from_name, to_dir, to_name, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    std::lock_guard<std::mutex> hold(locks.plain_rename);
    struct stat sb;
    if (fstatat(to_dir, to_name, &sb, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    if (errno != ENOENT)
        return -1;
    return renameat(from_dir, from_name, to_dir, to_name);
}

// Renames what stands at name in dir to NAME.~N~, the smallest N free, as
// numbered backups are named; 0, or -1 with errno set (ENOENT: nothing
// stands there now).
static int set_aside(int dir, const char *name)
{
    char numbered[PATH_BUFFER];
    for (long n = 1;; n++) {
        if (snprintf(numbered, sizeof numbered, "%s.~%ld~", name, n) >= (int)sizeof numbered) {
            errno = ENAMETOOLONG;
            return -1;
        }
        // Another thread may take a free number first: then the next.
        if (rename_new(dir, name, dir, numbered) == 0)
            return 0;
        if (errno != EEXIST)
            return -1;
    }
}

// Opens the directory name in dir, making it (mode 0700) when it is missing
// and setting aside what else stands there; the descriptor, or -1 with
// errno.
static int enter_place(int dir, const char *name)
{
    for (int attempt = 0; attempt < 3; attempt++) {
        int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
            return fd;
        if (errno == ENOENT) {
            // Another thread may make it first.
            if (mkdirat(dir, name, 0700) != 0 && errno != EEXIST)
                return -1;
        } else if (errno == ENOTDIR || errno == ELOOP) {
            // A file or a link, an older entry in the way. Threads moving
            // entries below the same level meet here: one sets it aside and
            // makes the directory, the others then find that directory.
            std::lock_guard<std::mutex> hold(locks.in_the_way);
            fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0)
                return fd;
            if ((errno == ENOTDIR || errno == ELOOP) && set_aside(dir, name) != 0 && errno != ENOENT)
                return -1;
            if (mkdirat(dir, name, 0700) != 0 && errno != EEXIST)
                return -1;
        } else {
            return -1;
        }
    }
    errno = ELOOP;
    return -1;
}

// The directory below the backup directory for the absolute target path
// path[0 .. len), made on the way; -1 with errno set. The caller closes it.
static int open_place(const char *path, int len)
{
    return enter_dir_below(backup_fd, path, len, enter_place);
}

int move_to_backup(int from, const char *name)
{
    const char *path = walker.target_path;
    const char *slash = strrchr(path, '/');
    int dir = open_place(path, (int)(slash - path));
    if (dir < 0)
        return -1;
    const char *place = slash + 1;
    // What stands at the place is set aside first, so the plain name holds
    // the newest old version. A few tries: a thread moving an entry named
    // like a numbered version may take the place in between.
    int rc = rename_new(from, name, dir, place);
    for (int attempt = 0; rc != 0 && errno == EEXIST && attempt < 3; attempt++)
        if (set_aside(dir, place) == 0 || errno == ENOENT)
            rc = rename_new(from, name, dir, place);
    close_keeping_errno(dir, 0);
    return rc;
}
