// removal_count.h - what a pair's walk would remove, counted before
// anything in the pair changes (--max-delete).
#pragma once

#include "walk_node.h"

struct removal_count {
    // Target entries removed or moved because the source lacks them or has
    // another kind there, each entry of a removed subtree counting; the old
    // copy of an updated file is no removal.
    long removed;
    // Target entries the walk looked at, the root not among them.
    long entries;
};

// Walks the pair from root (as the pair driver set it up, and as it leaves
// it) in inspect mode, on the workers when parallel, printing nothing and
// adding nothing to the pair's statistics, the run's counts or the status
// line. What it cannot read counts nothing; the walk after it reports that.
void count_removals(const walk_node *root, int parallel, removal_count *out);
