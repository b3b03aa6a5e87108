// sync_file.cpp - a regular source file: decides whether the target needs a
// fresh copy of the data, copies it, then sets owner, mode and times as
// needed. In verbose mode every difference found is printed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "actions.h"
#include "attributes.h"
#include "dir_levels.h"
#include "hard_links.h"
#include "link_dest.h"
#include "printable.h"
#include "stop.h"
#include "walk.h"

static void note_difference(int *differs)
{
    if (!*differs && settings.verbose)
        log_out("Files %s and %s differ:\n", printable(walker.source_path), printable(walker.target_path));
    *differs = 1;
}

// The 24-character calendar text of a time, without its newline.
static const char *calendar_text(long long seconds, char *out, size_t size)
{
    time_t t = (time_t)seconds;
    struct tm local;
    if (localtime_r(&t, &local) == nullptr || strftime(out, size, "%a %b %e %H:%M:%S %Y", &local) == 0)
        snprintf(out, size, "(time %lld)", seconds);
    return out;
}


// Compares the first count bytes of both files chunk by chunk. A target
// that cannot be read is reported and counts as different (CONTENTS_UNREAD):
// the copy then replaces it and never needs to read it.
static int compare_contents(const walk_node *node, const entry_status *src,
                            const entry_status *tgt, long long count)
{
    int in = open_file(SIDE_SOURCE, node, src);
    if (in == OPEN_CHANGED)
        return file_changed(walker.source_path);
    if (in < 0)
        return entry_failed(RC_SOURCE_IO, walker.source_path);
    int other = open_file(SIDE_TARGET, node, tgt);
    if (other == OPEN_CHANGED) {
        (void)close(in);
        return file_changed(walker.target_path);
    }
    if (other < 0) {
        report_path_error(walker.target_path);
        (void)close(in);
        return CONTENTS_UNREAD;
    }
    return compare_open_files(in, other, walker.target_path, count);
}

int compare_open_files(int in, int other, const char *other_path, long long count)
{
    int result = CONTENTS_EQUAL;
    while (count > 0) {
        if (stop_signal) {
            result = RC_INTERRUPTED;
            break;
        }
        ssize_t chunk = count < IO_CHUNK ? (ssize_t)count : (ssize_t)IO_CHUNK;
        ssize_t got = read_fully(in, walker.io_buffer, chunk);
        if (got < 0) {
            result = entry_failed(RC_SOURCE_IO, walker.source_path);
            break;
        }
        count_bytes(BYTES_SOURCE, got);
        // A file that ends early changed since its size was read: its
        // contents differ, and the copy takes it as it now stands.
        if (got < chunk) {
            result = CONTENTS_DIFFER;
            break;
        }
        got = read_fully(other, walker.compare_buffer, chunk);
        if (got >= 0)
            count_bytes(BYTES_TARGET, got);
        if (got < 0 && other_path != nullptr) {
            report_path_error(other_path);
            result = CONTENTS_UNREAD;
            break;
        }
        if (got < chunk) {
            result = CONTENTS_DIFFER;
            break;
        }
        if (memcmp(walker.io_buffer, walker.compare_buffer, chunk) != 0) {
            result = CONTENTS_DIFFER;
            break;
        }
        count -= chunk;
    }
    (void)close(in);  // both read-only: nothing to lose
    (void)close(other);
    return result;
}

