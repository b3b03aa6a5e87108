// worker_pool.h - the worker threads of a parallel walk: how many there
// are, their stacks, and how they start, grow and stop.
#pragma once

#include "settings.h"  // WORKERS_LIMIT

// Starts up to count worker threads, fewer when threads, their stacks or
// their walk state cannot be had; returns how many run (0: the walk runs on
// the calling thread as always). With most above count, more are started
// while a walk waits on the disk, up to most, and while it keeps every
// worker on a processor, up to busy_most (worker_growth.cpp).
int start_workers(int count, int busy_most, int most);
// Ends the workers, once no walk is running.
void stop_workers();

// For the growth thread: whether a walk runs with room for more workers;
// the tasks waiting for a worker; starting step more (up to the most),
// which returns how many there are. busy: the room and the most of growth
// on the processors' account, not the disk's.
int workers_may_grow(int busy);
int tasks_waiting();
int grow_workers(int step, int busy);
// The growth thread, started by start_workers with the first worker (0, or
// -1 when there is none: no /proc/self/io, no thread), ended by
// stop_workers.
int start_growth();
void stop_growth();
// A parallel walk begins (1) or ends (0): between walks (a watch waiting
// for changes) the growth thread sleeps instead of looking every 25 ms.
void growth_walking(int walking);
// Whether the growth thread's last look saw the walk read from the disk (0
// when there is no growth thread).
int walk_reads_disk();
