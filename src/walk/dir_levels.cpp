// dir_levels.cpp - the directory descriptors held along the current path.
// Level d of a side is the directory at depth d of the walk; the entries of
// depth d + 1 are addressed relative to it. Only the two deepest levels are
// in use at any moment; the ones farther up are held for the way back and
// may be closed when descriptors run short, to be re-opened when they are
// needed again (through ".." of the level below them, or through their
// parent and their name) and checked to be the same directory as before.
// The states of a level and their moves are the table in dir_levels.h.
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
#include "fatal_hook.h"
#include "printable.h"
#include "walk.h"

struct dir_level {
    int fd;
    int state;     // level_state; moved only by move_level
    int path_len;  // length of the side's path buffer for this directory
    dev_t dev;
    ino_t ino;
    int changed;  // inspect mode: a name in it would have been added or removed
    int opened;   // inspect mode: its owner would have got write and search permission
    int pinned;   // lent to tasks on other threads: never closed to make room
    int group_known;  // new entries in it get group: see new_entry_group
    gid_t group;
    // UNUSED, fd open: the directory opened when its status was read
    // (open_level_early), for open_level to take.
    int early;
};

static const gid_t caller_gid = getegid();

// Each walking thread holds its own levels and counts its own descriptors;
// the budget's cap is its share of the whole, set before any walk. The levels are
// allocated when the thread first walks, zeroed: pages a walk does not go
// deep enough to touch cost no memory.
int alloc_dir_levels()
{
    if (walker.levels == nullptr)
        walker.levels = (dir_level *)calloc(2 * LEVEL_LIMIT, sizeof(dir_level));
    return walker.levels == nullptr ? -1 : 0;
}

static dir_level *levels_of(int side)
{
    if (walker.levels == nullptr && alloc_dir_levels() != 0)
        walk_fatal("Out of memory");
    return walker.levels + side * LEVEL_LIMIT;
}

#ifdef TOLVERN_FAULT_POINTS
void (*level_fault_point)(int side, int depth, int *state, int to);
#endif

static const char *const level_state_names[LEVEL_STATES] = {
    "UNUSED", "OPEN", "CLOSED", "ABSENT", "LOST", "BORROWED",
};

// A move the table does not allow means the walk no longer knows which
// directory a descriptor holds: going on could change the wrong one.
[[noreturn]] static void bad_level_move(const dir_level *level, int to)
{
    long at = level - walker.levels;
    int side = (int)(at / LEVEL_LIMIT), depth = (int)(at % LEVEL_LIMIT);
    char message[160];
    snprintf(message, sizeof message, "Internal error: %s directory level %d moved from %s to %s",
             side == SIDE_SOURCE ? "source" : "target", depth, level_state_names[level->state],
             level_state_names[to]);
    walk_fatal(message);
}

// Every change of a level's state goes through here, along the table, in
// every build.
static void move_level(dir_level *level, int to)
{
#ifdef TOLVERN_FAULT_POINTS
    if (level_fault_point) {
        long at = level - walker.levels;
        level_fault_point((int)(at / LEVEL_LIMIT), (int)(at % LEVEL_LIMIT), &level->state, to);
    }
#endif
    if (!(level_moves[level->state] & level_move(to)))
        bad_level_move(level, to);
    level->state = to;
}

// Set by the main thread before any walk (the whole at the start, each
// thread's share once the workers are started and still idle); read by
// every walking thread after.
static struct open_budget {
    int limit = 64;  // descriptors the levels of all threads may hold
    int cap = 64;    // one thread's share
} budget;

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
    budget.limit = budget.cap = limit.rlim_cur < 24 ? 4 : (int)cap;
}

void share_dir_levels(int threads)
{
    // Each thread also keeps the two files of its copy and its borrowed
    // levels, which are counted by their owners.
    int share = (budget.limit - 4 * threads) / (threads > 0 ? threads : 1);
    budget.cap = share < 4 ? 4 : share;
}

// Closes the levels farthest up until there is room for one more, sparing
// the two deepest levels, which are in use.
static void make_room(int depth)
{
    for (int d = 0; d + 1 < depth && walker.open_count >= budget.cap; d++) {
        for (int side = 0; side < 2; side++) {
            dir_level *level = &levels_of(side)[d];
            if (level->state == LEVEL_OPEN && !level->pinned) {
                close(level->fd);
                level->fd = -1;
                move_level(level, LEVEL_CLOSED);
                walker.open_count--;
            }
        }
    }
}

static const int LEVEL_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Takes the descriptor fd, opened to re-open the closed level, when it is
// the directory held before; else the level is lost. The descriptor, or -1
// with errno set: ESTALE when the level is lost, the reason of a failed
// open when there were no descriptors or memory for it (it stays closed).
static int take_reopened(dir_level *level, int fd)
{
    struct stat sb;
    if (fd >= 0 && fstat(fd, &sb) == 0 && sb.st_dev == level->dev && sb.st_ino == level->ino) {
        level->fd = fd;
        move_level(level, LEVEL_OPEN);
        walker.open_count++;
        return fd;
    }
    if (fd >= 0) {
        close(fd);
    } else if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) {
        return -1;
    }
    move_level(level, LEVEL_LOST);
    errno = ESTALE;
    return -1;
}

