// dir_levels.cpp - the directory descriptors held along the current path.
// Level d of a side is the directory at depth d of the walk; the entries of
// depth d + 1 are addressed relative to it. Only the two deepest levels are
// in use at any moment; the ones farther up are held for the way back and
// may be closed when descriptors run short, to be re-opened through ".." of
// the level below them and checked to be the same directory as before.
#include "dir_levels.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "actions.h"
#include "run.h"
#include "printable.h"
#include "walk.h"

// LEVEL_BORROWED: the directory of a task's names, open on its owner's
// thread, which keeps it open (pinned) until the task is done.
enum { LEVEL_UNUSED, LEVEL_OPEN, LEVEL_CLOSED, LEVEL_ABSENT, LEVEL_LOST, LEVEL_BORROWED };

struct dir_level {
    int fd;
    int state;
    int path_len;  // length of the side's path buffer for this directory
    dev_t dev;
    ino_t ino;
    int changed;  // inspect mode: a name in it would have been added or removed
    int opened;   // inspect mode: its owner would have got write and search permission
    int pinned;   // lent to tasks on other threads: never closed to make room
};

// Each walking thread holds its own levels and counts its own descriptors;
// open_cap is its share of the whole, set before any walk. The levels are
// allocated when the thread first walks, zeroed: pages a walk does not go
// deep enough to touch cost no memory.
static dir_level *levels_of(int side)
{
    if (walker.levels == nullptr) {
        walker.levels = (dir_level *)calloc(2 * LEVEL_LIMIT, sizeof(dir_level));
        if (walker.levels == nullptr)
            fatal("Out of memory");
    }
    return walker.levels + side * LEVEL_LIMIT;
}
static int open_limit = 64;
static int open_cap = 64;

static char *side_path(int side)
{
    return side == SIDE_SOURCE ? walker.source_path : walker.target_path;
}

void init_dir_levels()
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            getrlimit(RLIMIT_NOFILE, &limit);
    }
    // Keep room for standard streams and the two files of a copy.
    rlim_t cap = limit.rlim_cur > 2 * LEVEL_LIMIT + 16 ? 2 * LEVEL_LIMIT : limit.rlim_cur - 16;
    open_limit = open_cap = limit.rlim_cur < 24 ? 4 : (int)cap;
}

void share_dir_levels(int threads)
{
    // Each thread also keeps the two files of its copy and its borrowed
    // levels, which are counted by their owners.
    int share = (open_limit - 4 * threads) / (threads > 0 ? threads : 1);
    open_cap = share < 4 ? 4 : share;
}

// Closes the levels farthest up until there is room for one more, sparing
// the two deepest levels, which are in use.
static void make_room(int depth)
{
    for (int d = 0; d + 1 < depth && walker.open_count >= open_cap; d++) {
        for (int side = 0; side < 2; side++) {
            dir_level *level = &levels_of(side)[d];
            if (level->state == LEVEL_OPEN && !level->pinned) {
                close(level->fd);
                level->fd = -1;
                level->state = LEVEL_CLOSED;
                walker.open_count--;
            }
        }
    }
}

int parent_fd(int side, const walk_node *node)
{
    if (node->depth == 0)
        return AT_FDCWD;
    dir_level *level = &levels_of(side)[node->depth - 1];
    if (level->state == LEVEL_OPEN || level->state == LEVEL_BORROWED)
        return level->fd;
    if (level->state == LEVEL_LOST) {
        char lost[PATH_BUFFER];
        snprintf(lost, sizeof lost, "%.*s", level->path_len, side_path(side));
        log_err("%s: Directory changed during the walk\n", printable(lost));
    }
    errno = ESTALE;
    return -1;
}

const char *entry_name(int side, const walk_node *node)
{
    char *path = side_path(side);
    if (node->depth == 0)
        return path;
    return path + join_point(levels_of(side)[node->depth - 1].path_len) + 1;
}

static int node_len(int side, const walk_node *node)
{
    return side == SIDE_SOURCE ? node->src_len : node->tgt_len;
}

