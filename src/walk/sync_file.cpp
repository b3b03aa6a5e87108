// sync_file.cpp - a regular source file: decides whether the target needs a
// fresh copy of the data, copies it, then sets owner, mode and times as
// needed. In verbose mode every difference found is printed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "actions.h"
#include "dir_levels.h"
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

enum { CONTENTS_EQUAL = 0, CONTENTS_DIFFER = 1 };

// Reads up to n bytes, going on after a short read and an interrupted one:
// the bytes read, fewer only at the end of the file, or -1 with errno.
static ssize_t read_fully(int fd, char *buffer, ssize_t n)
{
    ssize_t done = 0;
    while (done < n) {
        ssize_t got = read(fd, buffer + done, n - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

// Compares the first count bytes of both files chunk by chunk. A target
// that cannot be read counts as different: the copy then replaces it and
// never needs to read it.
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
        return CONTENTS_DIFFER;
    }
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
        add_bytes(&walker.stats.source_kib, &walker.stats.source_rest, got);
        // A file that ends early changed since its size was read: its
        // contents differ, and the copy takes it as it now stands.
        if (got < chunk) {
            result = CONTENTS_DIFFER;
            break;
        }
        got = read_fully(other, walker.compare_buffer, chunk);
        if (got < 0)
            report_path_error(walker.target_path);
        else
            add_bytes(&walker.stats.target_kib, &walker.stats.target_rest, got);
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

// Verbose-mode differences and the decision; returns the need to copy (0/1),
// or a negative code when the source could not be read.
static int compare_file(const walk_node *node, const entry_status *src, const entry_status *tgt,
                        int *differs)
{
    if (src->size != tgt->size) {
        note_difference(differs);
        if (settings.verbose)
            log_out("   size %ld %ld\n", (long)src->size, (long)tgt->size);
    }
    if (!settings.no_time && src->mtime != tgt->mtime) {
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
        if (r == CONTENTS_DIFFER) {
            note_difference(differs);
            if (settings.verbose)
                log_out("   different contents\n");
        }
    }
    int need_copy = *differs;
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

int sync_file(walk_node *node, int target_kind, const entry_status *src, const entry_status *tgt)
{
    int need_copy = 1;
    if (target_kind == KIND_FILE) {
        int differs = 0;
        need_copy = compare_file(node, src, tgt, &differs);
        if (need_copy < 0)
            return need_copy;
        if (!differs)
            return 0;  // up to date
        // Owner or mode alone differ: a file with other names gets a copy.
        if (!need_copy && has_other_names(node))
            need_copy = 1;
    }

    int fd = -1;  // the new file, open for writing, in a normal run
    int created = 0;
    if (need_copy) {
        int r = copy_file(node, target_kind, src, &fd);
        if (r < 0)
            return r;
        if (r == COPY_KEPT)
            return 0;  // the removal printed why
        walker.print_actions = 0;  // the attributes of a new file are not shown
        created = 1;
    }
    // Kept access bits come from the old entry only when it was a file too.
    const entry_status *mode_from = created && target_kind != KIND_FILE ? src : tgt;

    // Owner before mode: setting the owner clears the set-id bits, which the
    // mode then sets again.
    int failed = 0;
    int set_owner = !settings.no_owner &&
                    (created ? !owner_as_made(node, src, tgt) : owner_differs(node, src, tgt));
    if (set_owner && act_chown(node, fd, src, tgt) != 0)
        failed = -1;
    if (created || mode_differs(node, src, tgt) ||
        (set_owner && mode_has_set_id(node, src, mode_from)))
        failed |= act_chmod(node, fd, src, mode_from);
    if (created && !settings.no_time)
        failed |= act_utime(node, fd, src);
    if (fd >= 0 && close_copy(node, fd) != 0)
        return RC_TARGET_IO;
    // A copy counts once its file is safely closed (in inspect mode: shown).
    if (created) {
        if (target_kind == KIND_FILE)
            walker.stats.replaced_files++;
        else
            walker.stats.created_files++;
    }
    return failed != 0 ? RC_ATTR : 0;
}