// Re-opens the closed level d through its parent, which is open, and its
// name (the root's: its absolute path).
static int reopen_by_name(int side, int d)
{
    dir_level *rows = levels_of(side);
    const char *path = side_path(side);
    int dir = AT_FDCWD, from = 0;
    if (d > 0) {
        dir = rows[d - 1].fd;
        from = join_point(rows[d - 1].path_len) + 1;
    }
    char name[PATH_BUFFER];
    snprintf(name, sizeof name, "%.*s", rows[d].path_len - from, path + from);
    if (walker.open_count >= budget.cap)
        make_room(d);
    return take_reopened(&rows[d], openat(dir, name, LEVEL_FLAGS));
}

// Re-opens the closed level d. Through ".." of its open child, which finds
// it wherever it now is; else through its parent and its name, the closed
// levels above it first, from the farthest up.
static int reopen_level(int side, int d)
{
    dir_level *rows = levels_of(side);
    if (d + 1 < LEVEL_LIMIT && rows[d + 1].state == LEVEL_OPEN)
        return take_reopened(&rows[d], openat(rows[d + 1].fd, "..", LEVEL_FLAGS));
    int top = d;
    while (top > 0 && rows[top - 1].state == LEVEL_CLOSED)
        top--;
    for (int k = top; k <= d; k++) {
        if (k > 0 && rows[k - 1].state != LEVEL_OPEN && rows[k - 1].state != LEVEL_BORROWED) {
            // Its parent is lost: so is it.
            move_level(&rows[k], LEVEL_LOST);
            errno = ESTALE;
            return -1;
        }
        if (reopen_by_name(side, k) < 0)
            return -1;
    }
    return rows[d].fd;
}

// The descriptor of level d, re-opened if it was closed to make room; -1
// with errno set when it is not there.
static int held_fd(int side, int d)
{
    dir_level *level = &levels_of(side)[d];
    switch (level->state) {
    case LEVEL_OPEN:
    case LEVEL_BORROWED: return level->fd;
    case LEVEL_CLOSED: return reopen_level(side, d);
    default: errno = ESTALE; return -1;
    }
}

