// sync_entry.cpp - one entry of the walk: counts it, honours an excluded
// exception and the exclude patterns, reads both sides' status without
// following links, and hands the entry to the procedure for its source kind.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "actions.h"
#include "core_dump.h"
#include "dir_levels.h"
#include "exceptions.h"
#include "exclude_pattern.h"
#include "pair_roots.h"
#include "printable.h"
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

// Whether the exclude patterns leave the entry out: with dirs 0 by those
// for every kind of entry, with dirs 1 by those for directories only. An
// excluded entry prints nothing (a pattern may match a great many); it is
// counted.
static int excluded_by_pattern(const walk_node *node, int dirs)
{
    if (node->depth == 0 || (dirs ? exclude_dir_count : exclude_count) == 0)
        return 0;
    const char *path = walker.target_path + exclude_root_at;
    const char *name = walker.target_path + node->tgt_len;
    while (name[-1] != '/')
        name--;
    if (!excluded_entry(path, name, dirs))
        return 0;
    count_event(EVENT_EXCLUDED);
    return 1;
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

int sync_entry(walk_node *node, int source_absent, int target_absent)
{
    if (stop_signal)
        return RC_INTERRUPTED;
    note_entry();
    if (node->exception->excluded) {
        print_action(LABEL_SKIP_CHECK);
        return 0;
    }
    // Before the status is read: an excluded entry is not looked at.
    if (excluded_by_pattern(node, 0))
        return 0;

    entry_status *src = status_record(SIDE_SOURCE, node);
    entry_status *tgt = status_record(SIDE_TARGET, node);
    int source_kind = KIND_ABSENT;
    if (!source_absent) {
        if (read_status(SIDE_SOURCE, node, src) != 0)
            return entry_failed(RC_STAT, walker.source_path);
        source_kind = kind_of(src);
        if (source_kind == 0)
            return entry_failed(RC_SPECIAL, walker.source_path, "Special file %s\n");
        if (source_kind == KIND_DIR && excluded_by_pattern(node, 1))
            return 0;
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
        if (read_status(SIDE_TARGET, node, tgt) != 0)
            return entry_failed(RC_STAT, walker.target_path);
        target_kind = kind_of(tgt);
        if (target_kind == 0)  // never removed or replaced
            return entry_failed(RC_SPECIAL, walker.target_path, "Special file %s\n");
        if (target_kind == KIND_DIR && source_kind != KIND_DIR && excluded_by_pattern(node, 1))
            return 0;
    }

    if (node->depth > 0) {
        int rc = crosses_roots(source_kind, src, target_kind, tgt);
        if (rc != 0)
            return rc;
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
