// copy_file.cpp - puts a fresh copy of the current source file at the
// current target path. Whatever stands there is removed first, but only
// once the first block of the source is in memory, so a source that cannot
// be read never costs the target its old entry. A partial copy never stays:
// a failed write, a failed close or a stop removes it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "actions.h"
#include "backup_dir.h"
#include "dir_levels.h"
#include "exceptions.h"
#include "printable.h"
#include "status_line.h"
#include "stop.h"
#include "walk.h"

#ifdef TOLVERN_FAULT_POINTS
void (*copy_fault_point)(const walk_node *node);
#endif

int clear_target(walk_node *node, int target_kind, int purpose)
{
    int was_quiet = node->quiet;
    if (target_kind == KIND_FILE)
        node->quiet = 1;  // the copy's line stands for the removal too
    int r = remove_target(node, target_kind == KIND_FILE ? purpose : REMOVAL_MAKING_WAY, target_kind);
    node->quiet = was_quiet;
    return r;
}

// The new file goes, the old target stays. begun: the copy was shown as
// under way, so a stop says it is gone; else the entry is left as it was,
// which "No actions for" says.
int copy_failed(walk_node *node, const char *path, int rc, int in, new_file *nf, int begun)
{
    if (rc != RC_INTERRUPTED)
        report_path_error(path);
    if (in >= 0)
        (void)close(in);  // read-only: nothing to lose
    drop_new_file(node, nf);
    if (rc == RC_INTERRUPTED && begun)
        log_err("%s: copy abandoned and removed\n", printable(walker.target_path));
    else if (!begun && rc != RC_INTERRUPTED)
        no_actions();
    return rc;
}

int place_copy(walk_node *node, int target_kind, new_file *nf, int purpose)
{
    if (!settings.execute)
        return 0;
    int over = target_kind == KIND_FILE;
    if (over && backing_up(purpose)) {
        // The old version is kept: moved aside as its removal would be,
        // and the new file takes the free name.
        int r = clear_target(node, KIND_FILE, purpose);
        if (r != REMOVE_FREE) {
            drop_new_file(node, nf);
            return r;
        }
        over = 0;
    } else if (over) {
        // The old name goes in the rename, in its turn as an unlink's.
        settled_link_count(node);
    }
    if (place_new_file(node, nf, over) != 0) {
        report_path_error(walker.target_path);
        return RC_TARGET_IO;
    }
    if (over)
        count_event(EVENT_REMOVED_FILE);  // the old file, as a removal
    return 0;
}

// Where the source's data lies. A file with fewer blocks than its size has
// holes: its data regions are found with SEEK_DATA and SEEK_HOLE and read
// at their offsets, and the holes are skipped in the copy too, so that a
// sparse image does not fill the target. Any other file is read straight
// through. Once the first block was read into memory, the kernel copies
// the data (copy_file_range: no trip through this process, and blocks
// shared where the file system can) until it refuses; read and write then
// do the rest.
struct source_reader {
    int fd;
    int sparse;
    off_t pos;       // where the next read starts
    off_t data_end;  // sparse: where the current data region ends
    off_t size;      // the size its status gave, or -1 once the file passed it
    int in_kernel;   // copy_file_range may be tried
    int at_end;      // a block ended at the end of the file
    ssize_t held;    // the first block, left to the kernel, still in io_buffer
    off_t counted;   // how far the source's bytes were counted
};

// A block the kernel copies at most: a stop waits for no more than this.
enum { KERNEL_CHUNK = 4 << 20 };

// In a sparse file, finds the next data region once the last one is used
// up; *hole receives the length of the hole before it. 0, or -1 with errno.
static int next_region(source_reader *r, off_t *hole)
{
    *hole = 0;
    if (!r->sparse || r->pos < r->data_end)
        return 0;
    off_t data = lseek(r->fd, r->pos, SEEK_DATA);
    off_t next_hole = -1;
    if (data < 0 && errno == ENXIO) {
        // No data from here on: a hole up to the end of the file.
        data = next_hole = lseek(r->fd, 0, SEEK_END);
        if (data >= 0 && data < r->pos)
            data = next_hole = r->pos;  // it shrank
    } else if (data >= 0) {
        next_hole = lseek(r->fd, data, SEEK_HOLE);
    }
    if (next_hole < 0) {
        r->sparse = 0;  // no hole information after all: read on from here
        return 0;
    }
    if (data > r->pos)
        *hole = data - r->pos;
    r->pos = data;
    r->data_end = next_hole;
    return 0;
}

