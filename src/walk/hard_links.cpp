// hard_links.cpp - -H: the pair's record of the first mirrored name of each
// source inode with several names, and of which source inode kept each
// target inode with several names.
#include "hard_links.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "dir_below.h"
#include "exceptions.h"
#include "exclude_pattern.h"
#include "fatal_hook.h"
#include "inode_table.h"
#include "pair_roots.h"
#include "tasks.h"
#include "walk.h"
#include "walk_state.h"

// Rows of inodes with several names: a source inode with its first name's
// target path (path) and inode (other_*), or a target inode with the source
// inode whose name kept it (other_*).
// Shared by the walking threads and owned here: every field under lock.
// Each lookup and record is made in the entry's turn of the walk
// (wait_for_turn and has_other_names), so that "first" means first in walk
// order. Only inodes with more than one name are kept: memory grows with
// them alone.
static struct hard_link_state {
    std::mutex lock;
    inode_table first_names;  // source inode -> its first mirrored name
    inode_table kept_by;      // target inode -> the source inode that kept it
    // The pair's target root, opened when a first name is first linked to.
    int target_root = -1;
} links;

#ifdef TOLVERN_FAULT_POINTS
void (*link_fault_point)(const walk_node *node);
#endif

void forget_hard_links()
{
    std::lock_guard<std::mutex> hold(links.lock);
    inode_clear(&links.first_names);
    inode_clear(&links.kept_by);
    if (links.target_root >= 0)
        (void)close(links.target_root);  // a directory read only
    links.target_root = -1;
}

int hard_link_decision(const walk_node *node, int target_kind, const entry_status *src,
                       const entry_status *tgt)
{
    // A name an exception protects keeps its own inode, and lends it to none.
    if (node->exception != &empty_exception)
        return LINK_AS_BEFORE;
    if (src->nlink > 1) {
        wait_for_turn();
        std::lock_guard<std::mutex> hold(links.lock);
        if (const inode_row *first = inode_find(&links.first_names, src->dev, src->ino)) {
            if (target_kind == KIND_FILE && first->other_ino != 0 &&
                tgt->dev == first->other_dev && tgt->ino == first->other_ino)
                return LINK_KEPT;
            snprintf(walker.link_target.path, sizeof walker.link_target.path, "%s", first->path);
            walker.link_target.dev = first->other_dev;
            walker.link_target.ino = first->other_ino;
            return LINK_TO_FIRST;
        }
    }
    int decision = src->nlink > 1 ? LINK_FIRST : LINK_AS_BEFORE;
    // A target inode with other names stays with the first source inode
    // whose name has it; any other's name gets a file of its own.
    if (target_kind == KIND_FILE && has_other_names(node)) {
        std::unique_lock<std::mutex> hold(links.lock);
        inode_row *kept = inode_add(&links.kept_by, tgt->dev, tgt->ino);
        if (kept == nullptr) {
            hold.unlock();
            walk_fatal("Out of memory");  // the links made would be wrong
        }
        if (kept->other_ino == 0) {
            kept->other_dev = src->dev;
            kept->other_ino = src->ino;
        } else if (kept->other_dev != src->dev || kept->other_ino != src->ino) {
            decision |= LINK_SPLIT;
        }
    }
    return decision;
}

void remember_first(const entry_status *src, dev_t dev, ino_t ino)
{
    // A link made later could not be checked to be to this file.
    if (settings.execute && ino == 0)
        return;
    std::unique_lock<std::mutex> hold(links.lock);
    inode_row *first = inode_add(&links.first_names, src->dev, src->ino);
    char *path = first ? strdup(walker.target_path) : nullptr;
    if (path == nullptr) {
        hold.unlock();
        walk_fatal("Out of memory");
    }
    free(first->path);
    first->path = path;
    first->other_dev = dev;
    first->other_ino = ino;
}

// The pair's target root, opened by the path the pair's walk began with
// (first_path's part before exclude_root_at) and checked to be the root the
// walk is in; under links.lock.
static int held_target_root(const char *first_path)
{
    if (links.target_root >= 0)
        return links.target_root;
    char root[PATH_BUFFER];
    snprintf(root, sizeof root, "%.*s", exclude_root_at > 1 ? exclude_root_at - 1 : 1, first_path);
    int fd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat sb;
    if (fstat(fd, &sb) != 0 || sb.st_dev != pair_roots.target_dev ||
        sb.st_ino != pair_roots.target_ino) {
        (void)close(fd);  // read only
        errno = ESTALE;
        return -1;
    }
    links.target_root = fd;
    return fd;
}

int open_first_dir(const walk_node *node, const first_name *first, const char **name)
{
    if (link_fault_point)
        at_fault_point(link_fault_point, node);
    int root;
    {
        std::lock_guard<std::mutex> hold(links.lock);
        root = held_target_root(first->path);
    }
    if (root < 0)
        return -1;
    // Its path below the root ("a/b/f"), then the directories to its name.
    const char *below = first->path + exclude_root_at;
    *name = strrchr(below - 1, '/') + 1;
    return open_dir_below(root, below, *name > below ? (int)(*name - 1 - below) : 0);
}
