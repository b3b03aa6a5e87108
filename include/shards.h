// shards.h - one mirror split over many processes (--shard, --shard-depth):
// which process walks, changes and counts which entry, and the mark by which
// --shard=top tells a shard that it created a directory.
//
// With depth D, the directories at depth D (1: the entries of a pair's root)
// are the shards' units. --shard=top mirrors everything above depth D and
// the entries at depth D themselves, never what a directory there holds.
// --shard=K/N reads the levels above D, changes and counts nothing there,
// and mirrors the directories at depth D whose relative path hashes to K:
// their contents, then their own attributes.
#pragma once

#include "settings.h"
#include "walk_node.h"

enum shard_role { SHARD_NONE, SHARD_TOP, SHARD_PART };

struct shard_plan {
    int role;    // enum shard_role
    int depth;   // D, at least 1
    unsigned long long index, count;  // K and N of --shard=K/N
};

// Set by the run driver before the first pair; read by the walk.
extern shard_plan shards;

// The deepest --shard-depth: a path of 4096 bytes has at most 2048 names.
enum { SHARD_DEPTH_LIMIT = 2048 };

// FNV-1a, 64 bits, of the bytes of a relative path ("a/b": no leading or
// trailing "/"); its remainder by N names the shard. Fixed for good: shards
// of one mirror may run different builds.
unsigned long long shard_hash(const char *relative_path);

// --shard=K/N, an entry at depth D or above: the top run's, so this process
// neither counts nor shows it, nor changes it.
inline int shard_passing(const walk_node *node)
{
    return shards.role == SHARD_PART && node->depth <= shards.depth;
}
// --shard=K/N, a directory above depth D: its names are the top run's.
inline int shard_above(const walk_node *node)
{
    return shards.role == SHARD_PART && node->depth < shards.depth;
}

// Whether a --shard=K/N run leaves the passing entry alone, its source
// status read as src (nullptr: the source lacks it): only directories lead
// to its own, and of those at depth D only the ones that hash to K.
int shard_leaves(const walk_node *node, const entry_status *src);

// --shard=top, a source directory at depth D: its shard fills it. One the
// target lacks (or holds as another kind) is made here, empty and marked,
// as one run would make it, with its line. 0, or the rc after the report.
int make_shard_dir(walk_node *node, int target_kind, const entry_status *src);

// How a --shard=K/N run takes the target of a directory it walks at or
// above depth D (SHARD_TARGET_WALK: as one run takes it, below depth D
// and in other runs).
enum shard_target {
    SHARD_TARGET_WALK,    // open and list it; at depth D, its attributes after
    SHARD_TARGET_ABSENT,  // none to open (above D, or made by top in inspect mode)
    SHARD_TARGET_MARKED,  // made by top: its contents and attributes are quiet
    SHARD_TARGET_MISSING, // reported: top has not made it
};
// target_kind and tgt: the target as sync_entry read it.
int shard_target(const walk_node *node, int target_kind, const entry_status *tgt);

// The mark of a directory made by --shard=top: modification time
// 1970-01-01 00:00:00.999999999 UTC. Its shard gives it the source's time
// (with -d, the time it is done) after filling it.
enum : long { SHARD_MARK_NS = 999999999 };
// -d: a marked directory, filled, gets the time it is done, since no source
// time replaces the mark. fd: the directory, open outside inspect mode,
// which changes nothing. 0, or RC_ATTR after the report.
int clear_shard_mark(int fd);
