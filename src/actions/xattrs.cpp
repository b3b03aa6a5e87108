// xattrs.cpp - -X: the extended attributes of an entry (user.*, security.*,
// trusted.* and the POSIX ACLs), compared with its source's and set and
// removed to match, as one action with one log line per entry. An entry
// is addressed through its parent's descriptor (/proc/self/fd/N/name, the
// l* calls never following a final link) or its own descriptor.
#include <fcntl.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "actions.h"
#include "fatal_hook.h"
#include "printable.h"
#include "walk_hooks.h"

// Where one side's entry is reached: its own descriptor, or a path.
struct xattr_place {
    int fd;  // -1: path
    char path[PATH_BUFFER + 32];
};

static int place_of(int side, const walk_node *node, int fd, xattr_place *place)
{
    place->fd = fd;
    if (fd >= 0)
        return 0;
    int dir = walk_facts.parent_fd(side, node);
    if (dir == -1)
        return -1;
    const char *name = walk_facts.entry_name(side, node);
    if (dir == AT_FDCWD)
        snprintf(place->path, sizeof place->path, "%s", name);  // a root: absolute
    else
        snprintf(place->path, sizeof place->path, "/proc/self/fd/%d/%s", dir, name);
    return 0;
}

// Grows one of the thread's buffers to hold size bytes; out of memory is fatal.
static void reserve(char **buffer, size_t *capacity, size_t size)
{
    if (size <= *capacity && *buffer != nullptr)
        return;
    size_t want = size < 4096 ? 4096 : size;
    char *grown = (char *)realloc(*buffer, want);
    if (grown == nullptr)
        walk_fatal("Out of memory");
    *buffer = grown;
    *capacity = want;
}

// The names of the entry's attributes into the side's buffer: their total
// length, or -1 with errno. A file system without attributes has none.
static ssize_t list_names(int side, const xattr_place *place)
{
    char **buffer = &walker.xattr_names[side];
    size_t *capacity = &walker.xattr_names_size[side];
    for (;;) {
        reserve(buffer, capacity, 0);
        ssize_t n = place->fd >= 0 ? flistxattr(place->fd, *buffer, *capacity)
                                   : llistxattr(place->path, *buffer, *capacity);
        if (n >= 0)
            return n;
        if (errno == ENOTSUP)
            return 0;
        if (errno != ERANGE)
            return -1;
        n = place->fd >= 0 ? flistxattr(place->fd, nullptr, 0)
                           : llistxattr(place->path, nullptr, 0);
        if (n < 0)
            return -1;
        reserve(buffer, capacity, (size_t)n + 1);
    }
}

// One attribute's value into the side's buffer: its length, or -1 with errno.
static ssize_t get_value(int side, const xattr_place *place, const char *name)
{
    char **buffer = &walker.xattr_values[side];
    size_t *capacity = &walker.xattr_values_size[side];
    for (;;) {
        reserve(buffer, capacity, 0);
        ssize_t n = place->fd >= 0 ? fgetxattr(place->fd, name, *buffer, *capacity)
                                   : lgetxattr(place->path, name, *buffer, *capacity);
        if (n >= 0 || errno != ERANGE)
            return n;
        n = place->fd >= 0 ? fgetxattr(place->fd, name, nullptr, 0)
                           : lgetxattr(place->path, name, nullptr, 0);
        if (n < 0)
            return -1;
        reserve(buffer, capacity, (size_t)n + 1);
    }
}

// The attributes that are mirrored; other system.* names belong to the
// file system.
static int mirrored(const char *name)
{
    return strncmp(name, "user.", 5) == 0 || strncmp(name, "security.", 9) == 0 ||
           strncmp(name, "trusted.", 8) == 0 || strcmp(name, "system.posix_acl_access") == 0 ||
           strcmp(name, "system.posix_acl_default") == 0;
}

static int listed(const char *names, ssize_t length, const char *name)
{
    for (const char *p = names; p < names + length; p += strlen(p) + 1)
        if (strcmp(p, name) == 0)
            return 1;
    return 0;
}

// Both sides of one entry, their names listed.
struct xattr_pair {
    xattr_place source, target;
    ssize_t source_length, target_length;
    int target_absent;  // inspect mode: a new entry has none yet
};

enum { PASS_COUNT, PASS_SHOW, PASS_APPLY };

struct xattr_failure {
    int error;  // errno of the first refused change, 0 while none
    const char *what;
};

static void note_failure(xattr_failure *failure, const char *what)
{
    if (failure->error == 0) {
        failure->error = errno;
        failure->what = what;
    }
}

