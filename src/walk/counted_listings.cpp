// counted_listings.cpp - the listings that the count of removals
// (--max-delete) took of directories on both sides, kept for the walk that
// follows so that it lists nothing twice. A kept listing stands in for a
// new one only where it must be the same: for the same two directories
// (device and inode on each side), neither modified since (a name added or
// removed moves the directory's time), and each last modified a second or
// more before the listing was taken, so that a change in the same tick of
// the file system's clock cannot hide behind an unchanged time. Anything
// else is listed again. Shared by the walking threads, under one lock.
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "inode_table.h"
#include "removal_count.h"
#include "walk.h"

// The most names kept, on both sides, so that a huge tree costs a bounded
// amount of memory (about 40 bytes a name); the rest is listed again.
static const long KEPT_NAMES_MOST = 2000000;

struct kept_listings {
    long long source_mtime, target_mtime;
    long source_mtime_ns, target_mtime_ns;
    listing sl, tl;
};

// Rows by the target directory's inode, the source's as the other inode;
// each row's path is its kept_listings.
static struct {
    std::mutex lock;
    inode_table rows;
    long names;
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

void keep_counted_listings(const entry_status *src, const entry_status *tgt, listing *sl,
                           listing *tl)
{
    time_t now = time(nullptr);
    if (!settled(src, now) || !settled(tgt, now))
        return;
    std::lock_guard<std::mutex> hold(kept.lock);
    if (kept.names + sl->count + tl->count > KEPT_NAMES_MOST)
        return;
    kept_listings *k = (kept_listings *)malloc(sizeof *k);
    inode_row *row = k != nullptr ? inode_add(&kept.rows, tgt->dev, tgt->ino) : nullptr;
    if (row == nullptr || row->path != nullptr) {
        free(k);  // no memory, or the directory seen twice: listed again
        return;
    }
    *k = kept_listings{src->mtime, tgt->mtime, src->mtime_ns, tgt->mtime_ns, *sl, *tl};
    row->path = (char *)k;
    row->other_dev = src->dev;
    row->other_ino = src->ino;
    kept.names += sl->count + tl->count;
    kept.dirs++;
    *sl = listing{nullptr, 0, nullptr};
    *tl = listing{nullptr, 0, nullptr};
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
    // Taken once, whether it serves or not.
    row->path = nullptr;
    kept.names -= k->sl.count + k->tl.count;
    kept.dirs--;
    if (same) {
        *sl = k->sl;
        *tl = k->tl;
    } else {
        free_listing(&k->sl);
        free_listing(&k->tl);
    }
    free(k);
    return same;
}

void forget_counted_listings()
{
    std::lock_guard<std::mutex> hold(kept.lock);
    for (size_t i = 0; i < kept.rows.size; i++) {
        inode_row *row = &kept.rows.rows[i];
        if (!row->used || row->path == nullptr)
            continue;
        kept_listings *k = (kept_listings *)row->path;
        free_listing(&k->sl);
        free_listing(&k->tl);
    }
    inode_clear(&kept.rows);  // frees each row's kept_listings
    kept.names = 0;
    kept.dirs = 0;
}
