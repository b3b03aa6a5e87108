// walk.h - the walk node, the path buffers, listings and the procedures of
// the tree walk.
#pragma once

#include "settings.h"
#include "walk_node.h"
#include "walk_state.h"

// Where a child's "/name" is written after a path of length len: at its end,
// but over the lone "/" of a root of "/", whose entries are "/name".
int join_point(int len);
// The directory part of a printed "DIR/NAME", escaped: empty for "/".
const char *shown_dir(const char *path);
int descend(walk_node *child, const walk_node *parent, const char *name);
void ascend(const walk_node *node);

// A listing: count names sorted by byte comparison. The names live in one
// block owned by the listing.
struct listing {
    char **names;
    int count;
    char *block;
};

// Lists the directory open on dir_fd (the descriptor stays open). Returns
// the count, or -1 with errno set when the directory cannot be read to its
// end. Exhausted memory is fatal: "Out of memory scanning " and path.
int list_directory(int dir_fd, const char *path, listing *out);
void free_listing(listing *list);
// The file type (DT_REG, DT_DIR, ... or DT_UNKNOWN) that the directory gave
// for a name of a listing: a hint, which the entry's status may contradict.
unsigned char listed_type(const char *name);

int sync_entry(walk_node *node, int source_absent, int target_absent);
// The walk's one answer whether the filter rules leave the node's entry out
// (FILTER_KEPT, FILTER_LEFT_OUT; with is_dir -1, its kind not yet known,
// FILTER_BY_KIND when that decides), by the rules of its directory. A
// pair's root is never left out. Reads only.
int left_out(const walk_node *node, int is_dir);

// Why a directory's filter files could not be taken: the file (its
// dir-merge rule's slot), and for a refused rule why, its line and text
// (the caller frees it); why nullptr and errno for a file not read, errno 0
// for one that is not a regular file (a link is not followed).
struct rules_failure {
    int slot;
    const char *why;
    int line;
    char *refused;
};
// Reads the filter files of the directory open on dir_fd, at dir relative to
// the pair's root, into a chain above up: 0 with *out, nullptr when it holds
// none; or -1 with f filled.
struct rule_chain;
int read_dir_rules(int dir_fd, const char *dir, const rule_chain *up, rule_chain **out,
                   rules_failure *f);
// As the walk enters the node's directory, open on dir_fd on side: its filter
// files' chain in *mine (nullptr: none), which becomes node->rules; the
// caller puts the old rules back and frees *mine when the directory is
// done. 0, or RC_LIST after the report ("Filter file PATH: reason").
int enter_dir_rules(int side, walk_node *node, int dir_fd, rule_chain **mine);
// The next name of the merge of two listings from (*si, *ti), advancing
// them: below 0 the source's alone, above 0 the target's alone, 0 both.
int next_merged(const listing *sl, const listing *tl, int *si, int *ti, const char **name);
// While the walk reads from the disk: asks the kernel to read the regular
// files of the next few source names from (si, ti) that will be copied, the
// source's alone or all in a created directory (readahead.cpp).
void read_ahead(const walk_node *dir, const listing *sl, const listing *tl, int si, int ti,
                int created);
// A run of the merged names of the directory dir: count names from (si, ti)
// on (-1: all that are left); created when the directory was just created,
// so that no target name exists in it.
struct merge_range {
    walk_node *dir;
    const listing *sl, *tl;
    int created;
    int si, ti;
    long count;
};
// Walks the names of the range; the last error of a child, or 0.
int merge_names(const merge_range *range);

// Fault points, in the tests' build of the code alone (TOLVERN_FAULT_POINTS);
// the program has none, and its checks of them compile to nothing.
#ifdef TOLVERN_FAULT_POINTS
// Called, when set, after an entry's status was read and before anything is
// done with it: the window in which another process can swap the entry.
// Tests use it to swap entries at a chosen point.
extern void (*walk_fault_point)(const walk_node *node);
// Called, when set, after each block a copy has written; tests use it to
// interrupt a copy halfway.
extern void (*copy_fault_point)(const walk_node *node);
// Calls a fault point, one thread at a time.
void at_fault_point(void (*point)(const walk_node *node), const walk_node *node);
#else
constexpr void (*walk_fault_point)(const walk_node *node) = nullptr;
constexpr void (*copy_fault_point)(const walk_node *node) = nullptr;
inline void at_fault_point(void (*)(const walk_node *node), const walk_node *) {}
#endif
// Reports why a directory level could not be opened; RC_STAT when it was
// swapped after its status was read, else RC_LIST.
int level_open_failed(const char *path);
int sync_dir(walk_node *node, int target_kind, const entry_status *src, entry_status *tgt,
             int target_absent);
int sync_file(walk_node *node, int target_kind, const entry_status *src, const entry_status *tgt);
int sync_link(walk_node *node, int target_kind, const entry_status *src, const entry_status *tgt);
int sync_fifo(walk_node *node, int target_kind, const entry_status *src, const entry_status *tgt);

// What became of the target name: REMOVE_FREE, REMOVE_KEPT when its
// exceptions or an excluded entry below keep it (the "Skipping" line said
// why), or a negative code after the report. No result is 0.
enum { REMOVE_FREE = 1, REMOVE_KEPT = 2 };
// purpose: REMOVAL_DELETING when the source lacks the entry, else why it
// goes (enum removal_purpose), which also names a kept directory's
// "Skipping" line.
int remove_target(walk_node *node, int purpose, int target_kind);
// Whether the target directory open on dir_fd, at target_path, holds an
// entry the rules (rules: its directory's chain) leave out: SCAN_UNKNOWN
// where it cannot tell (too deep, or a part it cannot open, list or look
// at, or a filter file it cannot take). Reads only.
enum { SCAN_NONE = 1, SCAN_FOUND = 2, SCAN_UNKNOWN = 3 };
int holds_excluded(int dir_fd, const rule_chain *rules);
// --prune-empty-dirs: whether the node's source directory, once filtered,
// holds an entry to mirror other than a directory, at any depth: SCAN_NONE
// when it holds none; stops at the first found. Reads only.
int holds_kept(const walk_node *node);
// Frees the target name for a file: as remove_target, but a file replaced
// by a file shows as one line, so its removal is not printed. purpose: why
// an old regular file goes (REMOVAL_REPLACING, REMOVAL_ATTRIBUTES_ONLY);
// an entry of another kind makes way.
int clear_target(walk_node *node, int target_kind, int purpose);

