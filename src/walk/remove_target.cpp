// remove_target.cpp - frees the current target name, because the source
// lacks it or because an entry of another kind takes its place. A directory
// goes as a subtree, walked with the source marked absent so that every
// entry below meets its exceptions and the exclude patterns on the way, in
// inspect mode too. With --backup-dir, what goes is moved into the backup
// directory instead. walker.target_path holds the entry's path on entry and
// again on return.
#include <cstdio>

#include "actions.h"
#include "backup_dir.h"
#include "dir_levels.h"
#include "exceptions.h"
#include "filter_rules.h"
#include "walk.h"

// Announces the removal of the directory, unless something in it is known
// to stay: an exception below it, or an entry an exclude pattern leaves out.
// Then moves it whole into the backup directory, when there is one and it
// is known to hold nothing that stays (*moved), or walks its entries for
// removal; 0, or the first failure, which stops the subtree at once. *kept:
// something in it was to stay. *mine: the chain of its filter files, which
// the caller frees.
static int remove_contents(walk_node *node, int *kept, int *moved, rule_chain **mine)
{
    listing names{nullptr, 0, nullptr};
    // A directory that cannot be opened or listed yields no names; the
    // removal of the directory itself then reports the failure.
    int fd = open_level(SIDE_TARGET, node, status_record(SIDE_TARGET, node));
    *kept = node->exception_below;
    *moved = 0;
    // Its entries meet the rules of its own filter files, the target's,
    // unless nothing below can stay for them. Also below a directory a scan
    // cleared: the walk tests every entry, and must find what the scan did.
    if (fd >= 0 && !settings.delete_excluded) {
        int r = enter_dir_rules(SIDE_TARGET, node, fd, mine);
        if (r != 0) {
            close_level(SIDE_TARGET, node);
            return r;
        }
    }
    // Without rules nothing below can be excluded, nor with
    // --delete-excluded, which removes what they leave out; else only a
    // scan that saw everything clears what it holds. One that could not
    // tell is announced as "none" (the walk says what stayed), but leaves
    // each directory below to its own scan.
    int unfiltered = filter_count == 0 || settings.delete_excluded;
    int clear = unfiltered || walker.clear_below != 0;
    if (!*kept && !clear && fd >= 0) {
        int scan = holds_excluded(fd, node->rules);
        *kept = scan == SCAN_FOUND;
        clear = scan == SCAN_NONE;
        if (clear)
            walker.clear_below = node->depth + 1;
    }
    if (!*kept && shows_action(node, LABEL_REMOVE_SUBTREE))
        print_action(LABEL_REMOVE_SUBTREE);
    // Moved whole, with all it holds and its own attributes; not when the
    // patterns could not be checked against all it holds.
    // A count of removals walks it, so that each entry moved counts.
    *moved = !*kept && clear && (fd >= 0 || unfiltered) && !counting_removals && moves_whole();
    if (*moved) {
        if (fd >= 0)
            close_level(SIDE_TARGET, node);
        return act_move_dir(node) != 0 ? (int)RC_RMDIR : 0;
    }
    if (fd < 0)
        return 0;
    int r = 0;
    if (list_directory(fd, walker.target_path, &names) >= 0) {
        if (counting_removals)
            walker.stats.target_entries += names.count;
        for (int i = 0; i < names.count; i++) {
            walk_node child;
            if (descend(&child, node, names.names[i]) != 0)
                continue;
            child.listed[SIDE_TARGET] = listed_type(names.names[i]);
            // Nothing inside an announced subtree is shown.
            if (!*kept)
                child.quiet = 1;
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

int remove_target(walk_node *node, int purpose, int target_kind)
{
    if (target_kind == KIND_ABSENT)
        return REMOVE_FREE;
    if (target_kind != KIND_DIR)
        return act_unlink(node, target_kind, purpose) != 0 ? (int)RC_UNLINK : (int)REMOVE_FREE;

    if (node->exception->keep_listing) {
        print_action(LABEL_SKIP_CHANGES);
        return REMOVE_KEPT;
    }
    // Inspect mode walks the contents too, changing nothing, so that it
    // counts what a run removes and shows what it keeps.
    long excluded_before = walker.stats.excluded;
    // A directory that goes whole is one deletion, whatever it held; one
    // that stays leaves the deletions of what went from it. A removal
    // never leaves its thread, so the count is this thread's alone.
    long deleted_before = walker.stats.deleted;
    int kept, moved;
    const rule_chain *outer = node->rules;
    rule_chain *mine = nullptr;
    int r = remove_contents(node, &kept, &moved, &mine);
    node->rules = outer;
    free_chain(mine);
    if (walker.clear_below == node->depth + 1)
        walker.clear_below = 0;
    if (r != 0)
        return r;
    if (moved)
        return REMOVE_FREE;
    // What a pattern excluded stays, and so does every directory above it,
    // also when it appeared after the scan.
    if (kept || walker.stats.excluded != excluded_before) {
        print_action(purpose == REMOVAL_DELETING ? LABEL_SKIP_DELETION : LABEL_SKIP_REPLACEMENT);
        return REMOVE_KEPT;
    }
    if (act_rmdir(node) != 0)
        return RC_RMDIR;
    walker.stats.deleted = deleted_before;
    return REMOVE_FREE;
}
