// totals.h - the counts a pair or a run reports, computed from the walk's
// statistics in one place, so that the log's "Statistics" lines, the
// summary and the metrics files say the same.
#pragma once

#include "walk_state.h"

struct totals {
    long compared;  // entries visited
    long removed;   // entries removed, the old copy of each replaced file among them
    long moved;     // entries moved into the backup directory, a directory whole one
    long created;   // entries created, files linked to the link directory among them
    long replaced;  // regular files replaced by a fresh copy or a hard link
    long excluded;  // entries the exclude patterns left out
    long linked;    // files and symbolic links linked to the link directory
    // Entries removed or moved because the source lacks them, a directory
    // removed or moved whole counting one.
    long deleted;
    long long source_read, target_read, written;  // bytes
    long errors;  // lines written on standard error
};

// The totals of the statistics st, with compared entries visited.
totals totals_of(const statistics *st, long compared);
// Adds one pair's totals to the run's; compared is the run's own count.
void add_totals(totals *run, const totals *pair);