int open_level(int side, const walk_node *node, const entry_status *st)
{
    assert(node->depth < LEVEL_LIMIT);
    if (walker.open_count >= open_cap)
        make_room(node->depth);
    int dir = parent_fd(side, node);
    if (dir == -1)
        return -1;
    int fd = openat(dir, entry_name(side, node), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat sb;
    if (fstat(fd, &sb) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    // The name was swapped for another directory after its status was read.
    if (st && (sb.st_dev != st->dev || sb.st_ino != st->ino)) {
        close(fd);
        errno = ESTALE;
        return -1;
    }
    dir_level *level = &levels_of(side)[node->depth];
    *level = dir_level{fd, LEVEL_OPEN, node_len(side, node), sb.st_dev, sb.st_ino, 0, 0, 0};
    walker.open_count++;
    return fd;
}

void mark_level_absent(int side, const walk_node *node)
{
    levels_of(side)[node->depth] = dir_level{-1, LEVEL_ABSENT, node_len(side, node), 0, 0, 0, 0, 0};
}

int may_lend_levels()
{
    // Lent levels cannot be closed to make room: keep most of this thread's
    // share for its own walk, however deep.
    return 4 * (walker.pinned_count + 1) + 4 <= open_cap;
}

void lend_level(const walk_node *dir, level_loan *loan)
{
    walker.pinned_count++;
    for (int side = 0; side < 2; side++) {
        dir_level *level = &levels_of(side)[dir->depth];
        level->pinned++;
        int state = level->state == LEVEL_ABSENT ? LEVEL_ABSENT : LEVEL_BORROWED;
        loan->side[side] = level_loan::one{level->fd, state, level->path_len, level->dev, level->ino};
    }
}

void take_back_level(const walk_node *dir, int changed, int opened)
{
    walker.pinned_count--;
    for (int side = 0; side < 2; side++)
        levels_of(side)[dir->depth].pinned--;
    levels_of(SIDE_TARGET)[dir->depth].changed |= changed;
    levels_of(SIDE_TARGET)[dir->depth].opened |= opened;
}

void borrow_level(const walk_node *dir, const level_loan *loan)
{
    for (int side = 0; side < 2; side++) {
        const level_loan::one &l = loan->side[side];
        levels_of(side)[dir->depth] = dir_level{l.fd, l.state, l.path_len, l.dev, l.ino, 0, 0, 0};
    }
}

void give_back_level(const walk_node *dir, int *changed, int *opened)
{
    *changed = levels_of(SIDE_TARGET)[dir->depth].changed;
    *opened = levels_of(SIDE_TARGET)[dir->depth].opened;
    for (int side = 0; side < 2; side++)
        levels_of(side)[dir->depth] = dir_level{-1, LEVEL_UNUSED, 0, 0, 0, 0, 0, 0};
}

void mark_dir_changed(const walk_node *child)
{
    levels_of(SIDE_TARGET)[child->depth - 1].changed = 1;
}

void mark_dir_opened(const walk_node *child)
{
    levels_of(SIDE_TARGET)[child->depth - 1].opened = 1;
}

int dir_changed(const walk_node *dir)
{
    return levels_of(SIDE_TARGET)[dir->depth].changed;
}

int dir_opened(const walk_node *dir)
{
    return levels_of(SIDE_TARGET)[dir->depth].opened;
}

// Re-opens the closed parent of an open level through "..", which finds the
// parent wherever it now is; it must still be the directory held before.
static void reopen_parent(dir_level *level, dir_level *parent)
{
    int fd = openat(level->fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat sb;
    if (fd >= 0 && fstat(fd, &sb) == 0 && sb.st_dev == parent->dev && sb.st_ino == parent->ino) {
        parent->fd = fd;
        parent->state = LEVEL_OPEN;
        walker.open_count++;
        return;
    }
    if (fd >= 0)
        close(fd);
    parent->state = LEVEL_LOST;
}

void close_level(int side, const walk_node *node)
{
    dir_level *level = &levels_of(side)[node->depth];
    assert(level->pinned == 0);
    if (level->state == LEVEL_OPEN) {
        if (node->depth > 0 && levels_of(side)[node->depth - 1].state == LEVEL_CLOSED)
            reopen_parent(level, &levels_of(side)[node->depth - 1]);
        close(level->fd);
        walker.open_count--;
    }
    level->fd = -1;
    level->state = LEVEL_UNUSED;
}

int level_fd(int side, const walk_node *node)
{
    const dir_level *level = &levels_of(side)[node->depth];
    if (level->state == LEVEL_OPEN)
        return level->fd;
    errno = ESTALE;
    return -1;
}
