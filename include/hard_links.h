// hard_links.h - -H: names that share one source inode share one target
// inode. The first name of a source inode in walk order that is mirrored
// is remembered with its target; each later name is made a hard link to
// it. Target names that share an inode where their sources do not are
// split, each getting a file of its own.
#pragma once

#include "settings.h"
#include "walk_state.h"

struct walk_node;

// The decision: LINK_AS_BEFORE, LINK_FIRST and LINK_SPLIT alone or
// together, LINK_TO_FIRST or LINK_KEPT.
enum {
    LINK_AS_BEFORE = 0,  // mirrored as without -H
    LINK_FIRST = 1,      // the first name of its inode: mirrored, then remembered
    LINK_SPLIT = 2,      // its target shares an inode another source's name kept: copied
    LINK_TO_FIRST = 4,   // a later name: made a link to the first's target
    LINK_KEPT = 8,       // a later name already a link to the first's target: no action
};

// Decides for the node's regular source file, whose target (of the kind
// given) was read as tgt; for LINK_TO_FIRST the first name's target is in
// walker.link_target. In a parallel walk it decides in its turn, when
// every earlier name has been mirrored.
int hard_link_decision(const walk_node *node, int target_kind, const entry_status *src,
                       const entry_status *tgt);
// Remembers the node's target, now the source inode's first mirrored name,
// whose inode is dev and ino (0 in inspect mode for one a run makes anew;
// a run that could not tell it remembers nothing, and a later name becomes
// a first name itself).
void remember_first(const entry_status *src, dev_t dev, ino_t ino);
// Forgets every name, and the target root held for them, before each pair.
void forget_hard_links();

// Opens the directory holding the first name, name by name from the pair's
// target root without following a link, and points *name at its name: the
// descriptor, for the caller to close, or -1 with errno set.
int open_first_dir(const walk_node *node, const first_name *first, const char **name);

// Called, when set in the tests' build, as the node's link to its first
// name is about to be made: the window in which another process can swap
// a directory on the first name's path.
#ifdef TOLVERN_FAULT_POINTS
extern void (*link_fault_point)(const walk_node *node);
#else
constexpr void (*link_fault_point)(const walk_node *node) = nullptr;
#endif
