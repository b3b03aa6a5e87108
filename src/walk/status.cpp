// status.cpp - reading an entry's status without following a final link,
// and the per-level status records of the walk. The records live here, not
// on the recursion's stack, so that a walk 2000 levels deep stays small.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "dir_levels.h"
#include "fatal_hook.h"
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

// Inspect mode: the names removed so far of target inodes with several, in
// a table of open addressing that doubles before it is half full. Shared by
// the walking threads, under names_lock; a name is forgotten, and a count
// read, only in its turn of the walk (wait_for_turn).
struct forgotten_names {
    dev_t dev;
    ino_t ino;
    nlink_t names;  // 0: a free slot
};
static std::mutex names_lock;
static forgotten_names *names_forgotten;
static size_t forgotten_size, forgotten_used;
static std::atomic<bool> any_forgotten;

static forgotten_names *forgotten_slot(forgotten_names *table, size_t size, dev_t dev, ino_t ino)
{
    size_t at = (size_t)(ino ^ (dev * 0x9e3779b97f4a7c15ULL)) & (size_t)(size - 1);
    while (table[at].names != 0 && (table[at].dev != dev || table[at].ino != ino))
        at = (at + 1) & (size - 1);
    return &table[at];
}

// Room for one more inode; -1 without memory.
static int grow_forgotten()
{
    if (2 * (forgotten_used + 1) <= forgotten_size)
        return 0;
    size_t size = forgotten_size ? 2 * forgotten_size : 64;
    forgotten_names *table = (forgotten_names *)calloc(size, sizeof *table);
    if (table == nullptr)
        return -1;
    for (size_t i = 0; i < forgotten_size; i++)
        if (names_forgotten[i].names != 0)
            *forgotten_slot(table, size, names_forgotten[i].dev, names_forgotten[i].ino) =
                names_forgotten[i];
    free(names_forgotten);
    names_forgotten = table;
    forgotten_size = size;
    return 0;
}

void forget_name(const entry_status *st)
{
    if (st->nlink <= 1)
        return;
    std::unique_lock<std::mutex> hold(names_lock);
    if (grow_forgotten() != 0) {
        hold.unlock();
        walk_fatal("Out of memory");  // the counts shown would be wrong
    }
    forgotten_names *slot = forgotten_slot(names_forgotten, forgotten_size, st->dev, st->ino);
    if (slot->names == 0) {
        *slot = forgotten_names{st->dev, st->ino, 0};
        forgotten_used++;
    }
    slot->names++;
    any_forgotten = true;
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
    if (side == SIDE_TARGET && st->nlink > 1 && any_forgotten.load()) {
        std::lock_guard<std::mutex> hold(names_lock);
        nlink_t gone = forgotten_slot(names_forgotten, forgotten_size, st->dev, st->ino)->names;
        if (gone != 0)
            st->nlink = gone < st->nlink ? st->nlink - gone : 1;
    }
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
