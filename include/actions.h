// actions.h - the action log, the run-wide state it keeps, and the nine
// primitive actions through which every change to a target is made.
#pragma once

#include <atomic>

#include "events.h"
#include "settings.h"
#include "walk_state.h"

struct walk_node;

extern int progress;       // progress lines; fixed after option parsing
// The effective user ID of this process, read once.
extern const uid_t caller_uid;
// Some action was taken (or counted) in this pair; set by any walking
// thread, cleared and read by the pair driver.
extern std::atomic<int> acted;
// Entries visited, over the whole run. Counted by the thread that writes
// the log: the walking thread itself, or the emitter of a parallel walk,
// its only writer; atomic so that the status line can read it at any time.
extern std::atomic<long> compared;
// Adds n to compared as its one writer: no locked instruction per entry.
static inline void count_compared(long n)
{
    compared.store(compared.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// --max-delete's count of what a pair's walk would remove: set by the pair
// driver around a walk in inspect mode that prints nothing and feeds no
// live count (set while no walk runs; the workers see it through the task
// queue's lock). The walk skips there what cannot lead to a removal.
extern int counting_removals;

// A worker hands its counts (walker.stats) in as each task ends, and the pair
// driver gathers them before printing its report.
void hand_in_stats();
void gather_stats();


enum action_label {
    LABEL_REMOVE_FILE,
    LABEL_REMOVE_LINK,
    LABEL_REMOVE_SUBTREE,
    LABEL_SKIP_CHECK,
    LABEL_SKIP_CHANGES,
    LABEL_SKIP_REPLACEMENT,
    LABEL_SKIP_DELETION,
    LABEL_MKDIR,
    LABEL_CREATE_FILE,
    LABEL_REPLACE_FILE,
    LABEL_MKFIFO,
    LABEL_SYMLINK,
    LABEL_CHOWN,
    LABEL_LCHOWN,
    LABEL_CHMOD,
    LABEL_UTIME,
    LABEL_XATTRS,
    LABEL_HARD_LINK,
    LABEL_LINK_FILE,
    LABEL_LINK_LINK,
};
extern const char *const action_labels[20];

// "label target_path" on standard output. The caller decides whether
// shows_action allows it; the "Skipping" lines are printed whatever it says.
void print_action(int label);
// Whether the action line of label is shown for the node: not while the
// node is quiet, and with -a no mode line (the target keeps its own).
int shows_action(const walk_node *node, int label);

// "No actions for <target_path>" on standard error.
void no_actions();
// Reports a failed entry and returns its rc: the line about path (its
// errno's reason when why is nullptr, else why with the printable path in
// place of its %s), then "No actions for" the target.
int entry_failed(int rc, const char *path, const char *why = nullptr);

// A line of the log on standard output or (after flushing the log) on
// standard error. The walking thread writes it at once; a worker of a
// parallel walk holds it in its task, to be written in walk order.
void log_out(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_err(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The count and progress line of an entry at path, by the thread that
// writes the log: the walking thread itself, or the emitter in walk order.
void count_entry(const char *path);

// Flushes the log. The first failure to write it is kept in log_error
// (an errno value, 0 while none), so that a lost log can be reported at the
// end instead of passing for success. Written by the thread that writes
// the log (the walking thread, or the emitter of a parallel walk), read by
// the run driver once the walk is done.
void flush_log();
extern int log_error;

// "path: reason" for the current errno on standard error; errno is kept.
void report_path_error(const char *path);
// "ROLE path: reason", for a path that the run was given beside its pairs
// ("Backup directory", "Link directory"); errno is kept.
void report_role_error(const char *role, const char *path);

// Why a target entry is removed, which decides where it goes: with
// --backup-dir a version of it is kept, moved into the backup directory,
// unless it is replaced for its owner, mode, attributes or times alone.
enum removal_purpose {
    REMOVAL_DELETING,         // the source lacks it
    REMOVAL_REPLACING,        // a new entry of its kind takes its place
    REMOVAL_MAKING_WAY,       // an entry of another kind takes its place
    REMOVAL_ATTRIBUTES_ONLY,  // replaced, its data the same: nothing to keep
};

// The primitive actions. With --backup-dir, act_unlink moves the entry into
// the backup directory instead, as its purpose says (see backing_up). Each
// sets acted, prints its line where shows_action allows, outside inspect mode performs its operation on the current
// target entry (the node's name in its parent target directory, or the
// entry's own open descriptor fd where one is given, -1: none), and counts
// itself once that succeeded. They return 0, or -1 after reporting the
// failure.
int act_unlink(const walk_node *node, int kind, int purpose);
int act_rmdir(const walk_node *node);
// A directory moved whole into the backup directory, counted as one entry.
int act_move_dir(const walk_node *node);
int act_mkdir(const walk_node *node);
int act_mkfifo(const walk_node *node);
int act_symlink(const walk_node *node, const char *text);
// The owner and group of from; the mode given.
int act_chown(const walk_node *node, int fd, const entry_status *from);
int act_lchown(const walk_node *node, const entry_status *from);
int act_chmod(const walk_node *node, int fd, mode_t mode);
int act_utime(const walk_node *node, int fd, const entry_status *src);
// -H: makes the node's target name a hard link to first, the target of its
// source inode's first mirrored name, which is name in the directory
// first_dir; counted as event. Outside inspect mode the caller has opened
// first_dir, or got -1 and errno set, which then is the failure's reason.
// The new name must then be first's inode: any other goes again, a failure
// ("File changed during the walk"). over: an old regular file stands at
// the name, and is replaced in one step once the link is made (moved into
// the backup directory first, where there is one), counted as removed.
int act_link(const walk_node *node, const first_name *first, int first_dir, const char *name,
             int event, int over);
// -X: sets and removes the target's extended attributes to match the
// source's, with one line for the entry when any differ (with -v, naming
// them); the first refusal is reported once. created: a new target, which
// inspect mode has not made. Without -X, xattrs_differ is 0 and reads nothing.
int act_xattrs(const walk_node *node, int fd, int created);
int xattrs_differ(const walk_node *node, int fd);

// --link-dest: the node's target file or symbolic link made a new name of
// the entry name in the directory from_dir, which must be the one expected
// (a link itself, never followed). Its line ("Linking file" or "Linking
// link") is printed once the link is made (in inspect mode: at once), and
// it counts as created; -1 with errno set and nothing printed when it fails
// (ESTALE: the name was another entry by then), so that a new entry can
// take its place.
int act_link_dest(const walk_node *node, int from_dir, const char *from_name,
                  const struct stat *expected);

// A regular file written for the node's target, which takes the node's
// name only once whole: until then it has no name (O_TMPFILE) or a
// temporary one in the target's directory, which a stop or a failure
// removes and a killed run leaves for the next run to remove.
enum { NEW_FILE_NAME = 32 };
struct new_file {
    int fd;                    // open for writing; -1: none
    char temp[NEW_FILE_NAME];  // its temporary name, "" while it has none
};
// Creates the node's new file with mode 0600: 0, or -1 with errno set. In
// inspect mode it only notes the new name (fd -1).
int create_new_file(const walk_node *node, new_file *nf);
// Closes the new file and gives it the node's name, over the old regular
// file there when over is set (in one step: the old file stays until then),
// else only where the name is free. 0, or -1 with errno set, the new file
// then gone.
int place_new_file(const walk_node *node, new_file *nf, int over);
// Closes and removes a new file that is not to take its name; errno kept.
void drop_new_file(const walk_node *node, new_file *nf);
// Whether name is one of the temporary names of new files.
int is_temporary_name(const char *name);
#ifdef TOLVERN_FAULT_POINTS
// Tests: new files get temporary names, as where no unnamed file can be
// given a name.
void force_named_new_files();
#endif
