// tasks.h - the parallel walk: worker threads that walk runs of a
// directory's names as tasks, the log each task holds back, and the emitter
// that writes it in walk order, so that the log, the counts, the rc and the
// trees are those of a walk on one thread.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "walk.h"

struct walk_task;

// Starts up to count worker threads, fewer when threads, their stacks or
// their walk state cannot be had; returns how many run (0: the walk runs on
// the calling thread as always). With most above count, more are started
// while a walk waits on the disk, up to most (worker_growth.cpp).
int start_workers(int count, int most);
// Ends the workers, once no walk is running.
void stop_workers();

// For the growth thread: whether a walk runs with room for more workers;
// the tasks waiting for a worker; starting step more (up to the most),
// which returns how many there are.
int workers_may_grow();
int tasks_waiting();
int grow_workers(int step);
// The growth thread, started by start_workers (0, or -1 when there is none:
// no /proc/self/io, no thread), ended by stop_workers.
int start_growth();
void stop_growth();

// Walks the pair from its root on the workers while this thread writes the
// log in walk order; the root's result.
int parallel_walk(walk_node *root);

// Records of a task's log. A record that cannot be held for want of memory
// is written by the task's thread itself once its turn comes; a LOG_CHILD
// record then is not made (-1), and the task it names is not handed on.
enum { LOG_OUT = 1, LOG_ERR, LOG_ENTRY, LOG_CHILD, LOG_FATAL };
int task_log(int type, const char *text, size_t length);
// A line of type LOG_OUT or LOG_ERR too long to be formatted in memory,
// printed by the task's thread in its turn.
void task_print(int type, const char *format, va_list args);
// An entry visited at path, for the count and the progress lines.
void task_entry(const char *path);
// Ends the run with a fatal error once the log before it is written.
[[noreturn]] void task_fatal(const char *text);

// Whether the merge of the directory dir should hand the rest of its names
// to the workers.
int workers_hungry(const walk_node *dir);
// Hands the names of the range to tasks, runs those no worker took, waits
// for all, and returns the last error among them. The range is left with
// the names no task could be made for, for want of memory (none: all were).
int spawn_rest(merge_range *range);

// Waits until every part of the walk before this point is done, as it is on
// one thread: for the steps whose outcome another part can change (a name
// of an inode with several).
void wait_for_turn();
