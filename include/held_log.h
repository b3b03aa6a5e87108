// held_log.h - the log each task of a parallel walk holds back, and the
// emitter that writes the records of all tasks in walk order, so that the
// log is that of a walk on one thread.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "log_line.h"

// Records of a task's log. A record that cannot be held for want of memory
// is written by the task's thread itself once its turn comes; a LOG_CHILD
// record then is not made (-1), and the task it names is not handed on.
int task_log(int type, const char *text, size_t length);
// A line of type LOG_OUT or LOG_ERR too long to be formatted in memory,
// printed by the task's thread in its turn.
void task_print(int type, const char *format, va_list args);
// Ends the run with a fatal error once the log before it is written.
[[noreturn]] void task_fatal(const char *text);

// Waits until every part of the walk before this point is done, as it is on
// one thread: for the steps whose outcome another part can change (a name
// of an inode with several).
void wait_for_turn();
