// sync_dir.cpp - a source directory: lists both sides, merges the sorted
// listings and walks every name, then sets the directory's own mode, owner
// and times. On entry and on return the path buffers hold the directory.
// With -x, a source directory on another file system than the source
// root's is mirrored with its contents left out: as an empty directory.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "actions.h"
#include "attributes.h"
#include "dir_levels.h"
#include "exceptions.h"
#include "filter_rules.h"
#include "pair_roots.h"
#include "printable.h"
#include "removal_count.h"
#include "shards.h"
#include "stop.h"
#include "tasks.h"
#include "walk.h"

// A directory that was read as one and can no longer be opened as that same
// directory was swapped during the walk: a status failure of the entry.
int level_open_failed(const char *path)
{
    int saved = errno;
    if (saved == ESTALE || saved == ELOOP || saved == ENOTDIR) {
        log_err("%s: Directory changed during the walk\n", printable(path));
        return RC_STAT;
    }
    report_path_error(path);
    return RC_LIST;
}

int next_merged(const listing *sl, const listing *tl, int *si, int *ti, const char **name)
{
    int cmp;
    if (*si >= sl->count)
        cmp = 1;
    else if (*ti >= tl->count)
        cmp = -1;
    else
        cmp = strcmp(sl->names[*si], tl->names[*ti]);
    if (cmp < 0) {
        *name = sl->names[(*si)++];
    } else if (cmp > 0) {
        *name = tl->names[(*ti)++];
    } else {
        *name = sl->names[(*si)++];
        (*ti)++;
    }
    return cmp;
}

// Counting removals: whether the name, listed on both sides as source and
// target, is of one kind there that is no directory, so that nothing of it
// can go (the walk would compare or update it); not a file named core,
// which may be a dump that the mirror leaves out.
static int nothing_to_count(const char *source, const char *target)
{
    unsigned char type = listed_type(source);
    return type != DT_UNKNOWN && type != DT_DIR && type == listed_type(target) &&
           strcmp(source, "core") != 0;
}

// Counting removals: passes the names from (si, ti) on that are listed on
// both sides with nothing to count, so that what is handed on to another
// thread starts at a name with work in it; the count of names left.
static long pass_uncounted(const listing *sl, const listing *tl, int *si, int *ti, long count)
{
    while (count != 0 && *si < sl->count && *ti < tl->count &&
           strcmp(sl->names[*si], tl->names[*ti]) == 0 &&
           nothing_to_count(sl->names[*si], tl->names[*ti])) {
        (*si)++;
        (*ti)++;
        if (count > 0)
            count--;
    }
    return count;
}

// Whether the merge from (si, ti) holds two names or more.
static int two_names_left(const listing *sl, const listing *tl, int si, int ti)
{
    int s = sl->count - si, t = tl->count - ti;
    if (s + t >= 3)
        return 1;
    if (s + t < 2)
        return 0;
    // Two left: one on each side with the same name is one.
    return s != 1 || strcmp(sl->names[si], tl->names[ti]) != 0;
}

// An entry's error, the merge's last so far: later in walk order than the
// copies handed on before it.
static int merge_error(int rc, walk_task *copies_before)
{
    if (walker.copies != copies_before)
        error_after_copies(copies_before);
    return rc;
}

