// shards.cpp - the walk's part in a mirror split over many processes: the
// hash that gives each directory at depth D its shard, top's directories
// made and marked at depth D, and how a shard takes the target of the
// directories on its way down and of its own. The walk goes down through
// sync_entry and sync_dir as in one run, so that exceptions, the exclude
// patterns, -x and the roots' checks apply at every level as they do there.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "actions.h"
#include "dir_levels.h"
#include "exclude_pattern.h"
#include "printable.h"
#include "shards.h"
#include "walk.h"

shard_plan shards = {SHARD_NONE, 1, 0, 1};

unsigned long long shard_hash(const char *relative_path)
{
    unsigned long long h = 14695981039346656037ull;
    for (const unsigned char *p = (const unsigned char *)relative_path; *p; p++) {
        h ^= *p;
        h *= 1099511628211ull;
    }
    return h;
}

int shard_leaves(const walk_node *node, const entry_status *src)
{
    if (src == nullptr || !S_ISDIR(src->mode))
        return 1;
    if (node->depth < shards.depth)
        return 0;
    return shard_hash(walker.target_path + exclude_root_at) % shards.count != shards.index;
}

// A file system that keeps micro- or milliseconds cuts the nanoseconds down.
static int marked(const entry_status *st)
{
    return st->mtime == 0 && st->mtime_ns >= 999000000;
}

static int mark_failed()
{
    int saved = errno;  // before stdio can change it
    log_err("utime failed\n");
    errno = saved;
    report_path_error(walker.target_path);
    return RC_ATTR;
}

int make_shard_dir(walk_node *node, int target_kind, const entry_status *src)
{
    if (target_kind == KIND_DIR)
        return 0;  // its shard's, attributes and all
    // As in one run, a source directory that cannot be opened gets no target.
    if (open_level(SIDE_SOURCE, node, src) < 0) {
        int rc = level_open_failed(walker.source_path);
        no_actions();
        return rc;
    }
    close_level(SIDE_SOURCE, node);
    if (target_kind != KIND_ABSENT && act_unlink(node, target_kind, REMOVAL_MAKING_WAY) != 0)
        return RC_UNLINK;
    if (act_mkdir(node) != 0)
        return RC_MKDIR;
    if (!settings.execute)
        return 0;
    // The access time is the directory's own; only its modification time
    // carries the mark, which its shard replaces.
    timespec times[2] = {{0, UTIME_OMIT}, {0, SHARD_MARK_NS}};
    int dir = parent_fd(SIDE_TARGET, node);
    if (dir == -1)
        return RC_ATTR;  // reported
    if (utimensat(dir, entry_name(SIDE_TARGET, node), times, AT_SYMLINK_NOFOLLOW) != 0)
        return mark_failed();
    return 0;
}

int shard_target(const walk_node *node, int target_kind, const entry_status *tgt)
{
    if (!shard_passing(node))
        return SHARD_TARGET_WALK;
    if (node->depth < shards.depth)
        return target_kind == KIND_DIR ? SHARD_TARGET_WALK : SHARD_TARGET_ABSENT;
    if (target_kind == KIND_DIR)
        return marked(tgt) ? SHARD_TARGET_MARKED : SHARD_TARGET_WALK;
    // Inspect mode: top's inspect run made nothing, and shows what it would.
    if (!settings.execute)
        return SHARD_TARGET_ABSENT;
    log_err("Target directory %s is missing: run --shard=top first\n",
            printable(walker.target_path));
    return SHARD_TARGET_MISSING;
}

int clear_shard_mark(int fd)
{
    if (!settings.execute)
        return 0;
    if (futimens(fd, nullptr) != 0)
        return mark_failed();
    return 0;
}
