// paths.cpp - the two path buffers and the walk's steps into and out of an
// entry.
#include <cassert>
#include <cstdio>
#include <cstring>

#include "actions.h"
#include "exceptions.h"
#include "walk.h"

char source_path[PATH_BUFFER];
char target_path[PATH_BUFFER];
char io_buffer[IO_CHUNK];

int descend(walk_node *child, const walk_node *parent, const char *name)
{
    int name_len = (int)strlen(name);
    // The source is tested first, also in a removal that never uses it, so
    // a refused name is reported with the source path.
    child->src_len = parent->src_len + 1 + name_len;
    if (child->src_len > PATH_LIMIT) {
        fflush(stdout);
        fprintf(stderr, "Name too long: %s/%s\n", source_path, name);
        return -1;
    }
    child->tgt_len = parent->tgt_len + 1 + name_len;
    if (child->tgt_len > PATH_LIMIT) {
        fflush(stdout);
        fprintf(stderr, "Name too long: %s/%s\n", target_path, name);
        return -1;
    }
    target_path[parent->tgt_len] = '/';
    memcpy(target_path + parent->tgt_len + 1, name, name_len + 1);
    source_path[parent->src_len] = '/';
    memcpy(source_path + parent->src_len + 1, name, name_len + 1);
    child->depth = parent->depth + 1;
    set_except(child, parent->no_more_exceptions);
    child->saved_print = print_actions;
    return 0;
}

void ascend(const walk_node *node)
{
    assert((int)strlen(target_path) >= node->tgt_len);
    source_path[node->src_len] = '\0';
    target_path[node->tgt_len] = '\0';
    print_actions = node->saved_print;
}
