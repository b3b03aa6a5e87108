// attributes.cpp - the owner, mode, extended attributes and times of a
// mirrored entry, set in one place for every kind, once the entry's data
// (a directory's: its contents) are in place.
#include <sys/stat.h>

#include "attributes.h"
#include "actions.h"
#include "dir_levels.h"
#include "exceptions.h"
#include "walk.h"

enum attribute_step { STEP_END, STEP_OWNER, STEP_MODE, STEP_XATTRS, STEP_TIMES };

// One row per kind: which attributes apply, and in what order.
// - Times last: setting any other attribute moves only the change time,
//   and a directory's come after its contents, whose names moved them.
// - chown clears the set-user-ID and set-group-ID bits of a file or pipe
//   (never a directory's): where the owner changes and the mode holds
//   them, the owner goes first and the mode is set again after it.
// - Extended attributes after the owner, whose change clears a capability.
// - A directory's mode first: a mode without write permission could not
//   stop what follows, which goes through its descriptor.
// - A symbolic link has no mode of its own (always 0777 on Linux).
struct attribute_row {
    unsigned char steps[5];
    int chown_clears_set_id;
};
static const attribute_row attribute_rows[KIND_FIFO + 1] = {
    {{STEP_END}, 0},
    {{STEP_END}, 0},  // KIND_ABSENT
    /* KIND_DIR */ {{STEP_MODE, STEP_OWNER, STEP_XATTRS, STEP_TIMES, STEP_END}, 0},
    /* KIND_FILE */ {{STEP_OWNER, STEP_MODE, STEP_XATTRS, STEP_TIMES, STEP_END}, 1},
    /* KIND_LINK */ {{STEP_OWNER, STEP_XATTRS, STEP_TIMES, STEP_END}, 0},
    /* KIND_FIFO */ {{STEP_MODE, STEP_OWNER, STEP_XATTRS, STEP_TIMES, STEP_END}, 1},
};

int mode_kept(const walk_node *node)
{
    return settings.keep_access || node->exception->keep_mode;
}

int owner_kept(const walk_node *node)
{
    return node->exception->keep_owner;
}

int mode_differs(const walk_node *node, const entry_status *src, const entry_status *tgt)
{
    return !mode_kept(node) && ((src->mode ^ tgt->mode) & settings.access_mask) != 0;
}

int owner_differs(const walk_node *node, const entry_status *src, const entry_status *tgt)
{
    return !settings.no_owner && !owner_kept(node) && (src->uid != tgt->uid || src->gid != tgt->gid);
}

int time_differs(const entry_status *src, const entry_status *tgt)
{
    return !settings.no_time && src->mtime != tgt->mtime;
}

// Whether the node's new target entry, made by this process, already has
// the owner and group act_chown would give it, so that the call can go.
static int owner_as_made(const walk_node *node, const entry_status *from)
{
    gid_t gid;
    return from->uid == caller_uid && new_entry_group(node, &gid) && gid == from->gid;
}

// What the entry's owner and mode are set to.
static const entry_status *owner_source(const walk_node *node, const attribute_entry *e)
{
    return owner_kept(node) ? e->tgt : e->src;
}

static mode_t chosen_mode(const walk_node *node, const attribute_entry *e)
{
    int made_new = e->made == MADE_CREATED || e->made == MADE_MARKED;
    const entry_status *from = mode_kept(node) && !made_new ? e->tgt : e->src;
    return from->mode & settings.access_mask;
}

static int owner_applies(const walk_node *node, const attribute_entry *e)
{
    if (settings.no_owner)
        return 0;
    if (e->made == MADE_KEPT || e->made == MADE_REWRITTEN || e->made == MADE_MARKED)
        return owner_differs(node, e->src, e->tgt);
    return !owner_as_made(node, owner_source(node, e));
}

static int set_owner(const walk_node *node, const attribute_entry *e)
{
    if (e->kind == KIND_LINK)
        return act_lchown(node, owner_source(node, e));
    return act_chown(node, e->fd, owner_source(node, e));
}

int set_attributes(const walk_node *node, const attribute_entry *e)
{
    const attribute_row *row = &attribute_rows[e->kind];
    int kept = e->made == MADE_KEPT;
    int owner = owner_applies(node, e);
    int mode = !kept || mode_differs(node, e->src, e->tgt);
    int owner_first = 0;
    if (row->chown_clears_set_id && owner && (chosen_mode(node, e) & (S_ISUID | S_ISGID))) {
        mode = 1;
        owner_first = 1;
    }
    int set_xattrs = settings.xattrs && (!kept || e->xattrs_changed);
    int set_times = !settings.no_time && (!kept || time_differs(e->src, e->tgt) || e->time_moved);
    int failed = 0;
    for (int i = 0; row->steps[i] != STEP_END; i++) {
        int step = row->steps[i];
        if ((step == STEP_OWNER || (step == STEP_MODE && owner_first)) && owner) {
            failed |= set_owner(node, e);
            owner = 0;  // done
        }
        if (step == STEP_MODE && mode)
            failed |= act_chmod(node, e->fd, chosen_mode(node, e));
        else if (step == STEP_XATTRS && set_xattrs)
            failed |= act_xattrs(node, e->fd, e->made != MADE_KEPT && e->made != MADE_REWRITTEN);
        else if (step == STEP_TIMES && set_times)
            failed |= act_utime(node, e->fd, e->src);
    }
    return failed != 0 ? RC_ATTR : 0;
}
