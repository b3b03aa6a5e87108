// removal_count.cpp - --max-delete's count: the pair's own walk in inspect
// mode, run silently before the real one, so that every decision of what
// goes and what stays (exceptions, exclude patterns, core dumps, -x, the
// roots' checks, remove_target's rules) is the walk's own. While
// counting_removals is set the walk skips what cannot lead to a removal:
// names the target lacks, entries of one kind on both sides, attributes,
// read-ahead, and the status read of what the listing's file type tells.
// The counts are the walk's statistics, which are exact on any number of
// threads; they are taken and the pair's own put back.
#include "removal_count.h"

#include "actions.h"
#include "walk.h"

void count_removals(const walk_node *root, int (*walk)(walk_node *root, void *context),
                    void *context, removal_count *out)
{
    statistics pair_stats = walker.stats;
    int cursor = walker.exception_cursor;
    int execute = settings.execute;
    walker.stats = statistics{};
    settings.execute = 0;
    counting_removals = 1;

    walk_node top = *root;
    walk(&top, context);
    gather_stats();

    counting_removals = 0;
    settings.execute = execute;
    // Each entry that goes is one of these, whatever its kind; moves are
    // counted entry by entry, never a directory whole.
    out->removed = walker.stats.unlinks + walker.stats.rmdirs + walker.stats.moved;
    out->entries = walker.stats.target_entries;
    walker.stats = pair_stats;
    walker.exception_cursor = cursor;
}
