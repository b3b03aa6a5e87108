// counted_listings.cpp - the listings that the count of removals
// (--max-delete) took of directories on both sides, kept for the walk that
// follows so that it lists nothing twice. A kept listing stands in for a
// new one only where it must be the same: for the same two directories
// (device and inode on each side), neither modified since (a name added or
// removed moves the directory's time), and each last modified a second or
// more before the listing was taken, so that a change in the same tick of
// the file system's clock cannot hide behind an unchanged time. Anything
// else is listed again. Shared by the walking threads, under one lock.
//
// A kept listing is copied, names and all, into large blocks of the store
// and the thread's own listing freed for its next directory: kept one by
// one, the listings' rounded-up blocks grew each thread's heap a few pages
// at a time, and the threads waited on each other's growth in the kernel.
// The blocks are the store's until the pair is done; a listing taken from
// it is borrowed.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "inode_table.h"
#include "removal_count.h"
#include "walk.h"

// The most names kept, on both sides, so that a huge tree costs a bounded
// amount of memory (about 40 bytes a name); the rest is listed again.
static const long KEPT_NAMES_MOST = 2000000;
// The size of the store's blocks; a listing larger than a block gets one
// of its own.
static const size_t STORE_BLOCK = 256 << 10;

struct kept_listings {
    long long source_mtime, target_mtime;
    long source_mtime_ns, target_mtime_ns;
    listing sl, tl;
};

struct store_block {
    store_block *next;
    size_t size, used;
    // The records, aligned as a pointer is, after the header.
};

// Rows by the target directory's inode, the source's as the other inode;
// each row's path is its kept_listings, in the store's blocks.
static struct {
    std::mutex lock;
    inode_table rows;
    long names;
    // The blocks, the one being filled first.
    store_block *blocks;
    // Rows holding a kept listing: changed under lock, read without it
    // first, so that a walk with none kept takes no lock.
    std::atomic<long> dirs;
} kept;

// Whether the directory of status st was last modified a second or more
// before now.
static int settled(const entry_status *st, time_t now)
{
    return st->mtime + 1 < (long long)now;
}

static size_t aligned(size_t n)
{
    return (n + alignof(char *) - 1) & ~(alignof(char *) - 1);
}

// The bytes of a listing's copy: its names array, then each name after its
// file type byte.
static size_t copy_size(const listing *l)
{
    size_t bytes = 0;
    for (int i = 0; i < l->count; i++)
        bytes += strlen(l->names[i]) + 2;
    return aligned(l->count * sizeof(char *)) + aligned(bytes);
}

// size bytes of the store, under its lock: nullptr without memory.
static char *store_take(size_t size)
{
    store_block *b = kept.blocks;
    if (b == nullptr || b->size - b->used < size) {
        size_t room = size > STORE_BLOCK ? size : STORE_BLOCK;
        size_t header = aligned(sizeof(store_block));
        b = (store_block *)malloc(header + room);
        if (b == nullptr)
            return nullptr;
        // A block of its own goes behind the one being filled.
        store_block **at = &kept.blocks;
        if (room > STORE_BLOCK && *at != nullptr)
            at = &(*at)->next;
        *b = store_block{*at, header + room, header};
        *at = b;
    }
    char *p = (char *)b + b->used;
    b->used += size;
    return p;
}

// Copies the listing into at (copy_size bytes): the copy, in the same order.
static listing copy_listing(const listing *l, char *at)
{
    char **names = (char **)at;
    char *text = at + aligned(l->count * sizeof(char *));
    for (int i = 0; i < l->count; i++) {
        size_t len = strlen(l->names[i]) + 1;
        text[0] = (char)listed_type(l->names[i]);
        memcpy(text + 1, l->names[i], len);
        names[i] = text + 1;
        text += len + 1;
    }
    return listing{l->count ? names : nullptr, l->count, nullptr};
}

void keep_counted_listings(const entry_status *src, const entry_status *tgt, listing *sl,
                           listing *tl)
{
    time_t now = time(nullptr);
    if (!settled(src, now) || !settled(tgt, now))
        return;
    size_t source_size = copy_size(sl), target_size = copy_size(tl);
    char *at;
    {
        std::lock_guard<std::mutex> hold(kept.lock);
        if (kept.names + sl->count + tl->count > KEPT_NAMES_MOST)
            return;
        inode_row *row = inode_find(&kept.rows, tgt->dev, tgt->ino);
        if (row != nullptr && row->path != nullptr)
            return;  // the directory seen twice: listed again
        at = store_take(aligned(sizeof(kept_listings)) + source_size + target_size);
        row = at != nullptr ? inode_add(&kept.rows, tgt->dev, tgt->ino) : nullptr;
        if (row == nullptr)
            return;  // no memory: listed again (the store's bytes unused)
        row->path = at;
        row->other_dev = src->dev;
        row->other_ino = src->ino;
        kept.names += sl->count + tl->count;
        kept.dirs++;
    }
    // The walk takes nothing before the count is done: the copy is made
    // outside the lock.
    char *names = at + aligned(sizeof(kept_listings));
    *(kept_listings *)at = kept_listings{src->mtime, tgt->mtime, src->mtime_ns, tgt->mtime_ns,
                                         copy_listing(sl, names),
                                         copy_listing(tl, names + source_size)};
}

int take_counted_listings(const entry_status *src, const entry_status *tgt, listing *sl,
                          listing *tl)
{
    if (kept.dirs.load(std::memory_order_relaxed) == 0)
        return 0;
    std::lock_guard<std::mutex> hold(kept.lock);
    inode_row *row = inode_find(&kept.rows, tgt->dev, tgt->ino);
    if (row == nullptr || row->path == nullptr)
        return 0;
    kept_listings *k = (kept_listings *)row->path;
    int same = row->other_dev == src->dev && row->other_ino == src->ino &&
               k->source_mtime == src->mtime && k->source_mtime_ns == src->mtime_ns &&
               k->target_mtime == tgt->mtime && k->target_mtime_ns == tgt->mtime_ns;
    // Taken once, whether it serves or not; borrowed from the store.
    row->path = nullptr;
    kept.names -= k->sl.count + k->tl.count;
    kept.dirs--;
    if (same) {
        *sl = k->sl;
        *tl = k->tl;
    }
    return same;
}

void forget_counted_listings()
{
    std::lock_guard<std::mutex> hold(kept.lock);
    // The rows' records are in the store's blocks, not the table's to free.
    for (size_t i = 0; i < kept.rows.size; i++)
        kept.rows.rows[i].path = nullptr;
    inode_clear(&kept.rows);
    for (store_block *b = kept.blocks, *next; b != nullptr; b = next) {
        next = b->next;
        free(b);
    }
    kept.blocks = nullptr;
    kept.names = 0;
    kept.dirs = 0;
}
