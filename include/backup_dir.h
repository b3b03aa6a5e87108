// backup_dir.h - --backup-dir: what a run would remove is moved into one
// directory instead, each entry at its full target path below it, keeping
// what earlier runs moved there.
#pragma once

#include "settings.h"

struct walk_node;

// Owned by the run driver: set by prepare_backup_dir before the first pair
// and only read after. backup_path is the directory's resolved path, ""
// without --backup-dir; backup_fd its descriptor, -1 in inspect mode.
extern char backup_path[PATH_BUFFER];
extern int backup_fd;

// Whether a removal for purpose (enum removal_purpose) moves the entry into
// the backup directory: with --backup-dir, unless it is only replaced for
// its owner, mode, attributes or times.
int backing_up(int purpose);

// Whether the target directory at target_path, which the run removes, is moved
// whole: with --backup-dir, unless -x is given and a mount point lies
// below it, which the move would carry along; its entries then go one by
// one, and the walk meets the mount as any other.
int moves_whole();

// Checks dir against every pair of argv[first .. argc) and, outside inspect
// mode, creates it if missing (its parent must exist) and opens it. 0, or
// -1 after the message on standard error, with nothing changed.
int prepare_backup_dir(const char *dir, int argc, char **argv, int first);

// Moves the entry name in the target directory from, the entry at
// target_path, to its place below the backup directory, making the
// directories on the way with mode 0700. What stands at its place, or where
// a directory on the way must go, is renamed NAME.~N~ first (the smallest N
// free), never removed. 0, or -1 with errno set; the entry then stays where
// it was.
int move_to_backup(int from, const char *name);
