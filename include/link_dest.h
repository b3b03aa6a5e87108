// link_dest.h - --link-dest: a file or symbolic link the target lacks is
// made a hard link to the same entry of an earlier tree when that one is just
// what a new one would be, so that snapshots share what did not change.
#pragma once

#include <sys/types.h>

#include "settings.h"

struct walk_node;

// Owned by the run driver: set by prepare_link_dest before the pair and
// only read after. link_dest_path is the directory's resolved path, ""
// without --link-dest; link_dest_fd its descriptor.
extern char link_dest_path[PATH_BUFFER];
extern int link_dest_fd;

// Opens dir after checking it against the run's one pair. 0, or -1 after
// the message on standard error, with nothing changed.
int prepare_link_dest(const char *dir, const char *source, const char *target);

// For a source file whose target must be created (target_kind: what stands
// there now, of another kind or absent): DEST_LINKED when it was made a
// link to its counterpart below the directory, whose status goes to linked;
// DEST_NONE when a copy must be made instead (*target_kind then says what
// stands there); DEST_FAILED as DEST_NONE, after the link failed and that
// was reported, so that the entry ends with an error code even when the
// copy succeeds; DEST_KEPT when the target was kept by its exceptions; or a
// negative code.
enum { DEST_LINKED = 1, DEST_NONE = 2, DEST_FAILED = 3, DEST_KEPT = 4 };
int link_from_dest(walk_node *node, int *target_kind, const entry_status *src,
                   const entry_status *tgt, entry_status *linked);

// The same for a source link with the given text whose target link must be
// created: the link below the directory, never followed, is linked itself
// when it has that text, the owner and the times a new link would get.
// DEST_LINKED, DEST_NONE, DEST_FAILED, DEST_KEPT or a negative code as above.
int link_symlink_from_dest(walk_node *node, int *target_kind, const entry_status *src,
                           const entry_status *tgt, const char *text, ssize_t len);

// Closes the thread's open directory below the link directory.
void close_link_dest_dir();
