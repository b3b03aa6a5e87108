// walk_state.h - everything a walking thread keeps for itself, in one
// record. Each field says what a task does with it when it starts on a
// thread: "copied" from the thread that handed the task on (copy_walk_state
// takes it, install_walk_copy puts it in place: a new copied field goes into
// walk_copy and those two functions, nowhere else), "borrowed" from the
// directory's owner for the time of the task, or "own": the running thread's
// own, which the task starts afresh or just uses.
#pragma once

#include "settings.h"

struct dir_level;
struct walk_node;
struct walk_task;

struct statistics {
    long source_kib, source_rest;
    long target_kib, target_rest;
    long written_kib, written_rest;
    long unlinks, rmdirs, mkdirs, mkfifos, symlinks;
    long replaced_files, created_files;
    long excluded;  // entries the exclude patterns left out
    long moved;  // entries moved to the backup directory
    long linked;  // files linked to the link directory, also in created_files
    long deleted;  // entries the source lacks, removed or moved; a whole subtree one
    long errors;  // lines written on standard error
    long target_entries;  // --max-delete's count alone: names in the target listings it read
};

enum { IO_CHUNK = 16384 };
enum { PRINTABLE_SLOTS = 4 };

// -H: the target of a source inode's first mirrored name: its path, which
// is printed and names the directories below the target root that lead to
// it, and its inode (0 in inspect mode for one a run makes anew), which a
// new link to it must be.
struct first_name {
    char path[PATH_BUFFER];
    dev_t dev;
    ino_t ino;
};

struct walk_state {
    // Copied, up to the task's directory. They always hold the innermost
    // entry being handled by this thread: descend() appends "/name" to both,
    // ascend() cuts them back to the lengths recorded in the node. Nothing
    // else writes past those lengths. A task's copy is taken while its
    // parent's paths stay put, until the task is done.
    char source_path[PATH_BUFFER];
    char target_path[PATH_BUFFER];
    // Copied: the position in the exception table; it moves forward only
    // and is reset for each pair.
    int exception_cursor;

    // Own, the task's directory borrowed: the directory descriptors, both
    // sides, LEVEL_LIMIT each, allocated when the thread first walks. The
    // level of a task's directory is lent by its owner (borrow_level).
    dir_level *levels;
    // Own: the descriptors this thread holds open, and how many of its
    // levels it has lent to tasks.
    int open_count;
    int pinned_count;
    // Own: the status records of each level, source then target, LEVEL_LIMIT
    // each, allocated when the thread first walks.
    entry_status *records;
    // Own: raw directory records of one listing at a time.
    char *dirents;
    // Own: the file copy and the content comparison read into io_buffer,
    // the comparison's target side into compare_buffer; neither holds data
    // across a call that can re-enter the walk.
    char io_buffer[IO_CHUNK];
    char compare_buffer[IO_CHUNK];
    // Own: the block update's chunks of the source and of the old file,
    // side by side, allocated by the first update; never held across a
    // call into the walk.
    char *block_buffers;
    // Own: the link texts of one entry, never held across a call into the
    // walk.
    char source_text[PATH_BUFFER + 1];
    char target_text[PATH_BUFFER + 1];
    // Own, started afresh by each task: the pair's counts, handed in as the
    // task ends (hand_in_stats) and gathered by the pair driver.
    statistics stats;
    // Own (-X): the attribute names of one entry and one value, each side's,
    // grown as needed; never held across a call into the walk.
    char *xattr_names[2];
    unsigned long xattr_names_size[2];
    char *xattr_values[2];
    unsigned long xattr_values_size[2];
    // Own (-H): the first name a later one is linked to, for one entry.
    first_name link_target;
    // Own: the rotating buffers of printable().
    char *printable_buffers[PRINTABLE_SLOTS];
    unsigned long printable_sizes[PRINTABLE_SLOTS];
    int printable_next;
    // Own: the directory below --link-dest that held the last file looked
    // for, kept open for its neighbours: its path relative to that
    // directory ("" for itself) and its descriptor, while link_dest_open.
    char link_dest_dir[PATH_BUFFER];
    int link_dest_dir_fd;
    int link_dest_open;
    // Own: 1 + the depth of the directory being removed that a scan found
    // to hold nothing the exclude patterns leave out, so that nothing below
    // it is scanned again; 0 for none. A removal never leaves its thread.
    int clear_below;
    // Own: the copies this thread handed to copy workers and has not yet
    // joined, the last first (next_kid); each merge joins its own.
    walk_task *copies;
    // Own: the task this thread is running, or nullptr when the thread walks
    // alone and writes its log at once.
    walk_task *task;
};

extern thread_local walk_state walker;

// Allocates what the thread's walk state needs before it can walk: 0, or
// -1 when there is no memory for it.
int prepare_walk_state();
// Frees what the thread's walk state allocated, as the thread ends.
void free_walk_state();

// The copied part of a walk state, held by a task until it starts.
struct walk_copy {
    char *paths;  // the directory's source and target paths, NUL-separated
    int src_len, tgt_len;
    int exception_cursor;
};

// Takes this thread's copied fields, with the paths of dir (nullptr: the
// paths stay out of it). 0, or -1 when there is no memory for the paths.
int copy_walk_state(walk_copy *copy, const walk_node *dir);
// Puts a copy in place on this thread, with its paths when it has them.
void install_walk_copy(const walk_copy *copy);
void free_walk_copy(walk_copy *copy);
