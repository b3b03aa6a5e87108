// block_update.cpp - a big changed file written by its blocks. Where a
// regular file of at least 1 MiB with a single name is replaced by a
// regular file, only the blocks that differ from the source are written:
// into a clone of the old file (where the file system shares blocks: XFS,
// btrfs), which then takes its name as any new file does, so the update
// stays atomic; or, with --inplace, into the old file itself, on any file
// system. Both files are read a chunk at a time, side by side; where the
// source has a hole, so has the result. Until a clone takes its name, the
// old file is as it was.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "actions.h"
#include "backup_dir.h"
#include "dir_levels.h"
#include "printable.h"
#include "status_line.h"
#include "stop.h"
#include "walk.h"

enum {
    BLOCKS_MIN = 1 << 20,     // the old file's size from which its blocks are kept
    BLOCK_CHUNK = 256 << 10,  // read from each file at once
    COMPARED_BLOCK = 4096,        // compared, and written where it differs
};

// One update: its files and how far it went.
struct block_pass {
    int in;          // the source, read
    int old;         // the old file, read
    int out;         // written: the clone, or with --inplace the old file
    int in_place;
    int sparse;      // the source has holes, found with SEEK_DATA and SEEK_HOLE
    off_t pos;       // the source is dealt with up to here
    off_t data_end;  // sparse: where the source's data from pos end
    off_t old_size;  // the size of the written file before the update
    int begun;       // the entry's line is shown
    const walk_node *node;  // the entry updated
};

// Shows the entry's line once, as a copy's: before anything is written.
static void show_update(block_pass *bp)
{
    if (bp->begun)
        return;
    acted = 1;
    if (shows_action(bp->node, LABEL_REPLACE_FILE))
        print_action(LABEL_REPLACE_FILE);
    bp->begun = 1;
}

// The old file opened for writing through the descriptor of the file that
// was checked, never by its name, which another entry may have taken: -1
// where it cannot be (no permission, a running program, no /proc).
static int reopen_for_writing(int old)
{
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", old);
    return open(proc, O_WRONLY | O_NOCTTY | O_CLOEXEC);
}

// The new file made a clone of the old one: its descriptor, or -1, with
// nothing left behind, where the file system cannot clone.
static int clone_old(const walk_node *node, int old, new_file *nf)
{
    if (create_new_file(node, nf) != 0)
        return -1;
    if (ioctl(nf->fd, FICLONE, old) != 0) {
        drop_new_file(node, nf);
        return -1;
    }
    return nf->fd;
}

// Ends an update that failed or was stopped. A clone goes as a failed copy
// does; the old file changed in place stays as far as it got.
static int pass_failed(walk_node *node, block_pass *bp, new_file *nf, const char *path, int rc)
{
    if (!bp->in_place) {
        rc = copy_failed(node, path, rc, bp->in, nf, bp->begun);
        (void)close(bp->old);  // read-only: nothing to lose
        return rc;
    }
    if (rc != RC_INTERRUPTED)
        report_path_error(path);
    if (bp->in >= 0)
        (void)close(bp->in);
    (void)close(bp->old);
    drop_new_file(node, nf);  // only closes it: it has its name
    if (rc == RC_INTERRUPTED && bp->begun)
        log_err("%s: in-place update stopped, the file partly updated\n", printable(walker.target_path));
    else if (!bp->begun && rc != RC_INTERRUPTED)
        no_actions();
    return rc;
}

// Where the source's next data lie: from *data to *end, both at the end of
// the file when only a hole is left. A file without holes is all data.
static void find_data(block_pass *bp, off_t *data, off_t *end)
{
    *data = bp->pos;
    *end = bp->pos + BLOCK_CHUNK;
    if (!bp->sparse)
        return;
    if (bp->pos < bp->data_end) {
        *end = bp->data_end;
        return;
    }
    off_t at = lseek(bp->in, bp->pos, SEEK_DATA);
    off_t hole = -1;
    if (at < 0 && errno == ENXIO) {
        at = hole = lseek(bp->in, 0, SEEK_END);
        if (at >= 0 && at < bp->pos)
            at = hole = bp->pos;  // it shrank
    } else if (at >= 0) {
        hole = lseek(bp->in, at, SEEK_HOLE);
    }
    if (hole < 0) {
        bp->sparse = 0;  // no hole information after all: all data from here
        return;
    }
    *data = at;
    *end = bp->data_end = hole;
}

// Makes [from, to) of the written file read as zeros, as the source's hole.
// Only the old file's data there need it: past its end, and in its own
// holes, the file has none. 0; 1 where the file system makes no holes (the
// source's zeros are then compared as data); -1 with errno.
static int clear_hole(const block_pass *bp, off_t from, off_t to)
{
    if (to > bp->old_size)
        to = bp->old_size;
    if (from >= to)
        return 0;
    off_t data = lseek(bp->old, from, SEEK_DATA);
    if (data < 0 && errno == ENXIO)
        return 0;
    if (data < 0)
        data = from;  // no answer: all of it may hold data
    if (data >= to)
        return 0;
    if (fallocate(bp->out, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, data, to - data) == 0)
        return 0;
    return errno == EOPNOTSUPP ? 1 : -1;
}

// The end of the block that starts at i in a chunk of n bytes.
static ssize_t block_end(ssize_t i, ssize_t n)
{
    return n - i < COMPARED_BLOCK ? n : i + COMPARED_BLOCK;
}

