// event_source.h - the two ways the watch learns of changes under the
// sources: fanotify, one mark on each source's whole file system (root
// only), and inotify, a watch on every directory of the sources. Each turns
// what it reads into the pending set's changes (pending.h).
#pragma once

#include <string>

// The buffers of events one read call takes at most.
enum { READS_PER_CALL = 16 };

// fanotify: the descriptor to poll, or -1 with why it cannot watch every
// source (the first that fails, named) in *why.
int fanotify_start(std::string *why);
// Reads what is queued and notes it; 0, or -1 after a read failure (said).
int fanotify_read(int fd, long long now_ms);
// The sources' file systems marked again after a mount change: 0, or -1
// with why in *why.
int fanotify_remark(int fd, std::string *why);

// inotify: the watches needed for every directory of the sources, counted
// against the limit; the descriptor to poll, or -1 after the message (more
// watches needed than allowed, or a directory that cannot be watched).
// *refused: the limit is the reason.
int inotify_start(int *refused);
int inotify_read(int fd, long long now_ms);
// Every directory watched again after a mount change.
int inotify_rewatch(int fd);