// The length to ask for next, at most chunk. Before a known end, one byte
// more than is left: a shorter answer then ends the copy without another
// call, a full one shows that the file grew.
static size_t block_length(const source_reader *r, size_t chunk)
{
    off_t left = r->sparse ? r->data_end - r->pos : r->size < 0 ? (off_t)chunk : r->size - r->pos + 1;
    return left < (off_t)chunk ? (size_t)left : chunk;
}

// Accounts for got bytes of the asked taken from the source.
static void advance(source_reader *r, size_t asked, ssize_t got)
{
    r->pos += got;
    if (r->sparse)
        return;
    if (r->size >= 0 && r->pos > r->size)
        r->size = -1;  // it grew: read on to its end
    r->at_end = (size_t)got < asked && r->pos == r->size;
}

// Reads the next block into io_buffer: the bytes read, 0 at the end of the
// file, -1 with errno on failure.
static ssize_t read_block(source_reader *r)
{
    if (r->held > 0) {
        ssize_t got = r->held;
        r->held = 0;
        advance(r, got, got);
        return got;
    }
    size_t asked = block_length(r, IO_CHUNK);
    if (asked == 0)
        return 0;
    ssize_t got;
    do
        got = pread(r->fd, walker.io_buffer, asked, r->pos);
    while (got < 0 && errno == EINTR);
    if (got > 0)
        advance(r, asked, got);
    return got;
}

// Has the kernel copy the next block to out: the bytes copied and written,
// or -1 when read and write are to do this block. They do every block
// after the kernel refused (another file system, or one without the call),
// failed (read or write then meet the failure and name its side) or
// stopped short of where the block was to end.
static ssize_t copy_block(source_reader *r, int out)
{
    if (!r->in_kernel)
        return -1;
    size_t asked = block_length(r, KERNEL_CHUNK);
    if (asked == 0)
        return 0;
    off_t from = r->pos;
    ssize_t got;
    do
        got = copy_file_range(r->fd, &from, out, nullptr, asked, 0);
    while (got < 0 && errno == EINTR);
    if (got > 0) {
        r->held = 0;
        advance(r, asked, got);
        count_bytes(BYTES_WRITTEN, got);
    }
    if (got == 0 && (r->sparse || r->size < 0 || r->pos != r->size))
        got = -1;
    if (got < 0 || ((size_t)got < asked && !r->at_end))
        r->in_kernel = 0;
    return got;
}

// Skips a hole of the source in the copy; 0, or -1 with errno.
static int skip_hole(int out, off_t hole)
{
    if (hole == 0)
        return 0;
    if (lseek(out, hole, SEEK_CUR) < 0)
        return -1;
    count_bytes(BYTES_WRITTEN, hole);
    return 0;
}

// One copy under way: its line, its source, its new file.
struct copy_run {
    walk_node *node;
    int target_kind;
    int label;
    int in;        // the source, open for reading
    new_file *nf;
    int in_place;  // the old entry keeps its name until the new file is whole
    int begun;     // the line is shown
};

static void show_copy(copy_run *c)
{
    acted = 1;
    if (shows_action(c->node, c->label))
        print_action(c->label);
    c->begun = 1;
}

// Inspect mode: as a run does it, the source aside: the old target goes first.
static int show_inspected_copy(copy_run *c, int purpose)
{
    int r = clear_target(c->node, c->target_kind, purpose);
    if (r != REMOVE_FREE)
        return r == REMOVE_KEPT ? (int)COPY_KEPT : r;
    show_copy(c);
    create_new_file(c->node, c->nf);
    return COPY_DONE;
}

// Makes the new file once the first block (got bytes, after a hole) is in
// memory: BEGIN_WRITE, BEGIN_HELD when the kernel is to copy that block
// with the rest (it is held in io_buffer), COPY_KEPT, or the code after the
// report.
enum { BEGIN_WRITE = 1, BEGIN_HELD = 2 };
static int begin_new_file(copy_run *c, source_reader *reader, ssize_t got, off_t hole)
{
    walk_node *node = c->node;
    // A directory sure to stay goes no further than the "Skipping" lines of
    // its removal, and costs no copy.
    if (!c->in_place && c->target_kind == KIND_DIR &&
        (node->exception->keep_listing || node->exception_below)) {
        int r = remove_target(node, REMOVAL_MAKING_WAY, c->target_kind);
        if (r != REMOVE_FREE) {
            (void)close(c->in);
            return r == REMOVE_KEPT ? (int)COPY_KEPT : r;
        }
        c->in_place = 1;
    }
    if (c->in_place)
        show_copy(c);
    if (create_new_file(node, c->nf) != 0 || skip_hole(c->nf->fd, hole) != 0)
        return copy_failed(node, walker.target_path, RC_TARGET_IO, c->in, c->nf, c->begun);
    // A first block short of the whole file is the kernel's to copy with the
    // rest, from the start: a copy begun further on is slower on some file
    // systems. Should it refuse, the block is at hand.
    if (got > 0 && !reader->at_end && !reader->sparse && reader->pos == got) {
        reader->pos = 0;
        reader->held = got;
        return BEGIN_HELD;
    }
    return BEGIN_WRITE;
}

