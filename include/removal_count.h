// removal_count.h - what a pair's walk would remove, counted before
// anything in the pair changes (--max-delete).
#pragma once

#include "settings.h"
#include "walk_node.h"

struct listing;

struct removal_count {
    // Target entries removed or moved because the source lacks them or has
    // another kind there, each entry of a removed subtree counting; the old
    // copy of an updated file is no removal.
    long removed;
    // The target's entries: the names in every target directory the walk
    // lists (those below a directory it leaves out or cannot read are not
    // among them, nor the root).
    long entries;
};

// Makes walk(copy of root, context), the pair's walk from root as the pair
// driver set it up (the whole pair, or a pass of --watch over its marked
// directories), in inspect mode, printing nothing and adding nothing to the
// pair's statistics, the run's counts or the status line, and leaves root
// as it was. What it cannot read counts nothing; the walk after it reports
// that.
void count_removals(const walk_node *root, int (*walk)(walk_node *root, void *context),
                    void *context, removal_count *out);

// The count keeps the listings of directories on both sides whose status
// was read as src and tgt (a copy; nothing kept of a directory modified in
// the last second), and the walk after it takes them for the same two
// directories unchanged since: 1 with the listings in sl and tl, borrowed
// until forget_counted_listings (never freed by the walk), else 0 and the
// directory is to be listed anew.
void keep_counted_listings(const entry_status *src, const entry_status *tgt, listing *sl,
                           listing *tl);
int take_counted_listings(const entry_status *src, const entry_status *tgt, listing *sl,
                          listing *tl);
// Frees the kept listings, taken or not, once the walk is done.
void forget_counted_listings();
