// listing.cpp - reads a directory into a sorted listing. The names are kept
// in one block, so that a large directory costs two allocations, not one
// per name.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "run.h"
#include "walk.h"

// Raw directory records; listings are never nested, so one buffer serves
// each thread, allocated when it first lists.
enum { DIRENT_BUFFER = 65536 };

static void out_of_memory(const char *path, listing *out)
{
    free(out->names);
    free(out->block);
    fatal_with("Out of memory scanning ", path);
}

int list_directory(int dir_fd, const char *path, listing *out)
{
    *out = listing{nullptr, 0, nullptr};
    size_t capacity = 0, used = 0, block_size = 0;
    for (;;) {
        if (walker.dirents == nullptr &&
            (walker.dirents = (char *)malloc(DIRENT_BUFFER)) == nullptr)
            out_of_memory(path, out);
        char *dirent_buffer = walker.dirents;
        ssize_t got = getdents64(dir_fd, dirent_buffer, DIRENT_BUFFER);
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
            const dirent64 *entry = (const dirent64 *)(dirent_buffer + at);
            at += entry->d_reclen;
            const char *name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            size_t len = strlen(name) + 1;
            if (used + len > block_size) {
                size_t grown = block_size ? block_size * 2 : 4096;
                while (grown < used + len)
                    grown *= 2;
                char *block = (char *)realloc(out->block, grown);
                if (!block)
                    out_of_memory(path, out);
                out->block = block;
                block_size = grown;
            }
            if ((size_t)out->count == capacity) {
                size_t grown = capacity ? capacity * 2 : 64;
                char **names = (char **)realloc(out->names, grown * sizeof(char *));
                if (!names)
                    out_of_memory(path, out);
                out->names = names;
                capacity = grown;
            }
            memcpy(out->block + used, name, len);
            // An offset until the block stops moving.
            out->names[out->count++] = (char *)(uintptr_t)used;
            used += len;
        }
    }
    for (int i = 0; i < out->count; i++)
        out->names[i] = out->block + (uintptr_t)out->names[i];
    std::sort(out->names, out->names + out->count,
              [](const char *a, const char *b) { return strcmp(a, b) < 0; });
    return out->count;
}

void free_listing(listing *list)
{
    free(list->names);
    free(list->block);
    *list = listing{nullptr, 0, nullptr};
}
