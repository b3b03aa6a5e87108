// events.h - what happened, counted in one place: each action done, each
// byte moved and each entry seen is one call here, which adds it to the
// calling thread's statistics (walker.stats, handed in per task, so exact on
// any number of threads) and feeds the live counts of the status line. The
// log's statistics, the summary and the metrics read those statistics
// through totals_of; the status line reads its live counts.
#pragma once

#include "walk_state.h"

enum count_event {
    EVENT_REMOVED_FILE,   // a file, link or pipe unlinked
    EVENT_REMOVED_DIR,    // a directory removed
    EVENT_CREATED_DIR,
    EVENT_CREATED_PIPE,
    EVENT_CREATED_LINK,   // a symbolic link made (also one linked from --link-dest)
    EVENT_CREATED_FILE,   // a regular file where there was none
    EVENT_REPLACED_FILE,  // a regular file over an old one
    EVENT_MOVED,          // an entry moved into the backup directory
    EVENT_LINKED,         // --link-dest: also counted created, once, by its kind
    EVENT_EXCLUDED,       // an entry the exclude patterns left out
    EVENT_DELETED,        // an entry the source lacks, gone (a whole subtree one)
    EVENT_ERROR,          // a line written on standard error
    EVENTS
};
void count_event(int event);

enum byte_count {
    BYTES_SOURCE,   // read from a source file to compare or copy it
    BYTES_TARGET,   // read from a target file to compare it
    BYTES_WRITTEN,  // written to a target
};
void count_bytes(int which, long n);

// An entry of the walk at target_path: counted, with its progress line
// every 100 entries (action_log.cpp, beside the log that orders it).
void note_entry();

// Adds the counts of from to those of to, as a task's are handed in.
void add_statistics(statistics *to, const statistics *from);
