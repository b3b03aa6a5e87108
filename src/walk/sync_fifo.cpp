// sync_fifo.cpp - a named source pipe, mirrored as a pipe; its contents are
// never read. A new pipe gets its times, mode and owner in that order; an
// existing one only its mode and owner, its times never.
#include "actions.h"
#include "walk.h"

int sync_fifo(walk_node *node, int target_kind, const entry_status *src, const entry_status *tgt)
{
    if (target_kind != KIND_FIFO) {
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

    int failed = 0;
    if (created) {
        if (!settings.no_time)
            failed = act_utime(node, -1, src);
        failed |= act_chmod(node, -1, src, tgt);
    } else if ((src->mode ^ tgt->mode) & settings.access_mask) {
        failed |= act_chmod(node, -1, src, tgt);
    }
    if (!settings.no_owner && (created || src->uid != tgt->uid || src->gid != tgt->gid))
        if (act_chown(node, -1, src, tgt) != 0)
            failed = -1;
    return failed != 0 ? RC_ATTR : 0;
}
