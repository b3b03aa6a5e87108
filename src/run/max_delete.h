// max_delete.h - the refusal of a pair that would remove too much.
#pragma once

#include "options.h"
#include "walk_node.h"

// With --max-delete given (as the text given, nullptr: not given), counts
// what walk(root, context) would remove (the pair's walk, or a pass of
// --watch over its marked directories) and, when that is over the limit,
// says so on standard error: 1, the pair not to be mirrored. 0 when it may
// go on (also after a stop during the count, which the walk then meets at
// once). A percentage is of the target's entries as the pair's last whole
// count found them: with whole set the count's own, kept in *entries for
// the passes after it.
int refuse_mass_deletion(const walk_node *root, int (*walk)(walk_node *root, void *context),
                         void *context, int whole, const char *given,
                         const max_delete_limit *limit, long *entries);
