// max_delete.h - the refusal of a pair that would remove too much.
#pragma once

#include "options.h"
#include "walk_node.h"

// With --max-delete given (as the text given, nullptr: not given), counts
// what the pair's walk from root would remove and, when that is over the
// limit, says so on standard error: 1, the pair not to be mirrored. 0 when
// it may go on (also after a stop during the count, which the walk then
// meets at once). *entries: the target's entries the count found.
int refuse_mass_deletion(const walk_node *root, int parallel, const char *given,
                         const max_delete_limit *limit, long *entries);

// The limit of a pass of --watch, which walks only its marked directories:
// walk(root, context) is the pass's walk, made on a copy of the pass. The
// count is the pass's; a percentage is of the target's entries as the
// pair's last full count found them (*entries, which a full run's count
// sets).
int refuse_pass_deletion(const walk_node *root, int (*walk)(walk_node *root, void *context),
                         void *context, const char *given, const max_delete_limit *limit,
                         long *entries);
