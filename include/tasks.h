// tasks.h - the parallel walk, for the walk's own files: worker threads
// (worker_pool.h) walk runs of a directory's names as tasks (task_queue.h);
// the log each task holds back is written in walk order (held_log.h), so
// that the log, the counts, the rc and the trees are those of a walk on one
// thread.
#pragma once

#include "held_log.h"
#include "task_queue.h"
#include "worker_pool.h"
