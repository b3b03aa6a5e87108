// status.cpp - reading an entry's status without following a final link,
// and the per-level status records of the walk. The records live here, not
// on the recursion's stack, so that a walk 2000 levels deep stays small.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "actions.h"
#include "dir_levels.h"
#include "fatal_hook.h"
#include "inode_table.h"
#include "tasks.h"
#include "walk.h"

// Allocated when the thread first walks, zeroed, so that the records of
// depths a walk never reaches cost no memory.
int alloc_status_records()
{
    if (walker.records == nullptr)
        walker.records = (entry_status *)calloc(2 * LEVEL_LIMIT, sizeof(entry_status));
    return walker.records == nullptr ? -1 : 0;
}

entry_status *status_record(int side, const walk_node *node)
{
    if (walker.records == nullptr && alloc_status_records() != 0)
        walk_fatal("Out of memory");
    return walker.records + side * LEVEL_LIMIT + node->depth;
}

void fill_status(entry_status *st, const struct stat *sb)
{
    st->mode = sb->st_mode;
    st->uid = sb->st_uid;
    st->gid = sb->st_gid;
    st->size = sb->st_size;
    st->atime = sb->st_atim.tv_sec;
    st->mtime = sb->st_mtim.tv_sec;
    st->atime_ns = sb->st_atim.tv_nsec;
    st->mtime_ns = sb->st_mtim.tv_nsec;
    st->dev = sb->st_dev;
    st->ino = sb->st_ino;
    st->nlink = sb->st_nlink;
}

int kind_of(const entry_status *st)
{
    switch (st->mode & S_IFMT) {
    case S_IFDIR: return KIND_DIR;
    case S_IFREG: return KIND_FILE;
    case S_IFLNK: return KIND_LINK;
    case S_IFIFO: return KIND_FIFO;
    default: return 0;
    }
}

// Inspect mode: the names removed so far of target inodes with several.
// Shared by the walking threads; a name is forgotten, and a count read,
// only in its turn of the walk (wait_for_turn).
static struct forgotten_names {
    std::mutex lock;
    inode_table rows;       // under lock: each row's names removed
    std::atomic<bool> any;  // set under lock, read without it first
} forgotten;

void forget_name(const entry_status *st)
{
    // A count of removals leaves the walk after it the names as they are.
    if (st->nlink <= 1 || counting_removals)
        return;
    std::unique_lock<std::mutex> hold(forgotten.lock);
    inode_row *row = inode_add(&forgotten.rows, st->dev, st->ino);
    if (row == nullptr) {
        hold.unlock();
        walk_fatal("Out of memory");  // the counts shown would be wrong
    }
    row->names++;
    forgotten.any = true;
}

// Inspect mode: a target inode's names less those the walk removed.
static void settle_links(int side, entry_status *st)
{
    if (side == SIDE_TARGET && st->nlink > 1 && forgotten.any.load()) {
        std::lock_guard<std::mutex> hold(forgotten.lock);
        const inode_row *row = inode_find(&forgotten.rows, st->dev, st->ino);
        nlink_t gone = row != nullptr ? row->names : 0;
        if (gone != 0)
            st->nlink = gone < st->nlink ? st->nlink - gone : 1;
    }
}

int read_status(int side, const walk_node *node, entry_status *st)
{
    int dir = parent_fd(side, node);
    if (dir == -1)
        return -1;
    struct stat sb;
    if (fstatat(dir, entry_name(side, node), &sb, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    fill_status(st, &sb);
    settle_links(side, st);
    return 0;
}

int read_dir_status(int side, const walk_node *node, entry_status *st)
{
    struct stat sb;
    if (open_level_early(side, node, &sb) != 0)
        return read_status(side, node, st);
    fill_status(st, &sb);
    settle_links(side, st);
    return 0;
}

nlink_t settled_link_count(const walk_node *node)
{
    entry_status *tgt = status_record(SIDE_TARGET, node), fresh;
    // Alone, the walk read the status after every earlier step.
    if (tgt->nlink <= 1 || walker.task == nullptr)
        return tgt->nlink;
    wait_for_turn();
    if (read_status(SIDE_TARGET, node, &fresh) == 0 && fresh.dev == tgt->dev &&
        fresh.ino == tgt->ino)
        tgt->nlink = fresh.nlink;
    return tgt->nlink;
}

int has_other_names(const walk_node *node)
{
    return settled_link_count(node) > 1;
}
