// pending.h - what the watch has seen and not yet mirrored: for each pair
// its marked directories, whether its next pass is a full run and why, and
// the times of its oldest and newest change. Written by the event sources
// and read by the watch loop, on the main thread alone.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "watch.h"

// Orders relative paths as the walk reaches them, the deepest first:
// the reverse of the walk's order, in which a directory precedes its
// subdirectories.
struct deepest_first {
    bool operator()(const std::string &a, const std::string &b) const;
};

struct pending_pair {
    std::string source;  // the resolved source root
    std::set<std::string, deepest_first> dirs;  // relative to the root, "" the root
    unsigned full;       // bit r: a full run is due for full_reason r
    long long last_full_ms;  // monotonic, when the last full run ended
};

struct watch_pass {
    pending_pair *pair;
    std::set<std::string, deepest_first> dirs;
    std::string current;  // the directory handed out last
};

// The pairs, set up by prepare_watch; changes since the last pass.
struct pending_state {
    std::vector<pending_pair> pairs;
    long long first_ms, last_ms;  // monotonic: the oldest and newest change, 0: none
    int due_now;  // a full run that waits for no quiet interval (periodic, SIGHUP)
};
extern pending_state pending;

// A change to the entry name in the directory at dir (absolute, dir_len
// bytes; name "." for the directory itself), seen at now_ms: marks dir in
// each pair whose source holds it, or a full run where the entry is a
// pair's source root itself. Changes outside every source are dropped.
void note_change(const char *dir, int dir_len, const char *name, long long now_ms);
// A full run of every pair, or of pair alone, is due for reason.
void note_full(int pair, full_reason reason, long long now_ms);
void note_full_all(full_reason reason, long long now_ms);
// When the next pass is due (monotonic ms), or -1 when nothing is pending:
// a quiet interval after the newest change, but no later than ten intervals
// after the oldest while changes keep coming; at once when due_now.
long long pass_due_ms(const pending_state *p, int delay_ms);
// Whether anything is pending.
int anything_pending();