// The results of a copy, none of them 0, beside the negative codes:
// COPY_KEPT when the target was kept by its exceptions (said why).
enum { COPY_DONE = 1, COPY_IN_PLACE = 2, COPY_WHOLE = 3, COPY_KEPT = 4 };
// Copies the source file, whose status was read as src, into a new file
// (struct new_file) that has not yet taken the target's name; whatever of
// another kind stands there is gone by COPY_DONE, a regular file not yet.
// On COPY_DONE in a normal run, nf->fd is open for writing, for the new
// file's attributes, and place_copy then gives it its name. purpose: why an
// old regular file goes, as for clear_target.
struct new_file;
int copy_file(walk_node *node, int target_kind, const entry_status *src, new_file *nf,
              int purpose);
// The copied file takes the target's name, over a regular file there in one
// step (which, with --backup-dir, is moved aside first). 0, or the code after
// the report; the new file is then gone and the old one where it was.
int place_copy(walk_node *node, int target_kind, new_file *nf, int purpose);
// Ends a copy that failed or was stopped, the new file dropped, and returns
// rc: path's error reported (not for a stop); begun: its line was shown.
int copy_failed(walk_node *node, const char *path, int rc, int in, new_file *nf, int begun);

// A big regular file replacing one whose status was read as tgt: only the
// blocks that differ from the source are written, into a clone of the old
// file made as a new file (COPY_DONE, then placed as a copy is) or, with
// --inplace, into the old file itself (COPY_IN_PLACE: nf->fd is the old file,
// open for writing, for its attributes; finish_in_place closes it). Shown
// as a copy is. COPY_WHOLE when the file is not for it or the file system
// cannot clone: nothing was done, and copy_file is to copy it whole.
int update_blocks(walk_node *node, const entry_status *src, const entry_status *tgt, new_file *nf);
// Closes a file updated in place; 0, or RC_TARGET_IO after the report.
int finish_in_place(new_file *nf);

// Reads up to n bytes from offset at (-1: from the file's offset), fewer
// only at the end of the file: the bytes read, or -1 with errno.
ssize_t read_fully(int fd, char *buffer, ssize_t n, off_t at = -1);
// Writes all of buffer[0, n) likewise, counting the bytes written: 0, or -1
// with errno (ENOSPC for a write that took nothing).
int write_fully(int fd, const char *buffer, ssize_t n, off_t at = -1);

// Opens the node's regular file on one side for reading; OPEN_FAILED with
// errno set, or OPEN_CHANGED when the entry is no longer the regular file
// whose status was read as st. The status of what was opened goes to
// opened, when given.
enum { OPEN_FAILED = -1, OPEN_CHANGED = -2 };
int open_file(int side, const walk_node *node, const entry_status *st,
              struct stat *opened = nullptr);
// Compares the first count bytes of the source file open on in with the
// file open on other (at other_path, nullptr: its read failure is not
// reported), chunk by chunk, and closes both.
// CONTENTS_EQUAL, CONTENTS_DIFFER (also when other cannot be read without
// other_path), CONTENTS_UNREAD when other could not be read at other_path,
// which was reported, or a negative code after a source read failure or a
// stop.
enum { CONTENTS_EQUAL = 1, CONTENTS_DIFFER = 2, CONTENTS_UNREAD = 3 };
int compare_open_files(int in, int other, const char *other_path, long long count);
// "PATH: File changed during the walk" and "No actions for"; RC_STAT.
int file_changed(const char *path);

// Fills st from a stat record: times in whole seconds, their nanoseconds apart.
void fill_status(entry_status *st, const struct stat *sb);
int kind_of(const entry_status *st);  // KIND_* or 0 for a special file
// Reads the status of the node's entry on one side (SIDE_SOURCE or
// SIDE_TARGET) through its parent's descriptor; 0, or -1 with errno set.
int read_status(int side, const walk_node *node, entry_status *st);
// The same of an entry listed as a directory that the count of removals
// enters: opened first where it can be (open_level_early), its status read
// from the descriptor, which the walk into it then takes.
int read_dir_status(int side, const walk_node *node, entry_status *st);
// The status record the walk keeps for the node's level on one side.
entry_status *status_record(int side, const walk_node *node);
// Allocates this thread's status records, and its buffer of raw directory
// records, if not yet done: 0, or -1 without memory.
int alloc_status_records();
int alloc_listing_buffer();
// Inspect mode: a name of the target entry st was removed (as shown), so
// that later status reads of its other names see one link less, as a run's
// do. Only entries with more than one name are kept track of.
void forget_name(const entry_status *st);
// The link count of the node's target that a step may go by: a count above
// 1 can be lowered by another part of the walk removing a name, so in a
// parallel walk it first waits until every earlier part is done and reads
// the count again: the count the walk on one thread would see.
nlink_t settled_link_count(const walk_node *node);
// Whether the node's target has names besides this one, so that it must be
// replaced rather than changed in place (they would change too, perhaps
// outside the tree).
int has_other_names(const walk_node *node);
