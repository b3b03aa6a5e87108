// sync_fifo.cpp - a named source pipe, mirrored as a pipe; its contents are
// never read. It gets its mode, owner and times, an existing one each only
// where it differs.
#include "actions.h"
#include "attributes.h"
#include "walk.h"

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
    int made = MADE_KEPT;
    if (target_kind == KIND_ABSENT) {
        if (act_mkfifo(node) != 0)
            return RC_MKFIFO;
        node->quiet = 1;  // the attributes of a new pipe are not shown
        // Kept access bits come from the old entry only when it was a pipe too.
        made = old_kind == KIND_FIFO ? MADE_REPLACED : MADE_CREATED;
    }
    attribute_entry e{KIND_FIFO, made, -1, src, tgt, xattrs_change, 0};
    return set_attributes(node, &e);
}
