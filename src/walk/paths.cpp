// paths.cpp - the two path buffers and the walk's steps into and out of an
// entry.
#include <cassert>
#include <cstdio>
#include <cstring>

#include "actions.h"
#include "exceptions.h"
#include "printable.h"
#include "walk.h"


int join_point(int len)
{
    return len == 1 ? 0 : len;
}

const char *shown_dir(const char *path)
{
    return path[1] ? printable(path) : "";
}

static int name_too_long(const char *path, const char *name)
{
    log_err("Name too long: %s/%s\n", shown_dir(path), printable(name));
    return -1;
}

int descend(walk_node *child, const walk_node *parent, const char *name)
{
    int name_len = (int)strlen(name);
    int src_at = join_point(parent->src_len), tgt_at = join_point(parent->tgt_len);
    // The source is tested first, also in a removal that never uses it, so
    // a refused name is reported with the source path.
    child->src_len = src_at + 1 + name_len;
    if (child->src_len > PATH_LIMIT)
        return name_too_long(walker.source_path, name);
    child->tgt_len = tgt_at + 1 + name_len;
    if (child->tgt_len > PATH_LIMIT)
        return name_too_long(walker.target_path, name);
    walker.target_path[tgt_at] = '/';
    memcpy(walker.target_path + tgt_at + 1, name, name_len + 1);
    walker.source_path[src_at] = '/';
    memcpy(walker.source_path + src_at + 1, name, name_len + 1);
    child->depth = parent->depth + 1;
    set_except(child, parent->no_more_exceptions);
    child->quiet = parent->quiet;
    child->rules = parent->rules;
    child->listed[SIDE_SOURCE] = child->listed[SIDE_TARGET] = 0;
    // The way of a pass goes on from the directory on it (sync_dir sets it);
    // below the marked directory, a pass is a run.
    child->toward = nullptr;
    child->fell_short = nullptr;
    child->itself_only = parent->toward != nullptr && parent->toward[0] == '\0';
    return 0;
}

void ascend(const walk_node *node)
{
    assert((int)strlen(walker.target_path) >= node->tgt_len);
    walker.source_path[node->src_len] = '\0';
    walker.target_path[node->tgt_len] = '\0';
}
