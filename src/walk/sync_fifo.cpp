// sync_fifo.cpp - a named source pipe, mirrored as a pipe; its contents are
// never read. A new pipe gets its times, mode and owner in that order; an
// existing one only its mode and owner, its times never.
#include "actions.h"
#include "walk.h"

int sync_fifo(walk_node *node, int target_kind, const entry_status *src, const entry_status *tgt)
{
    int old_kind = target_kind;
    int mode_differs = ((src->mode ^ tgt->mode) & settings.access_mask) != 0;
    int owner_differs = !settings.no_owner && (src->uid != tgt->uid || src->gid != tgt->gid);
    if (target_kind == KIND_FIFO && tgt->nlink > 1 && (mode_differs || owner_differs)) {
        // A pipe with other names is never changed in place: they would
        // change too, perhaps outside the tree. A new one takes its place.
        if (act_unlink(node, KIND_FIFO) != 0)
            return RC_UNLINK;
        target_kind = KIND_ABSENT;
    } else if (target_kind != KIND_FIFO) {
        int r = remove_target(node, 0, target_kind);
        if (r != REMOVE_FREE)
            return r;
        target_kind = KIND_ABSENT;
    }
    int created = 0;
    if (target_kind == KIND_ABSENT) {
        if (act_mkfifo(node) != 0)
            return RC_MKFIFO;
        print_actions = 0;  // the attributes of a new pipe are not shown
        created = 1;
    }
    // Kept access bits come from the old entry only when it was a pipe too.
    const entry_status *mode_from = old_kind == KIND_FIFO ? tgt : src;

    int failed = 0;
    if (created) {
        if (!settings.no_time)
            failed = act_utime(node, -1, src);
        failed |= act_chmod(node, -1, src, mode_from);
    } else if (mode_differs) {
        failed |= act_chmod(node, -1, src, tgt);
    }
    if (!settings.no_owner && (created || owner_differs))
        if (act_chown(node, -1, src, tgt) != 0)
            failed = -1;
    return failed != 0 ? RC_ATTR : 0;
}
