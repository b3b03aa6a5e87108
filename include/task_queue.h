// task_queue.h - the tasks of a parallel walk: runs of a directory's names
// handed on to the workers, queued in walk order.
#pragma once

#include "walk.h"

// Walks the pair from its root on the workers while this thread writes the
// log in walk order; the root's result.
int parallel_walk(walk_node *root);

// Whether the merge of the directory dir should hand the rest of its names
// to the workers.
int workers_hungry(const walk_node *dir);
#ifdef TOLVERN_FAULT_POINTS
// Tests: set, no merge hands its names on, as when every worker is busy,
// so that one merge holds a directory's big copies and the entries beside
// them.
extern bool hand_on_refused;
#else
constexpr bool hand_on_refused = false;
#endif
// Hands the names of the range to tasks, runs those no worker took, waits
// for all, and returns the last error among them. The range is left with
// the names no task could be made for, for want of memory (none: all were).
int spawn_rest(merge_range *range);

// For a regular source file, whose statuses were read as src and tgt: when
// it is big and to be copied, hands the entry to a copy worker and returns
// 1; the merge it is in joins it (join_copies). 0: walk it here.
int copy_aside(walk_node *node, int target_kind, const entry_status *src,
               const entry_status *tgt);
// The merge of a directory, at its end: waits for the copies it handed on
// after mark (walker.copies when it began), takes back their levels with
// their marks, and returns the last error in walk order among theirs and
// last_error, the merge's own.
int join_copies(walk_task *mark, int last_error);
// An entry the merge walked itself failed: the copies it handed on since
// mark lie before that error in walk order.
void error_after_copies(walk_task *mark);
