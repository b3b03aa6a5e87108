// watch.h - --watch: after the first run the process stays and follows the
// sources' changes, each marking the directory that holds it; after a quiet
// interval the marked directories are mirrored in a pass, each pair's as a
// run of that pair (its banner, action lines and statistics). The watch
// sits between the run driver, which calls it once the first run is done
// and mirrors what it asks through the hooks it installs, and the walk,
// which the driver asks to sync each marked directory.
#pragma once

#include <string>

// The options of --watch.
struct watch_options {
    int delay_ms;       // --watch-delay: the quiet interval before a pass
    long full_seconds;  // --watch-full: a full run of each pair at least this often
};
enum { WATCH_DELAY_DEFAULT = 200, WATCH_DELAY_MOST = 600000 };
enum : long { WATCH_FULL_DEFAULT = 86400 };

// The marked directories of one pair in one pass, handed out deepest first
// in the walk's order, so that a directory synced in the pass sees its
// marked subdirectories already synced and sets their attributes no
// second time.
struct watch_pass;
// The next directory to sync (relative to the pair's roots, "" for the
// roots themselves), or nullptr when the pass has none left.
const char *next_marked(watch_pass *pass);
// The way to dir ended at depth (the directory on it that holds a name that
// is no directory on both sides): that directory is synced in this pass
// instead.
void mark_instead(watch_pass *pass, const char *dir, int depth);
// A copy of pass as it stands, for a walk that must not use up its marks
// (--max-delete's count before the pass); freed with free_pass.
watch_pass *copy_pass(const watch_pass *pass);
void free_pass(watch_pass *pass);

// Why a full run of a pair was made, as the metrics' reason label says.
enum full_reason {
    FULL_OVERFLOW,    // the event queue overflowed
    FULL_UNRESOLVED,  // an event that could not be tied to a path
    FULL_ROOT,        // the pair's source root itself changed
    FULL_REMOUNT,     // the source's file system was mounted anew
    FULL_PERIODIC,    // --watch-full elapsed
    FULL_RELOAD,      // SIGHUP
    FULL_LINKS,       // -H: a change to a file with names elsewhere, which a pass would not see
    FULL_REASONS
};
extern const char *const full_reason_names[FULL_REASONS];

// What the watch needs of the run driver, installed once.
struct watch_driver {
    int pair_count;
    // The resolved source and target roots of pair i (from 0).
    const char *(*source_root)(int pair);
    const char *(*target_root)(int pair);
    // Mirrors pair i: its marked directories, or with pass nullptr all of
    // it. The pair's rc, as the first run's pairs give it: -1 and below
    // after an error, PAIR_FAILED when it could not be entered.
    int (*mirror)(int pair, watch_pass *pass);
    // SIGHUP: reads the exception and filter files again.
    void (*reread)();
    // After each pass, with the exit status a run of it would have: the log
    // flushed, the metrics file rewritten with the watch's lines after the
    // run's. 1 when that file could not be written (said), else 0.
    int (*pass_done)(int status, const std::string &watch_metrics);
};
enum { PAIR_FAILED = 1000 };

// Stays and follows the sources until SIGTERM or SIGINT (which end it after
// the current pass) or a fatal error. Returns through *largest and
// *any_error what the passes add to the first run's exit status; returns
// the signal that ended it after a pass, or 0 (a second one, which stopped
// a pass, is in stop_signal).
int watch_sources(const watch_driver *driver, const watch_options *options, int *largest,
                  int *any_error);

// The watch's lines of the metrics file, as its last pass left them.
std::string watch_metrics();

// Before the first run: 0 when every source can be watched, else the exit
// status after the message (the inotify watches needed exceed the limit).
// Decides fanotify or inotify, which watch_sources then uses.
int prepare_watch(const watch_driver *driver);
