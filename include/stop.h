// stop.h - a clean stop on SIGINT, SIGTERM, SIGHUP and SIGPIPE: the handler
// only records the signal; the walk reads it at its safe points (between
// entries and between the blocks of a copy or comparison), abandons what is
// in progress and changes nothing further.
#pragma once

#include <atomic>
#include <csignal>

// The signal that asked the run to stop, or 0; STOP_FATAL when a fatal
// error ends the run. Written by the handler (a lock-free atomic, safe
// there) and by the end of a fatal run, read by every walking thread.
extern std::atomic<int> stop_signal;
enum { STOP_FATAL = -1 };

// Installs the handlers, and ignores SIGXFSZ so that the file size limit
// shows as a write error ("File too large") instead of killing the run.
void install_stop_handlers();

// Says on standard error that the run was interrupted; returns the exit
// status, 128 plus the signal number.
int report_stop();