int merge_names(const merge_range *range)
{
    walk_node *node = range->dir;
    const listing *sl = range->sl, *tl = range->tl;
    int si = range->si, ti = range->ti;
    long count = range->count;
    int last_error = 0, may_hand_on = 1;
    walk_task *copies_before = walker.copies;  // this merge joins those after
    for (;;) {
        if (counting_removals)
            count = pass_uncounted(sl, tl, &si, &ti, count);
        if (!(si < sl->count || ti < tl->count) || count == 0)
            break;
        // Idle workers take the rest, in runs that keep the walk's order;
        // a last name is walked here, so that handing on ends. Names that
        // could not be handed on, for want of memory, are walked here too.
        if (may_hand_on && count != 1 && workers_hungry(node) && two_names_left(sl, tl, si, ti)) {
            merge_range rest{node, sl, tl, range->created, si, ti, count};
            int r = spawn_rest(&rest);
            if (r != 0)
                last_error = merge_error(r, copies_before);
            si = rest.si;
            ti = rest.ti;
            count = rest.count;
            may_hand_on = 0;
            continue;
        }
        if (count > 0)
            count--;
        if (!counting_removals)
            read_ahead(node, sl, tl, si, ti, range->created);
        const char *name;
        int cmp = next_merged(sl, tl, &si, &ti, &name);
        if (cmp != 0 && node->exception->keep_listing) {
            if (!shard_above(node))  // --shard=K/N: the top run's line
                log_out("%s %s/%s\n", action_labels[LABEL_SKIP_CHECK],
                        shown_dir(walker.target_path), printable(name));
            continue;
        }
        walk_node child;
        if (descend(&child, node, name) != 0) {
            // Reported. The mirror lacks the name, so the directory could
            // not be walked completely.
            last_error = merge_error(RC_LIST, copies_before);
            continue;
        }
        child.listed[SIDE_SOURCE] = cmp <= 0 ? listed_type(sl->names[si - 1]) : (unsigned char)DT_UNKNOWN;
        child.listed[SIDE_TARGET] = cmp >= 0 ? listed_type(tl->names[ti - 1]) : (unsigned char)DT_UNKNOWN;
        int r = sync_entry(&child, cmp > 0, cmp < 0 || range->created);
        if (r != 0)
            last_error = merge_error(r, copies_before);
        ascend(node);
        if (r == RC_INTERRUPTED)
            break;
    }
    return join_copies(copies_before, last_error);
}

// A directory's two sides, open and listed for its merge.
struct dir_sides {
    listing sl, tl;
    int borrowed;  // the listings are the count of removals' (not freed here)
    int tfd;      // the target's level; -1 in inspect mode for a new one
    int created;  // the target directory is new
    int marked;   // --shard=K/N: made new by the top run
};

// Opens and lists the source directory (listed: its listing is in sl
// already): 0, or the rc after the report.
static int open_source_side(walk_node *node, const entry_status *src, listing *sl, int listed)
{
    int sfd = open_level(SIDE_SOURCE, node, src);
    if (sfd < 0) {
        int rc = level_open_failed(walker.source_path);
        no_actions();
        return rc;
    }
    if (listed)
        return 0;
    *sl = listing{nullptr, 0, nullptr};
    int left_out =
        settings.one_file_system && node->depth > 0 && src->dev != pair_roots.source_dev;
    if (!left_out && list_directory(sfd, walker.source_path, sl) < 0) {
        int rc = entry_failed(RC_LIST, walker.source_path);
        close_level(SIDE_SOURCE, node);
        return rc;
    }
    return 0;
}

// --shard=K/N: a target directory with nothing in it to read, which the
// top run makes (in inspect mode, shows as made).
static int absent_target(walk_node *node, dir_sides *d)
{
    d->created = 1;
    node->quiet = 1;
    mark_level_absent(SIDE_TARGET, node);
    return 0;
}

// Opens and lists the target directory, or makes it where none is, after
// removing what stands in its way. 0, or the rc after the report, with no
// target level left open.
static int open_target_side(walk_node *node, int target_kind, const entry_status *tgt,
                            dir_sides *d, int listed)
{
    if (!listed)
        d->tl = listing{nullptr, 0, nullptr};
    d->tfd = -1;
    d->created = 0;
    d->marked = 0;
    switch (shard_target(node, target_kind, tgt)) {
    case SHARD_TARGET_MISSING: return RC_STAT;
    case SHARD_TARGET_ABSENT: return absent_target(node, d);
    case SHARD_TARGET_MARKED:
        // As inside a directory this run had made.
        d->marked = 1;
        node->quiet = 1;
        break;
    }
    // A file, link or pipe in the way goes directly; exceptions play no part.
    if (target_kind != KIND_DIR && target_kind != KIND_ABSENT) {
        if (act_unlink(node, target_kind, REMOVAL_MAKING_WAY) != 0)
            return RC_UNLINK;
        target_kind = KIND_ABSENT;
    }
    if (target_kind == KIND_DIR) {
        d->tfd = open_level(SIDE_TARGET, node, tgt);
        if (d->tfd < 0) {
            int rc = level_open_failed(walker.target_path);
            if (rc == RC_STAT)
                no_actions();
            return rc;
        }
        if (!listed && list_directory(d->tfd, walker.target_path, &d->tl) < 0) {
            report_path_error(walker.target_path);
            close_level(SIDE_TARGET, node);
            return RC_LIST;
        }
        return 0;
    }
    if (act_mkdir(node) != 0)
        return RC_MKDIR;
    d->created = 1;
    // Nothing inside a new directory is shown, nor its own attributes.
    node->quiet = 1;
    if (!settings.execute) {
        mark_level_absent(SIDE_TARGET, node);
        return 0;
    }
    d->tfd = open_level(SIDE_TARGET, node, nullptr);
    if (d->tfd < 0) {
        level_open_failed(walker.target_path);
        return RC_MKDIR;
    }
    return 0;
}