// Verbose-mode differences and the decision; returns the need to copy:
// NEED_NONE, NEED_COPY, or NEED_COPY_UNREAD when the target could not be
// read to compare it (reported); or a negative code when the source could
// not be read.
enum { NEED_NONE = 1, NEED_COPY = 2, NEED_COPY_UNREAD = 3 };
static int compare_file(const walk_node *node, const entry_status *src, const entry_status *tgt,
                        int *differs)
{
    int unread = 0;
    if (src->size != tgt->size) {
        note_difference(differs);
        if (settings.verbose)
            log_out("   size %ld %ld\n", (long)src->size, (long)tgt->size);
    }
    if (time_differs(src, tgt)) {
        note_difference(differs);
        if (settings.verbose) {
            char a[64], b[64];
            log_out("   time %s   %c   %s\n", calendar_text(src->mtime, a, sizeof a),
                   src->mtime < tgt->mtime ? '<' : '>', calendar_text(tgt->mtime, b, sizeof b));
        }
    }
    if (!*differs && settings.compare_bytes != 0 && src->size > 0) {
        long long count = src->size;
        if (settings.compare_bytes > 0 && settings.compare_bytes < count)
            count = settings.compare_bytes;
        int r = compare_contents(node, src, tgt, count);
        if (r < 0)
            return r;
        if (r != CONTENTS_EQUAL) {
            note_difference(differs);
            if (settings.verbose)
                log_out("   different contents\n");
        }
        if (r == CONTENTS_UNREAD)
            unread = 1;
    }
    int need_copy = unread ? NEED_COPY_UNREAD : *differs ? NEED_COPY : NEED_NONE;
    // Kept values are no difference, and are not shown as one.
    if (mode_differs(node, src, tgt)) {
        note_difference(differs);
        if (settings.verbose)
            log_out("   access %o %o\n", (unsigned)(src->mode & settings.access_mask),
                   (unsigned)(tgt->mode & settings.access_mask));
    }
    if (!settings.no_owner && !owner_kept(node)) {
        if (src->uid != tgt->uid) {
            note_difference(differs);
            if (settings.verbose)
                log_out("   uid %d %d\n", (int)src->uid, (int)tgt->uid);
        }
        if (src->gid != tgt->gid) {
            note_difference(differs);
            if (settings.verbose)
                log_out("   gid %d %d\n", (int)src->gid, (int)tgt->gid);
        }
    }
    return need_copy;
}

// The target inode a mirrored file ended as (-H); ino 0 for one that inspect
// mode has not made.
struct mirrored_file {
    int done;  // copied or kept, whole and with its attributes
    dev_t dev;
    ino_t ino;
};

// The file as without -H; split: its target shares an inode that must not
// be kept, and gets a copy whatever else says.
// What a file needs.
struct file_plan {
    int need_copy;
    int purpose;        // why an old regular file goes
    int xattrs_change;  // -X: its attributes differ
    // An error reported on the way that a copy then mends: the target could
    // not be read to compare it, or not linked with --link-dest. The entry
    // ends with RC_TARGET_IO all the same, so that its line counts as one.
    int mended;
};

// Compares an existing target file with its source: PLAN_UP_TO_DATE,
// PLAN_ACT with the plan filled in, or the code after the report.
enum { PLAN_UP_TO_DATE = 1, PLAN_ACT = 2 };
static int plan_file(walk_node *node, const entry_status *src, const entry_status *tgt, int split,
                     file_plan *plan)
{
    int differs = 0;
    int need = compare_file(node, src, tgt, &differs);
    if (need < 0)
        return need;
    plan->mended = need == NEED_COPY_UNREAD;
    plan->need_copy = need != NEED_NONE;
    plan->xattrs_change = !plan->need_copy && xattrs_differ(node, -1);
    if (!differs && !plan->xattrs_change && !split)
        return PLAN_UP_TO_DATE;
    // Owner, mode or attributes alone differ: a file with other names gets
    // a copy.
    if (split || (!plan->need_copy && has_other_names(node))) {
        // The data stay: the old file is not kept aside.
        if (!plan->need_copy)
            plan->purpose = REMOVAL_ATTRIBUTES_ONLY;
        plan->need_copy = 1;
    }
    return PLAN_ACT;
}

// A new file's inode, for -H: without it (inspect mode, or a failed fstat)
// later names are still linked by path, never found linked.
static mirrored_file ended_as(int done, int created, int fd, const entry_status *tgt)
{
    struct stat sb;
    if (fd >= 0 && settings.hard_links && fstat(fd, &sb) == 0)
        return mirrored_file{done, sb.st_dev, sb.st_ino};
    return created ? mirrored_file{done, 0, 0} : mirrored_file{done, tgt->dev, tgt->ino};
}

