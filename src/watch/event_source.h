// event_source.h - the two ways the watch learns of changes under the
// sources: fanotify, one mark on each source's whole file system (root
// only), and inotify, a watch on every directory of the sources. Each turns
// what it reads into the pending set's changes (pending.h).
#pragma once

#include <string>

#include <sys/types.h>

// Reads what is queued on fd (in size bytes of buffer at a time) and hands
// each read's events to take; a bounded share per call, so that a file
// system kept busy by others keeps the loop from neither its passes nor its
// timers. 0, or -1 after a read failure, said as "WHAT: reason".
int read_events(int fd, const char *what, char *buffer, size_t size,
                void (*take)(int fd, const char *events, ssize_t n, long long now_ms),
                long long now_ms);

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
// watches needed than allowed: *refused set; or no inotify). *unwatched:
// some directory could not be watched (said); the others are.
int inotify_start(int *refused, int *unwatched);
int inotify_read(int fd, long long now_ms);
// Every directory watched again after a mount change.
int inotify_rewatch(int fd);
