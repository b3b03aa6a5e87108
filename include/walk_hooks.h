// walk_hooks.h - what the primitive actions need to know of the walk: where
// the node's entry is (its parent's descriptor and its name), the status the
// walk read of it, and the steps whose turn or place the walk decides. The
// walk fills the table (src/walk/walk_hooks.cpp), so that the actions reach
// these facts without calling up into the walk.
#pragma once

#include <sys/types.h>

#include "walk_node.h"
#include "walk_state.h"

struct walk_hooks {
    // The descriptor of the directory holding the node's entry on a side,
    // re-opened if it was closed (-1 after a report), and the entry's name.
    int (*parent_fd)(int side, const walk_node *node);
    const char *(*entry_name)(int side, const walk_node *node);
    // The status the walk keeps for the node's level on a side.
    entry_status *(*status_record)(int side, const walk_node *node);
    // Inspect mode: a name of the inode of st went, as shown.
    void (*forget_name)(const entry_status *st);
    // The target's link count once every earlier part of the walk is done.
    nlink_t (*settled_link_count)(const walk_node *node);
    // Inspect mode: the node's parent directory changed, or was opened up.
    void (*mark_dir_changed)(const walk_node *node);
    void (*mark_dir_opened)(const walk_node *node);
    // --backup-dir: whether a removal of this purpose moves the entry, and
    // the move of the name in the directory from (0, or -1 with errno).
    int (*backing_up)(int purpose);
    int (*move_to_backup)(int from, const char *name);
};

// Filled by the walk, constant; read by the actions.
extern const walk_hooks walk_facts;
