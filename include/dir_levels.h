// dir_levels.h - the directory descriptors the walk holds, one per level and
// side, so that every entry is addressed by its parent's descriptor and its
// own name and no call on a walked entry resolves a multi-component path.
#pragma once

#include "settings.h"

#include "walk_node.h"

// A path of 4096 bytes holds at most 2048 "/name" components below a root.
enum { LEVEL_LIMIT = PATH_LIMIT / 2 + 2 };

// The states of a level, and the only moves between them:
//
//   UNUSED   -> OPEN      open_level: the directory opened by its name
//   UNUSED   -> ABSENT    mark_level_absent, or borrowing an absent level
//   UNUSED   -> BORROWED  borrow_level: another thread's open level
//   OPEN     -> CLOSED    making room for a deeper level (never a lent one)
//   CLOSED   -> OPEN      re-opened when needed again, through ".." of its
//                         open child, else through its parent and its name
//   CLOSED   -> LOST      re-opened as another directory, or not at all
//   OPEN, CLOSED, ABSENT, LOST -> UNUSED    close_level
//   BORROWED, ABSENT -> UNUSED              give_back_level
//
// A lent level is OPEN or ABSENT, and stays so until it is taken back.
enum level_state {
    LEVEL_UNUSED,
    LEVEL_OPEN,
    LEVEL_CLOSED,
    LEVEL_ABSENT,
    LEVEL_LOST,
    LEVEL_BORROWED,
    LEVEL_STATES
};
// The table of those moves: bit `to` of level_moves[from].
constexpr unsigned level_move(int to)
{
    return 1u << to;
}
constexpr unsigned level_moves[LEVEL_STATES] = {
    /* UNUSED */ level_move(LEVEL_OPEN) | level_move(LEVEL_ABSENT) | level_move(LEVEL_BORROWED),
    /* OPEN */ level_move(LEVEL_CLOSED) | level_move(LEVEL_UNUSED),
    /* CLOSED */ level_move(LEVEL_OPEN) | level_move(LEVEL_LOST) | level_move(LEVEL_UNUSED),
    /* ABSENT */ level_move(LEVEL_UNUSED),
    /* LOST */ level_move(LEVEL_UNUSED),
    /* BORROWED */ level_move(LEVEL_UNUSED),
};

// A move the table does not allow ends the run: "Internal error: SIDE
// directory level DEPTH moved from STATE to STATE" (status 16).
#ifdef TOLVERN_FAULT_POINTS
// Called, when set, before each move of a level, with its state, which a
// test may change to provoke a move the table does not allow.
extern void (*level_fault_point)(int side, int depth, int *state, int to);
#endif

// Allocates this thread's levels, if not yet done: 0, or -1 without memory.
int alloc_dir_levels();

// Raises the soft descriptor limit to the hard one and sets how many
// directory descriptors the walk may hold at once.
void init_dir_levels();

// The descriptor of the directory holding the node's entry (AT_FDCWD for a
// pair's root, whose name is then its absolute path), re-opened if it was
// closed to save descriptors; -1 after a report when that failed.
int parent_fd(int side, const walk_node *node);
const char *entry_name(int side, const walk_node *node);

// Opens the node's entry, whose status was read as st, as the directory of
// its level. Returns the descriptor, or -1 with errno set; ESTALE means the
// entry is no longer the directory that was read.
int open_level(int side, const walk_node *node, const entry_status *st);

// Counting removals: opens the node's entry (below the root, its parent's
// level open) as a directory by its name before the walk enters it, so
// that its status comes from the descriptor (*sb) and open_level takes the
// descriptor, not opening it again: 0, or -1 with nothing opened, the
// status then to be read by name. drop_early_levels closes what
// open_level did not take, once the entry is done.
struct stat;
int open_level_early(int side, const walk_node *node, struct stat *sb);
void drop_early_levels(const walk_node *node);

// Whether a new entry in the node's target directory is sure to get the
// group *gid: the directory's own when it has the set-group-ID bit, the
// caller's when that is the directory's too; with neither, the mount
// options decide, and this says no.
int new_entry_group(const walk_node *node, gid_t *gid);

// Records a directory that exists only as a shown action (inspect mode).
void mark_level_absent(int side, const walk_node *node);

// Inspect mode's account of what a run would have done to the target
// directory holding the node's entry: a name added or removed in it, which
// moves its modification time, and write and search permission given to its
// owner so that the name could be changed. The flags of a directory's own
// level are read after its merge.
void mark_dir_changed(const walk_node *child);
void mark_dir_opened(const walk_node *child);
int dir_changed(const walk_node *dir);
int dir_opened(const walk_node *dir);

// Closes the node's level, first re-opening its parent if that was closed.
void close_level(int side, const walk_node *node);

// Each walking thread's share of the descriptors, for a walk on threads.
void share_dir_levels(int threads);

// A directory whose names tasks on other threads walk: its owner lends its
// levels (both sides), which stay open until it takes them back, with what
// the tasks marked on them; a task's thread borrows them for the time of
// the task and gives them back with its own marks.
struct level_loan {
    struct one {
        int fd;
        int state;
        int path_len;
        dev_t dev;
        ino_t ino;
        int group_known;
        gid_t group;
    } side[2];
};
// Whether this thread can afford to keep the directory dir open for tasks:
// it has descriptors to spare, and dir's levels are open (or absent).
int may_lend_levels(const walk_node *dir);
void lend_level(const walk_node *dir, level_loan *loan);
void take_back_level(const walk_node *dir, int changed, int opened);
void borrow_level(const walk_node *dir, const level_loan *loan);
void give_back_level(const walk_node *dir, int *changed, int *opened);

// The open descriptor of the node's own directory level; -1 with errno set
// when it is not open. Its number may change while deeper levels are walked,
// since it may be closed to save descriptors and re-opened: ask again after
// walking below it.
int level_fd(int side, const walk_node *node);
