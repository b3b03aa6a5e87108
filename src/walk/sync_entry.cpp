// sync_entry.cpp - one entry of the walk: counts it, honours an excluded
// exception and the filter rules, reads both sides' status without
// following links, and hands the entry to the procedure for its source kind.
#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "actions.h"
#include "core_dump.h"
#include "dir_levels.h"
#include "exceptions.h"
#include "exclude_pattern.h"
#include "filter_rules.h"
#include "pair_roots.h"
#include "printable.h"
#include "shards.h"
#include "stop.h"
#include "task_queue.h"
#include "walk.h"

#ifdef TOLVERN_FAULT_POINTS
void (*walk_fault_point)(const walk_node *node);

// One fault point at a time: taken by whichever walking thread reaches one.
static struct fault_point_state {
    std::mutex lock;
} fault_points;

void at_fault_point(void (*point)(const walk_node *node), const walk_node *node)
{
    std::lock_guard<std::mutex> hold(fault_points.lock);
    point(node);
}
#endif

// A file named core is left out of the mirror when it is a core dump.
static int is_core(const walk_node *node)
{
    return node->src_len >= 5 && memcmp(walker.source_path + node->src_len - 5, "/core", 5) == 0;
}

int left_out(const walk_node *node, int is_dir)
{
    if (node->depth == 0 || filter_count == 0)
        return FILTER_KEPT;
    const char *path = walker.target_path + exclude_root_at;
    const char *name = walker.target_path + node->tgt_len;
    while (name[-1] != '/')
        name--;
    return rule_verdict(node->rules, path, name, is_dir);
}

// An entry the rules leave out prints nothing (a rule may match a great
// many); it is counted, and kept as it is on both sides: 1. With
// --delete-excluded the source's entry is left out and the target's goes
// as one the source lacks (*source_absent set; 1 when the target has none),
// and in what goes the rules keep nothing: 0.
static int keeps_out(const walk_node *node, int *source_absent, int target_absent)
{
    // --shard=K/N: above depth D the top run counts, shows and removes.
    if (shard_passing(node))
        return 1;
    if (settings.delete_excluded && *source_absent)
        return 0;
    count_event(EVENT_EXCLUDED);
    if (!settings.delete_excluded)
        return 1;
    *source_absent = 1;
    return target_absent;
}

// The entry's status on one side. Counting removals (--max-delete), the
// kind is all the walk goes by for an entry that is no directory (whose
// device and inode it checks) and no file named core (a dump is told by
// its contents): the listing's file type gives it without a status read.
// A directory the count enters (enters: the walk opens it next) is opened
// as its status is read, which then comes from the descriptor.
static int read_side(int side, const walk_node *node, entry_status *st, int enters)
{
    unsigned char type = node->listed[side];
    if (counting_removals && type != DT_UNKNOWN && type != DT_DIR && !is_core(node)) {
        *st = entry_status{};
        st->mode = DTTOIF(type);
        st->nlink = 1;
        return 0;
    }
    if (counting_removals && type == DT_DIR && enters)
        return read_dir_status(side, node, st);
    return read_status(side, node, st);
}

// Counting removals, the rest of an entry present on both sides: nothing
// of a kind the source has too goes (a file's update is no removal), and
// one of another kind makes way, as the procedures of each kind remove it.
static int count_kind_change(walk_node *node, int source_kind, int target_kind)
{
    if (source_kind == target_kind)
        return 0;
    int r = remove_target(node, REMOVAL_MAKING_WAY, target_kind);
    return r < 0 ? r : 0;
}

// A mount can put one tree's root inside the other; entering it would
// mirror a tree into itself. 0, or RC_STAT after the report.
static int crosses_roots(int source_kind, const entry_status *src, int target_kind,
                         const entry_status *tgt)
{
    if (source_kind == KIND_DIR && src->dev == pair_roots.target_dev &&
        src->ino == pair_roots.target_ino)
        return entry_failed(RC_STAT, walker.source_path,
                            "%s: Directory is the root of the target tree\n");
    if (target_kind == KIND_DIR && tgt->dev == pair_roots.source_dev &&
        tgt->ino == pair_roots.source_ino)
        return entry_failed(RC_STAT, walker.target_path,
                            "%s: Directory is the root of the source tree\n");
    // -x: a target directory on another file system than the target root's
    // is neither entered nor removed, whatever the source holds.
    if (settings.one_file_system && target_kind == KIND_DIR && tgt->dev != pair_roots.target_dev)
        return entry_failed(RC_STAT, walker.target_path,
                            "%s: Directory is on another file system\n");
    return 0;
}

