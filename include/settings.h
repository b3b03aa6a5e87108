// settings.h - the run's option values, the result codes and the entry kinds,
// shared by every part of the program.
#pragma once

#include <sys/types.h>

struct run_settings {
    int execute;              // 0: inspect mode, actions are shown and counted only
    int verbose;              // print the differences found in regular files
    long long compare_bytes;  // 0: no content comparison; -1: whole files; N: first N bytes
    int no_owner;             // owner and group neither compared nor set
    int keep_access;          // targets keep their previous access bits
    int access_mask;          // the mode bits compared and set
    int no_time;              // modification times neither compared nor set
    int one_file_system;      // -x: no directory on another file system than its root's is entered
    int xattrs;               // -X: extended attributes compared and set
    int hard_links;           // -H: names of one source inode share one target inode
    int in_place;             // --inplace: a big file's changed blocks go into the old file itself
    int delete_excluded;      // --delete-excluded: target entries the rules leave out go
    int prune_empty_dirs;     // --prune-empty-dirs: a directory holding nothing to mirror is not made
};

extern run_settings settings;

// The most worker threads (-j).
enum { WORKERS_LIMIT = 256 };

// Result codes of sync_entry and the procedures it dispatches to.
enum {
    RC_STAT = -1,
    RC_SPECIAL = -2,
    RC_RMDIR = -3,
    RC_UNLINK = -4,
    RC_MKFIFO = -5,
    RC_ATTR = -6,
    RC_READLINK = -7,
    RC_SYMLINK = -8,
    RC_SOURCE_IO = -9,
    RC_TARGET_IO = -10,
    RC_LIST = -11,
    RC_MKDIR = -12,
    // The run was asked to stop: nothing further is done, no report follows.
    RC_INTERRUPTED = -13,
};

enum entry_kind {
    KIND_ABSENT = 1,
    KIND_DIR = 2,
    KIND_FILE = 3,
    KIND_LINK = 4,
    KIND_FIFO = 5,
};

// A name's status read without following a final link.
struct entry_status {
    mode_t mode;       // type and permission bits
    uid_t uid;
    gid_t gid;
    long long size;
    long long atime;   // whole seconds, compared
    long long mtime;   // whole seconds, compared
    long atime_ns;     // the nanoseconds of each, only ever set
    long mtime_ns;
    dev_t dev;
    ino_t ino;
    nlink_t nlink;     // names of the inode: above 1, never changed in place
};

// The longest path the walk forms, and the buffers that hold one.
enum { PATH_LIMIT = 4096, PATH_BUFFER = PATH_LIMIT + 1 };