// Whether the block at i of the source's chunk is the old file's: the old
// one had bytes [0, had) of it.
static int block_same(const char *ours, const char *theirs, ssize_t i, ssize_t n, ssize_t had)
{
    ssize_t end = block_end(i, n);
    return end <= had && memcmp(ours + i, theirs + i, end - i) == 0;
}

// Writes the blocks of the source's chunk ours[0, n), from offset at, that
// differ from the old file's, each run of them in one write: 0, or -1 with
// errno.
static int write_changes(const walk_node *node, const block_pass *bp, ssize_t n, ssize_t had, off_t at)
{
    const char *ours = walker.block_buffers, *theirs = ours + BLOCK_CHUNK;
    ssize_t i = 0;
    while (i < n) {
        while (i < n && block_same(ours, theirs, i, n, had))
            i = block_end(i, n);
        ssize_t start = i;
        while (i < n && !block_same(ours, theirs, i, n, had))
            i = block_end(i, n);
        if (start == i)
            continue;
        if (write_fully(bp->out, ours + start, i - start, at + start) != 0)
            return -1;
        if (copy_fault_point)
            at_fault_point(copy_fault_point, node);
    }
    return 0;
}

// Goes through the source to its end, a chunk of each file at a time: 0, or
// the code, with the path that failed in *failed.
static int pass_blocks(const walk_node *node, block_pass *bp, const char **failed)
{
    *failed = walker.source_path;
    for (;;) {
        if (stop_signal)
            return RC_INTERRUPTED;
        // A big file keeps the line of a walk on one thread going.
        if (status_walker_draws)
            status_tick(walker.target_path);
        off_t data, end;
        find_data(bp, &data, &end);
        ssize_t want = end - data < BLOCK_CHUNK ? (ssize_t)(end - data) : (ssize_t)BLOCK_CHUNK;
        ssize_t got = read_fully(bp->in, walker.block_buffers, want, data);
        if (got < 0)
            return RC_SOURCE_IO;
        show_update(bp);
        int cleared = clear_hole(bp, bp->pos, data);
        if (cleared < 0) {
            *failed = walker.target_path;
            return RC_TARGET_IO;
        }
        if (cleared > 0) {
            bp->sparse = 0;  // read again from the hole on, its zeros as data
            continue;
        }
        // The source's bytes are counted once, holes included.
        count_bytes(BYTES_SOURCE, data - bp->pos + got);
        bp->pos = data;
        if (got == 0)
            return 0;
        ssize_t had = data < bp->old_size ? read_fully(bp->old, walker.block_buffers + BLOCK_CHUNK, got, data) : 0;
        *failed = walker.target_path;
        if (had < 0)
            return RC_TARGET_IO;
        count_bytes(BYTES_TARGET, had);
        if (write_changes(node, bp, got, had, data) != 0)
            return RC_TARGET_IO;
        *failed = walker.source_path;
        bp->pos += got;
    }
}

int update_blocks(walk_node *node, const entry_status *src, const entry_status *tgt, new_file *nf)
{
    nf->fd = -1;
    nf->temp[0] = '\0';
    // Another name of the old file would see the change too.
    if (tgt->size < BLOCKS_MIN || has_other_names(node))
        return COPY_WHOLE;
    // The old version kept aside must stay as it was.
    block_pass bp{-1, -1, -1, settings.in_place && !backing_up(REMOVAL_REPLACING), 0, 0, 0, 0, 0, node};
    if (!settings.execute) {
        if (!bp.in_place)
            return COPY_WHOLE;  // shown as the copy a run makes
        show_update(&bp);
        return COPY_IN_PLACE;
    }
    if (walker.block_buffers == nullptr)
        walker.block_buffers = (char *)malloc(2 * BLOCK_CHUNK);
    struct stat sb;
    if (walker.block_buffers == nullptr || (bp.old = open_file(SIDE_TARGET, node, tgt, &sb)) < 0)
        return COPY_WHOLE;  // the copy, which needs neither, replaces it
    bp.old_size = sb.st_size;
    bp.out = bp.in_place ? reopen_for_writing(bp.old) : clone_old(node, bp.old, nf);
    if (bp.out < 0) {
        (void)close(bp.old);
        return COPY_WHOLE;
    }
    if (bp.in_place)
        nf->fd = bp.out;  // for its attributes, as a new file's
    bp.in = open_file(SIDE_SOURCE, node, src, &sb);
    if (bp.in == OPEN_CHANGED) {
        (void)close(bp.old);
        drop_new_file(node, nf);
        return file_changed(walker.source_path);
    }
    if (bp.in < 0)
        return pass_failed(node, &bp, nf, walker.source_path, RC_SOURCE_IO);
    bp.sparse = (long long)sb.st_blocks * 512 < (long long)sb.st_size;
    const char *failed;
    int rc = pass_blocks(node, &bp, &failed);
    // The length last: a shorter source cuts the old end off, a hole at its
    // end leaves nothing to write.
    if (rc == 0 && ftruncate(bp.out, bp.pos) != 0) {
        rc = RC_TARGET_IO;
        failed = walker.target_path;
    }
    if (rc != 0)
        return pass_failed(node, &bp, nf, failed, rc);
    (void)close(bp.in);  // both read-only: nothing to lose
    (void)close(bp.old);
    return bp.in_place ? (int)COPY_IN_PLACE : (int)COPY_DONE;
}

int finish_in_place(new_file *nf)
{
    int fd = nf->fd;
    nf->fd = -1;
    if (fd >= 0 && close(fd) != 0) {
        report_path_error(walker.target_path);
        return RC_TARGET_IO;
    }
    return 0;
}
