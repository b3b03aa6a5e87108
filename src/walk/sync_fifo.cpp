// sync_fifo.cpp - a named source pipe, mirrored as a pipe; its contents are
// never read. It gets its mode, owner and times, an existing one each only
// where it differs.
#include "actions.h"
#include "walk.h"

// Mode and owner, in the order that leaves the pipe's mode that of its
// source: a change of owner clears set-id bits, so they follow it.
static int set_mode_and_owner(const walk_node *node, const entry_status *src,
                              const entry_status *tgt, const entry_status *mode_from,
                              int set_mode, int set_owner)
{
    int failed = 0;
    int owner_first = set_owner && mode_has_set_id(node, src, mode_from);
    if (owner_first && act_chown(node, -1, src, tgt) != 0)
        failed = -1;
    if (set_mode || owner_first)
        failed |= act_chmod(node, -1, src, mode_from);
    if (set_owner && !owner_first && act_chown(node, -1, src, tgt) != 0)
        failed = -1;
    return failed;
}

int sync_fifo(walk_node *node, int target_kind, const entry_status *src, const entry_status *tgt)
{
    int old_kind = target_kind;
    int mode_changes = target_kind == KIND_FIFO && mode_differs(node, src, tgt);
    int owner_changes = target_kind == KIND_FIFO && owner_differs(node, src, tgt);
    int time_changes = target_kind == KIND_FIFO && time_differs(src, tgt);
    int xattrs_change = target_kind == KIND_FIFO && xattrs_differ(node, -1);
    if ((mode_changes || owner_changes || time_changes || xattrs_change) && has_other_names(node)) {
        // A pipe with other names is replaced by a new one.
        if (act_unlink(node, KIND_FIFO, REMOVAL_ATTRIBUTES_ONLY) != 0)
            return RC_UNLINK;
        target_kind = KIND_ABSENT;
    } else if (target_kind != KIND_FIFO) {
        int r = remove_target(node, REMOVAL_MAKING_WAY, target_kind);
        if (r != REMOVE_FREE)
            return r == REMOVE_KEPT ? 0 : r;
        target_kind = KIND_ABSENT;
    }
    int created = 0;
    if (target_kind == KIND_ABSENT) {
        if (act_mkfifo(node) != 0)
            return RC_MKFIFO;
        node->quiet = 1;  // the attributes of a new pipe are not shown
        created = 1;
    }
    // Kept access bits come from the old entry only when it was a pipe too.
    const entry_status *mode_from = old_kind == KIND_FIFO ? tgt : src;

    // Attributes after the owner; times last: the others move only the
    // change time.
    int failed = set_mode_and_owner(node, src, tgt, mode_from, created || mode_changes,
                                    !settings.no_owner &&
                                        (created ? !owner_as_made(node, src, tgt) : owner_changes));
    if (settings.xattrs && (created || xattrs_change))
        failed |= act_xattrs(node, -1, created);
    if ((created && !settings.no_time) || time_changes)
        failed |= act_utime(node, -1, src);
    return failed != 0 ? RC_ATTR : 0;
}
