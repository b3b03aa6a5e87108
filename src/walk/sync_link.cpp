// sync_link.cpp - a symbolic source link, mirrored as a link with the same
// text and never followed; its text, owner and group, times and (-X)
// attributes are mirrored, never its mode. With --link-dest a new one may be
// a hard link to the unchanged link of an earlier tree.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "actions.h"
#include "attributes.h"
#include "dir_levels.h"
#include "link_dest.h"
#include "printable.h"
#include "walk.h"

// Reads the node's link on one side; the length, or -1 with errno set.
static ssize_t read_link(int side, const walk_node *node, char *text)
{
    int dir = parent_fd(side, node);
    if (dir == -1)
        return -1;
    ssize_t len = readlinkat(dir, entry_name(side, node), text, PATH_BUFFER);
    if (len >= 0)
        text[len] = '\0';
    return len;
}

int sync_link(walk_node *node, int target_kind, const entry_status *src, const entry_status *tgt)
{
    ssize_t len = read_link(SIDE_SOURCE, node, walker.source_text);
    if (len < 0) {
        int saved = errno;
        log_err("Failed to read the link %s\n", printable(walker.source_path));
        errno = saved;
        return entry_failed(RC_READLINK, walker.source_path);
    }

    int stayed = 0, xattrs_change = 0;
    // A failed --link-dest link that the new link mends: the entry still
    // ends with an error code.
    int mended = 0;
    if (target_kind == KIND_LINK) {
        // A target link that cannot be read counts as different.
        ssize_t other = read_link(SIDE_TARGET, node, walker.target_text);
        // A link with other names whose owner, times or attributes differ
        // is replaced too.
        int same_text = other == len && memcmp(walker.source_text, walker.target_text, len) == 0;
        xattrs_change = same_text && xattrs_differ(node, -1);
        int in_place = owner_differs(node, src, tgt) || time_differs(src, tgt) || xattrs_change;
        if (same_text && !(in_place && has_other_names(node))) {
            stayed = 1;
        } else {
            if (act_unlink(node, KIND_LINK, same_text ? REMOVAL_ATTRIBUTES_ONLY : REMOVAL_REPLACING) != 0)
                return RC_UNLINK;
            target_kind = KIND_ABSENT;
        }
    } else {
        // A link to create may be a link to the same one of an earlier tree.
        int r = link_symlink_from_dest(node, &target_kind, src, tgt, walker.source_text, len);
        if (r == DEST_LINKED)
            return 0;  // nothing to set through it
        if (r == DEST_FAILED)
            mended = 1;
        else if (r != DEST_NONE)
            return r == DEST_KEPT ? 0 : r;
        r = remove_target(node, REMOVAL_MAKING_WAY, target_kind);
        if (r != REMOVE_FREE)
            return r == REMOVE_KEPT ? 0 : r;
        target_kind = KIND_ABSENT;
    }

    if (!stayed) {
        if (act_symlink(node, walker.source_text) != 0)
            return RC_SYMLINK;
        node->quiet = 1;  // the owner and times of a new link are not shown
    }
    attribute_entry e{KIND_LINK, stayed ? MADE_KEPT : MADE_CREATED, -1, src, tgt, xattrs_change, 0};
    int rc = set_attributes(node, &e);
    return rc != 0 ? rc : mended ? (int)RC_TARGET_IO : 0;
}
