// max_delete.cpp - --max-delete: a pair whose walk would remove more target
// entries than the limit allows (a source that lost most of what it held)
// is refused whole before anything in it changes, so that no mirror is
// ever left half deleted. The count is the pair's own walk, silent.
#include "max_delete.h"

#include "actions.h"
#include "printable.h"
#include "removal_count.h"
#include "stop.h"

// Whether count is over the limit; said when it is.
static int over_limit(const removal_count *count, const char *given, const max_delete_limit *limit)
{
    // A stop during the count is met by the walk at once, which says so.
    if (stop_signal)
        return 0;
    // In whole numbers, so that the decision is exact: more than value
    // entries, or more than value hundredths of a percent of them.
    long long removed = count->removed;
    int over = limit->percent ? removed * 10000 > limit->value * count->entries
                              : removed > limit->value;
    if (!over)
        return 0;
    log_err("Pair %s to %s would remove %lld %s, over --max-delete=%s: not mirrored\n",
            printable(walker.source_path), printable(walker.target_path), removed,
            removed == 1 ? "entry" : "entries", given);
    return 1;
}

int refuse_mass_deletion(const walk_node *root, int (*walk)(walk_node *root, void *context),
                         void *context, int whole, const char *given,
                         const max_delete_limit *limit, long *entries)
{
    if (given == nullptr)
        return 0;
    removal_count count;
    count_removals(root, walk, context, &count);
    if (whole)
        *entries = count.entries;
    else
        count.entries = *entries;
    return over_limit(&count, given, limit);
}