int parent_fd(int side, const walk_node *node)
{
    if (node->depth == 0)
        return AT_FDCWD;
    dir_level *level = &levels_of(side)[node->depth - 1];
    int fd = held_fd(side, node->depth - 1);
    if (fd < 0 && level->state == LEVEL_LOST) {
        char lost[PATH_BUFFER];
        snprintf(lost, sizeof lost, "%.*s", level->path_len, side_path(side));
        log_err("%s: Directory changed during the walk\n", printable(lost));
        errno = ESTALE;
    }
    return fd;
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

// Opens the node's entry as a directory by its name, and reads its status
// from the descriptor: the descriptor, or -1 with errno set.
static int open_dir_entry(int dir, int side, const walk_node *node, struct stat *sb)
{
    int fd = openat(dir, entry_name(side, node), LEVEL_FLAGS);
    if (fd < 0)
        return -1;
    if (fstat(fd, sb) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

static void fill_level(dir_level *level, int fd, int state, int side, const walk_node *node,
                       const struct stat *sb, int early)
{
    int group_known = (sb->st_mode & S_ISGID) != 0 || sb->st_gid == caller_gid;
    *level = dir_level{fd,        state, node_len(side, node), sb->st_dev, sb->st_ino, 0, 0, 0,
                       group_known, sb->st_gid, early};
}

int open_level_early(int side, const walk_node *node, struct stat *sb)
{
    assert(node->depth > 0 && node->depth < LEVEL_LIMIT);
    dir_level *level = &levels_of(side)[node->depth];
    if (level->state != LEVEL_UNUSED || level->early)
        return -1;
    // Only under a parent at hand: a lost one, or one to re-open, is
    // met by the status read by name.
    dir_level *parent = &levels_of(side)[node->depth - 1];
    if (parent->state != LEVEL_OPEN && parent->state != LEVEL_BORROWED)
        return -1;
    if (walker.open_count >= budget.cap)
        make_room(node->depth);  // spares the parent
    int fd = open_dir_entry(parent->fd, side, node, sb);
    if (fd < 0)
        return -1;
    fill_level(level, fd, LEVEL_UNUSED, side, node, sb, 1);
    walker.open_count++;
    return 0;
}

// Closes the level's early descriptor, if it holds one.
static void drop_early(dir_level *level)
{
    if (!level->early)
        return;
    close(level->fd);
    walker.open_count--;
    level->fd = -1;
    level->early = 0;
}

void drop_early_levels(const walk_node *node)
{
    for (int side = 0; side < 2; side++)
        drop_early(&levels_of(side)[node->depth]);
}

int open_level(int side, const walk_node *node, const entry_status *st)
{
    assert(node->depth < LEVEL_LIMIT);
    dir_level *level = &levels_of(side)[node->depth];
    if (level->early && (st == nullptr || (level->dev == st->dev && level->ino == st->ino))) {
        // Opened as its status was read.
        level->early = 0;
        move_level(level, LEVEL_OPEN);
        return level->fd;
    }
    drop_early(level);
    if (walker.open_count >= budget.cap)
        make_room(node->depth);
    int dir = parent_fd(side, node);
    if (dir == -1)
        return -1;
    struct stat sb;
    int fd = open_dir_entry(dir, side, node, &sb);
    if (fd < 0)
        return -1;
    // The name was swapped for another directory after its status was read.
    if (st && (sb.st_dev != st->dev || sb.st_ino != st->ino)) {
        close(fd);
        errno = ESTALE;
        return -1;
    }
    move_level(level, LEVEL_OPEN);
    fill_level(level, fd, LEVEL_OPEN, side, node, &sb, 0);
    walker.open_count++;
    return fd;
}

void mark_level_absent(int side, const walk_node *node)
{
    dir_level *level = &levels_of(side)[node->depth];
    drop_early(level);
    move_level(level, LEVEL_ABSENT);
    *level = dir_level{-1, LEVEL_ABSENT, node_len(side, node), 0, 0, 0, 0, 0, 0, 0, 0};
}

static int lendable(int state)
{
    return state == LEVEL_OPEN || state == LEVEL_BORROWED || state == LEVEL_ABSENT;
}

int may_lend_levels(const walk_node *dir)
{
    // Lent levels cannot be closed to make room: keep most of this thread's
    // share for its own walk, however deep.
    if (4 * (walker.pinned_count + 1) + 4 > budget.cap)
        return 0;
    // A level closed to make room is needed again now; a lost one is not
    // lent, so that its names meet the loss where the walk on one thread
    // does.
    for (int side = 0; side < 2; side++) {
        dir_level *level = &levels_of(side)[dir->depth];
        if (level->state == LEVEL_CLOSED)
            reopen_level(side, dir->depth);
        if (!lendable(level->state))
            return 0;
    }
    return 1;
}

void lend_level(const walk_node *dir, level_loan *loan)
{
    walker.pinned_count++;
    for (int side = 0; side < 2; side++) {
        dir_level *level = &levels_of(side)[dir->depth];
        assert(lendable(level->state));
        level->pinned++;
        int state = level->state == LEVEL_ABSENT ? LEVEL_ABSENT : LEVEL_BORROWED;
        loan->side[side] = level_loan::one{level->fd, state, level->path_len, level->dev,
                                           level->ino, level->group_known, level->group};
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
        dir_level *level = &levels_of(side)[dir->depth];
        move_level(level, l.state);
        *level = dir_level{l.fd, l.state, l.path_len, l.dev, l.ino, 0, 0, 0, l.group_known, l.group, 0};
    }
}

void give_back_level(const walk_node *dir, int *changed, int *opened)
{
    *changed = levels_of(SIDE_TARGET)[dir->depth].changed;
    *opened = levels_of(SIDE_TARGET)[dir->depth].opened;
    for (int side = 0; side < 2; side++) {
        dir_level *level = &levels_of(side)[dir->depth];
        move_level(level, LEVEL_UNUSED);
        *level = dir_level{-1, LEVEL_UNUSED, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    }
}

void mark_dir_changed(const walk_node *child)
{
    levels_of(SIDE_TARGET)[child->depth - 1].changed = 1;
}

void mark_dir_opened(const walk_node *child)
{
    levels_of(SIDE_TARGET)[child->depth - 1].opened = 1;
}

int new_entry_group(const walk_node *node, gid_t *gid)
{
    if (node->depth == 0)
        return 0;
    const dir_level *level = &levels_of(SIDE_TARGET)[node->depth - 1];
    *gid = level->group;
    return level->group_known;
}

int dir_changed(const walk_node *dir)
{
    return levels_of(SIDE_TARGET)[dir->depth].changed;
}

int dir_opened(const walk_node *dir)
{
    return levels_of(SIDE_TARGET)[dir->depth].opened;
}

void close_level(int side, const walk_node *node)
{
    dir_level *level = &levels_of(side)[node->depth];
    assert(level->pinned == 0);
    drop_early(level);
    // The walk goes back up: a parent closed to make room is needed again,
    // and is re-opened through this level while it is still open.
    if (node->depth > 0 && levels_of(side)[node->depth - 1].state == LEVEL_CLOSED)
        reopen_level(side, node->depth - 1);
    if (level->state == LEVEL_OPEN) {
        close(level->fd);
        walker.open_count--;
    }
    if (level->state != LEVEL_UNUSED)
        move_level(level, LEVEL_UNUSED);
    level->fd = -1;
}

int level_fd(int side, const walk_node *node)
{
    dir_level *level = &levels_of(side)[node->depth];
    if (level->state == LEVEL_BORROWED || level->state == LEVEL_ABSENT) {
        errno = ESTALE;
        return -1;
    }
    return held_fd(side, node->depth);
}
