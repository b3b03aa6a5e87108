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
// Hands the names of the range to tasks, runs those no worker took, waits
// for all, and returns the last error among them. The range is left with
// the names no task could be made for, for want of memory (none: all were).
int spawn_rest(merge_range *range);
