// copy_file.cpp - puts a fresh copy of the current source file at the
// current target path. Whatever stands there is removed first, but only
// once the first block of the source is in memory, so a source that cannot
// be read never costs the target its old entry. A partial copy never stays.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "actions.h"
#include "dir_levels.h"
#include "walk.h"

// Clears the target name; a file replaced by a file shows as one line, so
// its removal is not printed.
static int clear_target(walk_node *node, int target_kind)
{
    int saved = print_actions;
    if (target_kind == KIND_FILE)
        print_actions = 0;
    int r = remove_target(node, 0, target_kind);
    print_actions = saved;
    return r;
}

static int copy_failed(walk_node *node, const char *path, int rc, int in, int out, int old_gone)
{
    report_path_error(path);
    if (in >= 0)
        close(in);
    if (out >= 0) {
        close(out);
        int dir = parent_fd(SIDE_TARGET, node);
        if (dir != -1)
            unlinkat(dir, entry_name(SIDE_TARGET, node), 0);  // not shown, not counted
    } else if (!old_gone) {
        no_actions();
    }
    return rc;
}

int copy_file(walk_node *node, int target_kind, int *new_fd)
{
    *new_fd = -1;
    acted = 1;
    int label;
    if (target_kind == KIND_FILE) {
        run_stats.replaced_files++;
        label = LABEL_REPLACE_FILE;
    } else {
        run_stats.created_files++;
        label = LABEL_CREATE_FILE;
    }

    if (!settings.execute) {
        if (!print_actions)
            return COPY_DONE;
        int r = clear_target(node, target_kind);
        print_actions = 1;
        if (r <= 0)
            return r;
        print_action(label);
        return COPY_DONE;
    }

    int dir = parent_fd(SIDE_SOURCE, node);
    // O_NOFOLLOW: a file swapped for a link is never read through, and
    // O_NONBLOCK: one swapped for a pipe does not hang the walk.
    int in = dir == -1 ? -1
                       : openat(dir, entry_name(SIDE_SOURCE, node),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0)
        return copy_failed(node, source_path, RC_SOURCE_IO, -1, -1, 0);
    int out = -1;
    for (;;) {
        ssize_t got = read(in, io_buffer, IO_CHUNK);
        if (got < 0)
            return copy_failed(node, source_path, RC_SOURCE_IO, in, out, out >= 0);
        add_bytes(&run_stats.source_kib, &run_stats.source_rest, got);
        if (out < 0) {
            int r = clear_target(node, target_kind);
            if (r <= 0) {
                close(in);
                return r;
            }
            if (print_actions)
                print_action(label);
            int tdir = parent_fd(SIDE_TARGET, node);
            out = tdir == -1 ? -1
                             : openat(tdir, entry_name(SIDE_TARGET, node),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (out < 0)
                return copy_failed(node, target_path, RC_TARGET_IO, in, -1, 1);
        }
        if (got == 0)
            break;
        // A short write is retried for the rest, which either completes or
        // fails with the reason (a full disk, the file size limit).
        for (ssize_t done = 0; done < got;) {
            ssize_t put = write(out, io_buffer + done, got - done);
            if (put <= 0) {
                if (put == 0)
                    errno = ENOSPC;
                return copy_failed(node, target_path, RC_TARGET_IO, in, out, 1);
            }
            add_bytes(&run_stats.written_kib, &run_stats.written_rest, put);
            done += put;
        }
    }
    close(in);
    *new_fd = out;
    return COPY_DONE;
}