// One pass over the differences: counts them, shows their names (" name",
// " -name" for one removed) or makes them. The count, or -1 when a source
// value could not be read (errno set).
static int xattr_pass(int pass, const xattr_pair *pair, xattr_failure *failure)
{
    const char *source_names = walker.xattr_names[SIDE_SOURCE];
    const char *target_names = walker.xattr_names[SIDE_TARGET];
    int count = 0;
    for (const char *name = source_names; name < source_names + pair->source_length;
         name += strlen(name) + 1) {
        if (!mirrored(name))
            continue;
        ssize_t length = get_value(SIDE_SOURCE, &pair->source, name);
        if (length < 0 && errno == ENODATA)
            continue;  // gone since it was listed
        if (length < 0)
            return -1;
        if (listed(target_names, pair->target_length, name)) {
            ssize_t other = get_value(SIDE_TARGET, &pair->target, name);
            if (other == length && memcmp(walker.xattr_values[SIDE_SOURCE],
                                          walker.xattr_values[SIDE_TARGET], length) == 0)
                continue;
        }
        count++;
        if (pass == PASS_SHOW)
            log_out(" %s", printable(name));
        if (pass != PASS_APPLY)
            continue;
        const char *value = walker.xattr_values[SIDE_SOURCE];
        int rc = pair->target.fd >= 0
                     ? fsetxattr(pair->target.fd, name, value, length, 0)
                     : lsetxattr(pair->target.path, name, value, length, 0);
        if (rc != 0)
            note_failure(failure, "setxattr failed");
    }
    for (const char *name = target_names; name < target_names + pair->target_length;
         name += strlen(name) + 1) {
        if (!mirrored(name) || listed(source_names, pair->source_length, name))
            continue;
        count++;
        if (pass == PASS_SHOW)
            log_out(" -%s", printable(name));
        if (pass != PASS_APPLY)
            continue;
        int rc = pair->target.fd >= 0 ? fremovexattr(pair->target.fd, name)
                                      : lremovexattr(pair->target.path, name);
        if (rc != 0)
            note_failure(failure, "removexattr failed");
    }
    return count;
}

// Lists both sides: 0, or the side that could not be read plus 1, errno set.
static int list_pair(const walk_node *node, int fd, int created, xattr_pair *pair)
{
    pair->target_absent = created && !settings.execute;
    if (place_of(SIDE_SOURCE, node, -1, &pair->source) != 0 ||
        (pair->source_length = list_names(SIDE_SOURCE, &pair->source)) < 0)
        return SIDE_SOURCE + 1;
    pair->target_length = 0;
    if (pair->target_absent)
        return 0;
    if (place_of(SIDE_TARGET, node, fd, &pair->target) != 0 ||
        (pair->target_length = list_names(SIDE_TARGET, &pair->target)) < 0)
        return SIDE_TARGET + 1;
    return 0;
}

int xattrs_differ(const walk_node *node, int fd)
{
    if (!settings.xattrs)
        return 0;
    xattr_pair pair;
    xattr_failure none{0, nullptr};
    // A side that cannot be read differs: act_xattrs then reports it.
    return list_pair(node, fd, 0, &pair) != 0 || xattr_pass(PASS_COUNT, &pair, &none) != 0;
}

int act_xattrs(const walk_node *node, int fd, int created)
{
    xattr_pair pair;
    int unread = list_pair(node, fd, created, &pair);
    if (unread != 0) {
        report_path_error(unread == SIDE_SOURCE + 1 ? walker.source_path : walker.target_path);
        return -1;
    }
    xattr_failure failure{0, nullptr};
    int count = xattr_pass(PASS_COUNT, &pair, &failure);
    if (count == 0)
        return 0;
    if (count > 0) {
        acted = 1;
        if (shows_action(node, LABEL_XATTRS)) {
            log_out("%s %s", action_labels[LABEL_XATTRS], printable(walker.target_path));
            if (settings.verbose) {
                log_out(" :");
                xattr_pass(PASS_SHOW, &pair, &failure);
            }
            log_out("\n");
        }
        if (!settings.execute)
            return 0;
        count = xattr_pass(PASS_APPLY, &pair, &failure);
    }
    if (count < 0) {
        report_path_error(walker.source_path);
        return -1;
    }
    if (failure.error == 0)
        return 0;
    // Once per entry, whatever else was refused with it.
    log_err("%s\n", failure.what);
    errno = failure.error;
    report_path_error(walker.target_path);
    return -1;
}
