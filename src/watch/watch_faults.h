// watch_faults.h - the watch's fault points, in the tests' build alone.
#pragma once

#ifdef TOLVERN_FAULT_POINTS
// Above 0: the inotify watches a user may hold, in place of the system's.
extern long watch_limit_fault;
// Set: fanotify refuses to mark a file system, as it does for a user.
extern int watch_fanotify_fault;
// Called, when set, with the entry name of each fanotify event; true makes
// the event a queue overflow.
extern int (*watch_overflow_fault)(const char *name);
#else
constexpr long watch_limit_fault = 0;
constexpr int watch_fanotify_fault = 0;
constexpr int (*watch_overflow_fault)(const char *name) = nullptr;
#endif
