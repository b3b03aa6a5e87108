// attributes.h - the owner, mode, extended attributes (-X) and times of a
// mirrored entry: what differs, and one procedure that sets them for every
// kind of entry in the order its kind needs.
#pragma once

#include "settings.h"

struct walk_node;

// How the entry at the node's target name came to be what it is.
enum entry_made {
    MADE_KEPT,       // the old entry stays; only what differs is set
    MADE_REPLACED,   // a new entry in place of one of its kind, whose kept mode it takes
    MADE_CREATED,    // a new entry where none or one of another kind stood
    MADE_REWRITTEN,  // the old file took the new data itself: its owner stays
    // --shard=K/N: a directory another process made new for this one to
    // fill; set as a created one, but the owner it got is read, not assumed.
    MADE_MARKED,
};

// One entry whose attributes are set. src is the source's status; tgt the
// old target entry's (a kept directory's as read again after its merge),
// from which kept values come: the owner always, the mode unless made is
// MADE_CREATED.
struct attribute_entry {
    int kind;  // the source's kind, KIND_DIR to KIND_FIFO
    int made;  // enum entry_made
    int fd;    // open on the new or kept entry; -1: by its name
    const entry_status *src, *tgt;
    int xattrs_changed;  // -X: the attributes are known to differ
    int time_moved;      // the times differ though their status does not say
};

// Sets what the entry's row calls for; 0, or RC_ATTR when any failed
// (reported).
int set_attributes(const walk_node *node, const attribute_entry *e);

// Kept values: the mode with -a or an "access" exception, the owner with an
// "owner" exception. A kept value is no difference.
int mode_kept(const walk_node *node);
int owner_kept(const walk_node *node);
// Whether the mode (in the bits of the mask) or the owner and group must be
// set on an existing entry of the same kind.
int mode_differs(const walk_node *node, const entry_status *src, const entry_status *tgt);
int owner_differs(const walk_node *node, const entry_status *src, const entry_status *tgt);
// Whether the modification times differ in whole seconds, unless -d: a
// difference below a second alone is none.
int time_differs(const entry_status *src, const entry_status *tgt);
