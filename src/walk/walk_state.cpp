// walk_state.cpp - each thread's walk state, and what a task copies of it.
#include "walk_state.h"

#include <cstdlib>
#include <cstring>

#include "dir_levels.h"
#include "link_dest.h"
#include "walk.h"

// One per thread, so the functions below touch only the calling thread's state and take no lock.
thread_local walk_state walker;

// Stops at the first allocation that fails and leaves the earlier ones in place; worker_main then
// calls free_walk_state to release them.
int prepare_walk_state()
{
    return alloc_dir_levels() == 0 && alloc_status_records() == 0 && alloc_listing_buffer() == 0
               ? 0
               : -1;
}

void free_walk_state()
{
    close_link_dest_dir();
    free(walker.levels);
    free(walker.records);
    free(walker.dirents);
    free(walker.block_buffers);
    walker.block_buffers = nullptr;
    for (char *b : walker.printable_buffers)
        free(b);
    // The sizes return to zero with their pointers, so none claims room in a freed buffer.
    for (int side = 0; side < 2; side++) {
        free(walker.xattr_names[side]);
        free(walker.xattr_values[side]);
        walker.xattr_names[side] = walker.xattr_values[side] = nullptr;
        walker.xattr_names_size[side] = walker.xattr_values_size[side] = 0;
    }
    walker.levels = nullptr;
    walker.records = nullptr;
    walker.dirents = nullptr;
    memset(walker.printable_buffers, 0, sizeof walker.printable_buffers);
    memset(walker.printable_sizes, 0, sizeof walker.printable_sizes);
}

// Must run on the thread whose walk is being copied. With a null dir only the cursor is taken; on
// -1 paths is null, so free_walk_copy still works.
int copy_walk_state(walk_copy *copy, const walk_node *dir)
{
    copy->paths = nullptr;
    copy->src_len = copy->tgt_len = 0;
    copy->exception_cursor = walker.exception_cursor;
    if (dir == nullptr)
        return 0;
    size_t src_len = (size_t)dir->src_len, tgt_len = (size_t)dir->tgt_len;
    // Both paths share one block: lengths 3 and 5 take 10 bytes, the source at 0, its terminator
    // at 3, the target at 4 and its terminator at 9.
    copy->paths = (char *)malloc(src_len + tgt_len + 2);
    if (copy->paths == nullptr)
        return -1;
    memcpy(copy->paths, walker.source_path, src_len);
    copy->paths[src_len] = '\0';
    memcpy(copy->paths + src_len + 1, walker.target_path, tgt_len);
    copy->paths[src_len + 1 + tgt_len] = '\0';
    copy->src_len = dir->src_len;
    copy->tgt_len = dir->tgt_len;
    return 0;
}

void install_walk_copy(const walk_copy *copy)
{
    if (copy->paths != nullptr) {
        // The extra byte carries the terminator over.
        memcpy(walker.source_path, copy->paths, (size_t)copy->src_len + 1);
        memcpy(walker.target_path, copy->paths + copy->src_len + 1, (size_t)copy->tgt_len + 1);
    }
    walker.exception_cursor = copy->exception_cursor;
}

void free_walk_copy(walk_copy *copy)
{
    free(copy->paths);
    // A second call then frees nothing, and install_walk_copy would skip the paths.
    copy->paths = nullptr;
}