// Reads the target directory's status again, through its level; in
// inspect mode without one, by its name: the old entry. 0, or -1 with errno.
static int reread_target(const walk_node *node, int tfd, entry_status *tgt)
{
    if (tfd < 0)
        return read_status(SIDE_TARGET, node, tgt);
    struct stat sb;
    if (fstat(tfd, &sb) != 0)
        return -1;
    fill_status(tgt, &sb);
    return 0;
}

// After the merge, which changed the target directory: reads it again and
// gives it the source's mode, owner and times. before is what stood there
// first. 0, RC_ATTR, or the rc after the report.
static int set_dir_attributes(walk_node *node, const dir_sides *d, const entry_status *src,
                              entry_status *tgt, const entry_status *before, int target_absent)
{
    if (shard_above(node))
        return 0;  // the top run's
    int tfd = d->tfd;
    // The walk below may have closed and re-opened the level.
    if (tfd >= 0 && (tfd = level_fd(SIDE_TARGET, node)) < 0) {
        int rc = level_open_failed(walker.target_path);
        no_actions();
        return rc;
    }
    if (!target_absent && reread_target(node, tfd, tgt) != 0)
        return entry_failed(RC_STAT, walker.target_path);

    int created = d->created;
    int moved = 0;
    if (!settings.execute && !created && !d->marked) {
        // What a run's re-read would find: a time moved by the names the
        // merge added or removed, write and search permission given to the
        // owner so that it could.
        moved = dir_changed(node);
        if (dir_opened(node))
            tgt->mode |= S_IWUSR | S_IXUSR;
    }
    // A created directory's kept owner comes from what stood there before;
    // its attributes are always compared.
    attribute_entry e{KIND_DIR, created ? MADE_CREATED : d->marked ? MADE_MARKED : MADE_KEPT, tfd,
                      src, created ? before : tgt, 1, moved};
    int rc = set_attributes(node, &e);
    if (d->marked && settings.no_time && rc == 0)
        rc = clear_shard_mark(tfd);
    return rc;
}

// A subdirectory of a pass's marked directory that both sides hold: its
// own attributes, from the open levels, its entries left to their own marks.
static int sync_dir_itself(walk_node *node, const entry_status *src, entry_status *tgt)
{
    dir_sides d{listing{nullptr, 0, nullptr}, listing{nullptr, 0, nullptr}, 0, -1, 0, 0};
    if (open_level(SIDE_SOURCE, node, src) < 0) {
        int rc = level_open_failed(walker.source_path);
        no_actions();
        return rc;
    }
    entry_status before = *tgt;
    d.tfd = open_level(SIDE_TARGET, node, tgt);
    int rc;
    if (d.tfd < 0) {
        rc = level_open_failed(walker.target_path);
        if (rc == RC_STAT)
            no_actions();
    } else {
        rc = set_dir_attributes(node, &d, src, tgt, &before, 0);
        close_level(SIDE_TARGET, node);
    }
    close_level(SIDE_SOURCE, node);
    return rc;
}

// Whether the node's entry is a directory on both sides, its status read
// into st on each: 0, or -1 when a side lacks it or holds something else.
static int dir_on_both_sides(const walk_node *node)
{
    entry_status st;
    for (int side : {SIDE_SOURCE, SIDE_TARGET})
        if (read_status(side, node, &st) != 0 || kind_of(&st) != KIND_DIR)
            return -1;
    return 0;
}