// After the last block: the source closed and, where an entry of another
// kind stood, that entry removed and the new file's line shown.
static int end_copy(copy_run *c, const source_reader *reader)
{
    // A hole at the end leaves no data to write: the length sets it.
    if (reader->sparse && ftruncate(c->nf->fd, reader->pos) != 0)
        return copy_failed(c->node, walker.target_path, RC_TARGET_IO, c->in, c->nf, c->begun);
    (void)close(c->in);
    if (!c->in_place) {
        int r = remove_target(c->node, REMOVAL_MAKING_WAY, c->target_kind);
        if (r != REMOVE_FREE) {
            drop_new_file(c->node, c->nf);
            // kept by its exceptions (said why), or an error
            return r == REMOVE_KEPT ? (int)COPY_KEPT : r;
        }
        show_copy(c);
    }
    return COPY_DONE;
}

int copy_file(walk_node *node, int target_kind, const entry_status *src, new_file *nf,
              int purpose)
{
    nf->fd = -1;
    nf->temp[0] = '\0';
    // A file replacing a file, or taking a free name, is shown as one line
    // once its first block is in memory; the old file keeps its name until
    // the new one is whole. An entry of another kind goes, with its own
    // lines, only once the copy is whole, and the new file's line follows.
    int label = target_kind == KIND_FILE ? LABEL_REPLACE_FILE : LABEL_CREATE_FILE;
    copy_run c{node, target_kind, label, -1, nf,
               target_kind == KIND_FILE || target_kind == KIND_ABSENT, 0};
    if (!settings.execute)
        return show_inspected_copy(&c, purpose);

    struct stat sb;
    int in = open_file(SIDE_SOURCE, node, src, &sb);
    if (in == OPEN_CHANGED)
        return file_changed(walker.source_path);
    if (in < 0)
        return copy_failed(node, walker.source_path, RC_SOURCE_IO, -1, nf, 0);
    source_reader reader{in, (long long)sb.st_blocks * 512 < (long long)sb.st_size, 0, 0,
                         sb.st_size, 1, 0, 0, 0};
    c.in = in;
    for (;;) {
        if (stop_signal)
            return copy_failed(node, nullptr, RC_INTERRUPTED, in, nf, c.begun);
        // A big file keeps the line of a walk on one thread going.
        if (status_walker_draws)
            status_tick(walker.target_path);
        if (reader.at_end)
            break;
        int out = nf->fd;
        off_t hole;
        if (next_region(&reader, &hole) != 0)
            return copy_failed(node, walker.source_path, RC_SOURCE_IO, in, nf, c.begun);
        if (out >= 0 && skip_hole(out, hole) != 0)
            return copy_failed(node, walker.target_path, RC_TARGET_IO, in, nf, c.begun);
        ssize_t copied = out >= 0 ? copy_block(&reader, out) : -1;
        ssize_t got = copied >= 0 ? copied : read_block(&reader);
        if (got < 0)
            return copy_failed(node, walker.source_path, RC_SOURCE_IO, in, nf, c.begun);
        // The file's bytes are counted once, holes included.
        if (reader.pos > reader.counted) {
            count_bytes(BYTES_SOURCE, reader.pos - reader.counted);
            reader.counted = reader.pos;
        }
        if (out < 0) {
            int r = begin_new_file(&c, &reader, got, hole);
            if (r == BEGIN_HELD)
                continue;
            if (r != BEGIN_WRITE)
                return r;
            out = nf->fd;
        }
        if (got == 0)
            break;
        // A short write is retried for the rest, which either completes or
        // fails with the reason (a full disk, the file size limit).
        if (copied < 0 && write_fully(out, walker.io_buffer, got) != 0)
            return copy_failed(node, walker.target_path, RC_TARGET_IO, in, nf, c.begun);
        if (copy_fault_point)
            at_fault_point(copy_fault_point, node);
    }
    return end_copy(&c, &reader);
}
