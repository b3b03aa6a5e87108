// remove_target.cpp - frees the current target name, because the source
// lacks it or because an entry of another kind takes its place. A directory
// goes as a subtree, walked with the source marked absent so that every
// entry below meets its exceptions on the way, in inspect mode too.
// With --backup-dir, what goes is moved into the backup directory instead.
// target_path holds the entry's path on entry and again on return.
#include <cstdio>

#include "actions.h"
#include "backup_dir.h"
#include "dir_levels.h"
#include "exceptions.h"
#include "walk.h"

// Walks the directory's entries for removal; 0, or the first failure, which
// stops the subtree at once.
static int remove_contents(walk_node *node)
{
    listing names{nullptr, 0, nullptr};
    // A directory that cannot be opened or listed yields no names; the
    // removal of the directory itself then reports the failure.
    int fd = open_level(SIDE_TARGET, node, status_record(SIDE_TARGET, node));
    if (fd < 0)
        return 0;
    int r = 0;
    if (list_directory(fd, walker.target_path, &names) >= 0) {
        for (int i = 0; i < names.count; i++) {
            walk_node child;
            if (descend(&child, node, names.names[i]) != 0)
                continue;
            if (!node->exception_below) {
                // Nothing inside an announced subtree is shown.
                walker.print_actions = 0;
                child.saved_print = 0;
            }
            r = sync_entry(&child, 1, 0);
            ascend(node);
            if (r != 0)
                break;
        }
    }
    free_listing(&names);
    close_level(SIDE_TARGET, node);
    return r;
}

int remove_target(walk_node *node, int deleting, int target_kind)
{
    if (target_kind == KIND_ABSENT)
        return REMOVE_FREE;
    if (target_kind != KIND_DIR)
        return act_unlink(node, target_kind) != 0 ? (int)RC_UNLINK : (int)REMOVE_FREE;

    if (node->exception->keep_listing) {
        print_action(LABEL_SKIP_CHANGES);
        return REMOVE_KEPT;
    }
    if (!node->exception_below && walker.print_actions)
        print_action(LABEL_REMOVE_SUBTREE);
    // Moved whole, with all it holds and its own attributes, unless an
    // exception below would go with it: then each entry goes by itself.
    if (!node->exception_below && moves_whole(node))
        return act_move_dir(node) != 0 ? (int)RC_RMDIR : (int)REMOVE_FREE;

    // Inspect mode walks the contents too, changing nothing, so that it
    // counts what a run removes and shows what it keeps.
    int r = remove_contents(node);
    if (r != 0)
        return r;
    if (node->exception_below) {
        print_action(deleting ? LABEL_SKIP_DELETION : LABEL_SKIP_REPLACEMENT);
        return REMOVE_KEPT;
    }
    return act_rmdir(node) != 0 ? (int)RC_RMDIR : (int)REMOVE_FREE;
}