static int walk_entry(walk_node *node, int source_absent, int target_absent)
{
    if (stop_signal)
        return RC_INTERRUPTED;
    // Nothing stands in the target to be removed.
    if (counting_removals && target_absent)
        return 0;
    // --shard=K/N: the entries at depth D and above are the top run's to
    // count and show; they are read here only to find the shard's way.
    int passing = shard_passing(node);
    if (!passing)
        note_entry();
    if (node->exception->excluded) {
        if (!passing)
            print_action(LABEL_SKIP_CHECK);
        return 0;
    }
    // Before the status is read: an excluded entry is not looked at.
    int verdict = left_out(node, -1);
    int by_kind = verdict == FILTER_BY_KIND;
    if (verdict == FILTER_LEFT_OUT && keeps_out(node, &source_absent, target_absent))
        return 0;

    entry_status *src = status_record(SIDE_SOURCE, node);
    entry_status *tgt = status_record(SIDE_TARGET, node);
    int source_kind = KIND_ABSENT;
    if (source_absent && passing)
        return 0;  // top removes it
    if (!source_absent) {
        if (read_side(SIDE_SOURCE, node, src, 1) != 0)
            return entry_failed(RC_STAT, walker.source_path);
        if (passing && shard_leaves(node, src))
            return 0;
        source_kind = kind_of(src);
        if (source_kind == 0)
            return entry_failed(RC_SPECIAL, walker.source_path, "Special file %s\n");
        if (by_kind && left_out(node, source_kind == KIND_DIR) == FILTER_LEFT_OUT) {
            if (keeps_out(node, &source_absent, target_absent))
                return 0;
            source_kind = KIND_ABSENT;
        }
        // Handled as one the source lacks; an exception keeps it.
        if (source_kind == KIND_DIR && settings.prune_empty_dirs && node->depth > 0 &&
            node->exception == &empty_exception && !node->exception_below &&
            holds_kept(node) == SCAN_NONE) {
            if (target_absent || passing)
                return 0;
            source_kind = KIND_ABSENT;
        }
    }

    // A source dump is no entry of the mirror: whatever the target holds
    // under its name goes, as for any name the source lacks.
    if (source_kind == KIND_FILE && is_core(node) && is_core_dump(SIDE_SOURCE, node, src)) {
        log_out("File %s ignored\n", printable(walker.source_path));
        if (target_absent)
            return 0;
        source_kind = KIND_ABSENT;
    }

    int target_kind = KIND_ABSENT;
    if (target_absent) {
        *tgt = *src;
    } else {
        // -x: a target directory on another file system is not entered.
        int enters = source_kind == KIND_DIR && !settings.one_file_system;
        if (read_side(SIDE_TARGET, node, tgt, enters) != 0)
            return entry_failed(RC_STAT, walker.target_path);
        target_kind = kind_of(tgt);
        if (target_kind == 0 && !passing)  // never removed or replaced
            return entry_failed(RC_SPECIAL, walker.target_path, "Special file %s\n");
        // A name the source lacks, or holds as another kind than a
        // directory the target holds: a rule for directories goes by the
        // target's kind.
        if (by_kind && source_kind != KIND_DIR && !settings.delete_excluded &&
            (source_kind == KIND_ABSENT || target_kind == KIND_DIR) &&
            left_out(node, target_kind == KIND_DIR) == FILTER_LEFT_OUT) {
            count_event(EVENT_EXCLUDED);
            return 0;
        }
    }

    if (node->depth > 0) {
        int rc = crosses_roots(source_kind, src, target_kind, tgt);
        if (rc != 0)
            return rc;
        if (counting_removals && source_kind != KIND_ABSENT && source_kind != KIND_DIR)
            return count_kind_change(node, source_kind, target_kind);
    }

    if (walk_fault_point)
        at_fault_point(walk_fault_point, node);
    switch (source_kind) {
    case KIND_ABSENT: {
        int r = remove_target(node, REMOVAL_DELETING, target_kind);
        if (r == REMOVE_FREE)
            count_event(EVENT_DELETED);
        return r < 0 ? r : 0;
    }
    case KIND_DIR: return sync_dir(node, target_kind, src, tgt, target_absent);
    case KIND_FILE:
        // A big copy goes to a copy worker while this thread walks on.
        if (copy_aside(node, target_kind, src, tgt))
            return 0;
        return sync_file(node, target_kind, src, tgt);
    case KIND_LINK: return sync_link(node, target_kind, src, tgt);
    default: return sync_fifo(node, target_kind, src, tgt);
    }
}

int sync_entry(walk_node *node, int source_absent, int target_absent)
{
    int rc = walk_entry(node, source_absent, target_absent);
    // What the count opened early and did not enter.
    if (counting_removals && node->depth > 0)
        drop_early_levels(node);
    return rc;
}
