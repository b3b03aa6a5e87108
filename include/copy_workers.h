// copy_workers.h - the threads that copy big files for a parallel walk, so
// that the walk's own workers keep listing and comparing while the disk
// feeds the copies.
#pragma once

struct walk_task;

// A source file at least this big that is to be copied goes to a copy worker
// (the first mirror of one takes a millisecond or more even warm; a walk
// that waited for it would leave its names unwalked meanwhile). Cold, a
// tree of 4 MiB files among small ones was mirrored 9% faster with them on
// copy workers than on the walk's; warm, no slower.
enum : long long { BIG_COPY_MIN = 4LL << 20 };

// Starts the first copy workers and ends them all; start returns how many
// run (0: big files are copied by the walk's own threads).
int start_copy_workers();
void stop_copy_workers();
// Whether a copy worker runs and has room in its queue: past COPY_QUEUE_MAX
// copies waiting, the walk's threads copy as they meet them, so that the
// memory of the queue stays put however many big files a tree holds.
enum { COPY_QUEUE_MAX = 64 };
int copy_room();
// Queues the task for a copy worker.
void queue_copy(walk_task *t);
// For the growth thread, every look: the bytes the process read from the
// block layer since the last look, and how many workers the walk has. While
// copies wait, a copy worker more is started when the disk answered the
// last one with more reads; copies from the page cache get up to as many
// as the walk's workers.
void look_at_copies(long read, int walkers);
