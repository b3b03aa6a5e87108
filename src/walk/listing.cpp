// listing.cpp - reads a directory into a sorted listing. The names are kept
// in one block, so that a large directory costs two allocations, not one
// per name. Each name is preceded in the block by its directory record's
// file type (listed_type), which costs the record nothing more.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fatal_hook.h"
#include "tasks.h"
#include "walk.h"

// Raw directory records; listings are never nested, so one buffer serves
// each thread, allocated when it first lists.
enum { DIRENT_BUFFER = 65536 };

int alloc_listing_buffer()
{
    if (walker.dirents == nullptr)
        walker.dirents = (char *)malloc(DIRENT_BUFFER);
    return walker.dirents == nullptr ? -1 : 0;
}

enum { LIST_NO_MEMORY = -2 };

// Grows a block or an array to hold at least need bytes; 0, or -1 without
// memory (the old one is kept).
static int grow(void **block, size_t *size, size_t need, size_t first)
{
    size_t grown = *size ? *size * 2 : first;
    while (grown < need)
        grown *= 2;
    void *bigger = realloc(*block, grown);
    if (bigger == nullptr)
        return -1;
    *block = bigger;
    *size = grown;
    return 0;
}

// Reads the directory from where its descriptor stands: the count, -1 with
// errno set when it cannot be read to its end, or LIST_NO_MEMORY.
static int read_listing(int dir_fd, listing *out)
{
    *out = listing{nullptr, 0, nullptr};
    size_t capacity = 0, used = 0, block_size = 0;
    if (alloc_listing_buffer() != 0)
        return LIST_NO_MEMORY;
    for (;;) {
        ssize_t got = getdents64(dir_fd, walker.dirents, DIRENT_BUFFER);
        if (got == 0)
            break;
        if (got < 0) {
            // A listing cut short is no listing: names after the error
            // would be taken as missing.
            int saved = errno;
            free_listing(out);
            errno = saved;
            return -1;
        }
        for (ssize_t at = 0; at < got;) {
            const dirent64 *entry = (const dirent64 *)(walker.dirents + at);
            at += entry->d_reclen;
            const char *name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            size_t len = strlen(name) + 2;
            size_t names_size = capacity * sizeof(char *);
            if ((used + len > block_size &&
                 grow((void **)&out->block, &block_size, used + len, 4096) != 0) ||
                ((size_t)out->count == capacity &&
                 grow((void **)&out->names, &names_size, names_size + 1, 64 * sizeof(char *)) != 0)) {
                free_listing(out);
                return LIST_NO_MEMORY;
            }
            capacity = names_size / sizeof(char *);
            out->block[used] = (char)entry->d_type;
            memcpy(out->block + used + 1, name, len - 1);
            // An offset until the block stops moving.
            out->names[out->count++] = (char *)(uintptr_t)(used + 1);
            used += len;
        }
    }
    for (int i = 0; i < out->count; i++)
        out->names[i] = out->block + (uintptr_t)out->names[i];
    std::sort(out->names, out->names + out->count,
              [](const char *a, const char *b) { return strcmp(a, b) < 0; });
    return out->count;
}

int list_directory(int dir_fd, const char *path, listing *out)
{
    int r = read_listing(dir_fd, out);
    if (r == LIST_NO_MEMORY && walker.task != nullptr && lseek(dir_fd, 0, SEEK_SET) == 0) {
        // Other threads' parts of the walk may hold the memory: once every
        // part before this one is done, as on one thread, once more.
        wait_for_turn();
        r = read_listing(dir_fd, out);
    }
    if (r == LIST_NO_MEMORY)
        walk_fatal("Out of memory scanning ", path);
    return r;
}

unsigned char listed_type(const char *name)
{
    return (unsigned char)name[-1];
}

void free_listing(listing *list)
{
    free(list->names);
    free(list->block);
    *list = listing{nullptr, 0, nullptr};
}
