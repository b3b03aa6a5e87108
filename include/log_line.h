// log_line.h - a line of the log, however many threads walk: written at
// once by a thread walking alone, held back in its place in walk order by a
// worker of a parallel walk (held_log.cpp). Every layer that logs goes
// through here, so none needs to know how the walk runs.
#pragma once

#include <cstdarg>

// The kinds of lines, and of the records of a task's held-back log.
enum { LOG_OUT = 1, LOG_ERR, LOG_ENTRY, LOG_CHILD, LOG_FATAL };

// Formats a line of type LOG_OUT (standard output) or LOG_ERR (standard
// error, after the log is flushed).
void log_line(int type, const char *format, va_list args);
// A worker's entry visited at path, for the count and the progress lines.
void task_entry(const char *path);
