// pair_roots.h - the identity of a pair's two root directories, which the
// walk must never enter from the other side.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

struct pair_root_ids {
    dev_t source_dev;
    ino_t source_ino;
    dev_t target_dev;
    ino_t target_ino;
};

// Set by check_overlap for the pair being mirrored; read by the walk.
extern pair_root_ids pair_roots;

// Refuses a pair whose source and target are the same directory or lie one
// inside the other, unless an excluded path keeps the walk from the inner
// one. 0 when the pair may go on; -1 after the message on standard error.
int check_overlap();

// The length of the longest prefix of path, cut at a "/", that is the
// directory dev/ino (0 for "/" itself), or -1 when no ancestor of path is.
int ancestor_length(const char *path, dev_t dev, ino_t ino);

// A directory that serves the run beside its pairs (--backup-dir,
// --link-dest): its resolved path and status, or, while it is missing, its
// parent's status.
struct beside_dir {
    const char *what;  // "backup", "link"
    const char *path;
    struct stat st;
    int exists;
    int holding_refused;  // also refused when it holds the operand
};
// Refuses the directory when it lies inside the operand (SIDE_SOURCE or
// SIDE_TARGET), holds it where that is refused, or lies on another file
// system than a target. 0 (also when the operand cannot be read: its pair
// reports that), or -1 after the message on standard error.
int check_beside(const beside_dir *dir, const char *operand, int side);
