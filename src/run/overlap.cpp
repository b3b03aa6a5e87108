// overlap.cpp - refuses a pair whose trees overlap: the same directory, or
// one lying inside the other. Mirroring a tree into itself would remove the
// source as a target-only subtree or nest the mirror deeper on every run.
// It is decided by device and inode, walking up from each root, so that
// another spelling of the same directory is caught too.
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "actions.h"
#include "dir_levels.h"
#include "exceptions.h"
#include "pair_roots.h"
#include "printable.h"
#include "walk.h"

pair_root_ids pair_roots;

static int same_dir(const struct stat *sb, dev_t dev, ino_t ino)
{
    return sb->st_dev == dev && sb->st_ino == ino;
}

int ancestor_length(const char *path, dev_t dev, ino_t ino)
{
    char prefix[PATH_BUFFER];
    int end = (int)strlen(path);
    for (;;) {
        snprintf(prefix, sizeof prefix, "%.*s", end > 0 ? end : 1, end > 0 ? path : "/");
        struct stat sb;
        if (stat(prefix, &sb) == 0 && same_dir(&sb, dev, ino))
            return end;
        if (end <= 1)
            return -1;
        while (end > 0 && path[end - 1] != '/')
            end--;
        end--;  // the "/" before the last name; 0 means "/"
    }
}

// An excluded entry at target root + inner, or at an ancestor of that below
// the target root, keeps the walk away from the inner tree.
static int walk_never_reaches(const char *inner)
{
    char reached[2 * PATH_BUFFER];
    int root_len = join_point((int)strlen(walker.target_path));
    snprintf(reached, sizeof reached, "%.*s%s", root_len, walker.target_path, inner);
    int reached_len = (int)strlen(reached);
    for (int i = 0; i < exception_count; i++) {
        const exception_entry *e = &exceptions[i];
        if (!e->excluded || e->length <= root_len + 1 || e->length > reached_len)
            continue;
        if (memcmp(e->path, reached, e->length) == 0 &&
            (reached[e->length] == '/' || reached[e->length] == '\0'))
            return 1;
    }
    return 0;
}

int check_overlap()
{
    pair_roots = pair_root_ids{};
    struct stat s, t;
    if (stat(walker.source_path, &s) != 0 || stat(walker.target_path, &t) != 0)
        return 0;  // the walk reports what cannot be read
    pair_roots = pair_root_ids{s.st_dev, s.st_ino, t.st_dev, t.st_ino};

    const char *why = nullptr;
    if (same_dir(&s, t.st_dev, t.st_ino)) {
        why = "they are the same directory";
    } else {
        int at = ancestor_length(walker.target_path, s.st_dev, s.st_ino);
        if (at >= 0 && !walk_never_reaches(walker.target_path + at))
            why = "the target lies inside the source";
        at = ancestor_length(walker.source_path, t.st_dev, t.st_ino);
        if (at >= 0 && !walk_never_reaches(walker.source_path + at))
            why = "the source lies inside the target";
    }
    if (why == nullptr)
        return 0;
    log_err("Refusing to mirror %s to %s: %s\n", printable(walker.source_path),
            printable(walker.target_path), why);  // one of the pair's errors
    return -1;
}

static int refuse_beside(const beside_dir *dir, const char *why, const char *operand)
{
    flush_log();
    fprintf(stderr, "Refusing the %s directory %s: %s%s\n", dir->what, printable(dir->path), why,
            printable(operand));
    return -1;
}

int check_beside(const beside_dir *dir, const char *operand, int side)
{
    char path[PATH_MAX];
    struct stat os;
    if (realpath(operand, path) == nullptr || stat(path, &os) != 0 || !S_ISDIR(os.st_mode))
        return 0;
    // A missing directory is found inside by its parent; it holds nothing.
    if (ancestor_length(dir->path, os.st_dev, os.st_ino) >= 0)
        return refuse_beside(dir, side == SIDE_SOURCE ? "it lies inside the source "
                                                      : "it lies inside the target ",
                             path);
    if (dir->holding_refused && dir->exists &&
        ancestor_length(path, dir->st.st_dev, dir->st.st_ino) >= 0)
        return refuse_beside(dir, side == SIDE_SOURCE ? "it holds the source " : "it holds the target ",
                             path);
    if (side == SIDE_TARGET && dir->st.st_dev != os.st_dev)
        return refuse_beside(dir, "it is on another file system than the target ", path);
    return 0;
}