// A directory on the way of a pass: both levels opened, then the next name
// toward the marked directory is entered, and nothing else; where that name
// is no directory on both sides, the way ends here and this directory is
// to be synced instead. A marked directory below an excluded entry, or left
// out by -x, is not reached.
static int pass_toward(walk_node *node, const entry_status *src, const entry_status *tgt)
{
    int left_out =
        settings.one_file_system && node->depth > 0 && src->dev != pair_roots.source_dev;
    if (left_out)
        return 0;
    if (open_level(SIDE_SOURCE, node, src) < 0) {
        int rc = level_open_failed(walker.source_path);
        no_actions();
        return rc;
    }
    // The filter files on the way hold for the marked directory, as in a run.
    const rule_chain *outer = node->rules;
    rule_chain *mine;
    int rc = enter_dir_rules(SIDE_SOURCE, node, level_fd(SIDE_SOURCE, node), &mine);
    if (rc != 0) {
        close_level(SIDE_SOURCE, node);
        return rc;
    }
    if (open_level(SIDE_TARGET, node, tgt) < 0) {
        rc = level_open_failed(walker.target_path);
        if (rc == RC_STAT)
            no_actions();
        close_level(SIDE_SOURCE, node);
        node->rules = outer;
        free_chain(mine);
        return rc;
    }
    const char *slash = strchr(node->toward, '/');
    int name_len = slash ? (int)(slash - node->toward) : (int)strlen(node->toward);
    char name[PATH_BUFFER];
    snprintf(name, sizeof name, "%.*s", name_len, node->toward);
    walk_node child;
    if (descend(&child, node, name) != 0) {
        rc = RC_LIST;
    } else {
        if (child.exception->excluded) {
            // Not looked at, as in a run; the run's "Skipping" line belongs
            // to the directory that holds it.
        } else if (dir_on_both_sides(&child) != 0) {
            *node->fell_short = node->depth;
        } else {
            child.toward = slash ? slash + 1 : "";
            child.fell_short = node->fell_short;
            rc = sync_entry(&child, 0, 0);
        }
        ascend(node);
    }
    close_level(SIDE_TARGET, node);
    close_level(SIDE_SOURCE, node);
    node->rules = outer;
    free_chain(mine);
    return rc;
}

// Lets go of the directory's listings, freeing those listed here.
static void drop_listings(dir_sides *d)
{
    if (!d->borrowed) {
        free_listing(&d->sl);
        free_listing(&d->tl);
    }
    d->sl = d->tl = listing{nullptr, 0, nullptr};
}

int sync_dir(walk_node *node, int target_kind, const entry_status *src, entry_status *tgt,
             int target_absent)
{
    if (node->toward != nullptr && node->toward[0] != '\0')
        return pass_toward(node, src, tgt);
    if (node->itself_only && target_kind == KIND_DIR)
        return sync_dir_itself(node, src, tgt);
    if (shards.role == SHARD_TOP && node->depth == shards.depth)
        return make_shard_dir(node, target_kind, src);
    dir_sides d;
    d.sl = d.tl = listing{nullptr, 0, nullptr};
    // The listings the count of removals took, where they still hold.
    int listed = !counting_removals && target_kind == KIND_DIR &&
                 take_counted_listings(src, tgt, &d.sl, &d.tl);
    d.borrowed = listed;
    int rc = open_source_side(node, src, &d.sl, listed);
    if (rc != 0) {
        drop_listings(&d);
        return rc;
    }
    // Its filter files, before anything changes: a directory whose rules
    // cannot all be read is not entered.
    const rule_chain *outer = node->rules;
    rule_chain *mine;
    rc = enter_dir_rules(SIDE_SOURCE, node, level_fd(SIDE_SOURCE, node), &mine);
    if (rc != 0) {
        drop_listings(&d);
        close_level(SIDE_SOURCE, node);
        return rc;
    }
    // What stood there: an owner kept by an exception comes from it.
    entry_status before = *tgt;
    rc = open_target_side(node, target_kind, tgt, &d, listed);
    if (rc == 0) {
        merge_range all{node, &d.sl, &d.tl, d.created, 0, 0, -1};
        int last_error = merge_names(&all);
        if (counting_removals && !d.created) {
            walker.stats.target_entries += d.tl.count;
            keep_counted_listings(src, &before, &d.sl, &d.tl);
        }
        drop_listings(&d);
        // After a stop nothing further is changed; a count of removals
        // has none to find in the directory's own attributes.
        rc = stop_signal         ? (int)RC_INTERRUPTED
             : counting_removals ? 0
                                 : set_dir_attributes(node, &d, src, tgt, &before, target_absent);
        if (last_error != 0 && (rc == 0 || rc == RC_ATTR))
            rc = last_error;
        close_level(SIDE_TARGET, node);
    }
    drop_listings(&d);
    close_level(SIDE_SOURCE, node);
    // Everything below is done, on every thread.
    node->rules = outer;
    free_chain(mine);
    return rc;
}
