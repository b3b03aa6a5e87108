// walk_node.h - the walk node, the context of one walked entry, and the two
// sides of the walk: shared by the walk, which makes the nodes, and the
// actions, which change the entry a node names.
#pragma once

enum { SIDE_SOURCE = 0, SIDE_TARGET = 1 };

struct exception_entry;
struct rule_chain;

// The context of one walked entry, owned by the caller that enters it.
struct walk_node {
    int src_len;             // length of source_path for this entry
    int tgt_len;             // length of target_path for this entry
    int no_more_exceptions;  // no exception applies at or below this entry
    int exception_below;     // an exception entry lies strictly below
    const exception_entry *exception;  // exact match, or &empty_exception
    // No action lines for the entry: with -q, inside a created directory or
    // a removed subtree (a child takes its parent's), and for the attributes
    // that follow the entry's creation. Set where that starts; read by
    // shows_action alone. The "Skipping" lines are printed whatever it says.
    int quiet;
    int depth;               // 0 for a pair's root
    // The rules the filter files of the entry's directory and those above
    // it add (nullptr: none); while a directory's entries are walked, its
    // own, which its walk owns until everything below is done.
    const rule_chain *rules;
    // The file types (DT_*) the listings gave for the entry, each side's;
    // DT_UNKNOWN (0) where none did. Set by descend's callers after it.
    unsigned char listed[2];
    // A pass of --watch: the rest of the way to the marked directory it
    // syncs, relative to this entry ("" for the marked directory itself);
    // nullptr in a run and below the marked directory. An entry on the way
    // is entered toward the next name alone and its own attributes are left
    // as they are.
    const char *toward;
    // Set where the way ended before the marked directory, because a name on
    // it is no directory on both sides or its source is gone: the depth of
    // the directory on the way that is to be synced instead. Shared by the
    // entries on the way, owned by the pass.
    int *fell_short;
    // A subdirectory of the marked directory: when both sides hold it as a
    // directory, only its own attributes are synced, its entries' changes
    // mark it in their turn.
    int itself_only;
};