static int mirror_file(walk_node *node, int target_kind, const entry_status *src,
                       const entry_status *tgt, int split, mirrored_file *result)
{
    file_plan plan{1, REMOVAL_REPLACING, 0, 0};
    if (target_kind == KIND_FILE) {
        int r = plan_file(node, src, tgt, split, &plan);
        if (r == PLAN_UP_TO_DATE)
            *result = mirrored_file{1, tgt->dev, tgt->ino};
        if (r != PLAN_ACT)
            return r == PLAN_UP_TO_DATE ? 0 : r;
    }
    int need_copy = plan.need_copy, purpose = plan.purpose, mended = plan.mended;

    // A file to create may be a link to the same file of an earlier tree.
    if (need_copy && target_kind != KIND_FILE) {
        entry_status linked;
        int r = link_from_dest(node, &target_kind, src, tgt, &linked);
        if (r == DEST_LINKED)
            *result = mirrored_file{1, settings.execute ? linked.dev : 0, settings.execute ? linked.ino : 0};
        if (r == DEST_FAILED)
            mended = 1;
        else if (r != DEST_NONE)
            return r == DEST_LINKED || r == DEST_KEPT ? 0 : r;
    }

    new_file copy{-1, ""};  // the new file, open for writing, in a normal run
    int created = 0;
    int in_place = 0;  // the old file took the data itself, and keeps its owner
    if (need_copy) {
        int r = COPY_WHOLE;
        if (target_kind == KIND_FILE && !split)
            r = update_blocks(node, src, tgt, &copy);
        if (r == COPY_WHOLE)
            r = copy_file(node, target_kind, src, &copy, purpose);
        if (r < 0)
            return r;
        if (r == COPY_KEPT)
            return 0;  // the removal printed why
        node->quiet = 1;  // the attributes of a new file are not shown
        created = 1;
        in_place = r == COPY_IN_PLACE;
    }
    // Kept access bits come from the old entry only when it was a file too.
    int made = !created ? MADE_KEPT : in_place ? MADE_REWRITTEN
             : target_kind == KIND_FILE ? MADE_REPLACED : MADE_CREATED;
    attribute_entry e{KIND_FILE, made, copy.fd, src, tgt, plan.xattrs_change, 0};
    int failed = set_attributes(node, &e);
    *result = ended_as(failed == 0, created, copy.fd, tgt);
    // Whole, with its attributes: only now does it take its name.
    if (created) {
        int r = in_place ? finish_in_place(&copy) : place_copy(node, target_kind, &copy, purpose);
        if (r != 0) {
            result->done = 0;  // gone
            return r;
        }
    }
    // A copy counts once its file is safely closed (in inspect mode: shown).
    if (created) {
        if (target_kind == KIND_FILE)
            count_event(EVENT_REPLACED_FILE);
        else
            count_event(EVENT_CREATED_FILE);
    }
    return failed != 0 ? (int)RC_ATTR : mended ? (int)RC_TARGET_IO : 0;
}

// A later name of a source inode: a hard link to its first name's target,
// in place of whatever stands here (a file going silently, as for a copy).
static int link_to_first(walk_node *node, int target_kind)
{
    // A run replaces an old file in one step, once the link is there; an
    // entry of another kind goes first.
    int over = settings.execute && target_kind == KIND_FILE;
    int r = over ? (int)REMOVE_FREE : clear_target(node, target_kind, REMOVAL_REPLACING);
    if (r != REMOVE_FREE)
        return r == REMOVE_KEPT ? 0 : r;  // kept by its exceptions, or an error
    int event = target_kind == KIND_FILE ? EVENT_REPLACED_FILE
                                         : EVENT_CREATED_FILE;
    const char *name = nullptr;
    int dir = settings.execute ? open_first_dir(node, &walker.link_target, &name) : -1;
    r = act_link(node, &walker.link_target, dir, name, event, over);
    if (dir >= 0)
        (void)close(dir);  // a directory read only
    return r != 0 ? RC_TARGET_IO : 0;
}

int sync_file(walk_node *node, int target_kind, const entry_status *src, const entry_status *tgt)
{
    mirrored_file result{0, 0, 0};
    if (!settings.hard_links)
        return mirror_file(node, target_kind, src, tgt, 0, &result);
    int decision = hard_link_decision(node, target_kind, src, tgt);
    if (decision == LINK_KEPT)
        return 0;
    if (decision == LINK_TO_FIRST)
        return link_to_first(node, target_kind);
    int rc = mirror_file(node, target_kind, src, tgt, (decision & LINK_SPLIT) != 0, &result);
    if ((decision & LINK_FIRST) && result.done)
        remember_first(src, result.dev, result.ino);
    return rc;
}
