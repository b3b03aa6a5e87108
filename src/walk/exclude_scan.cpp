// exclude_scan.cpp - scans of a directory before the walk decides what to
// do with it, each stopping at the first entry found and telling "none"
// apart from "could not tell": whether a target directory about to be
// removed holds an entry the rules leave out (such a directory stays, as
// one with an exception below it does, and the removal must know that
// before it announces a subtree that would then not go, so that only a
// directory known to hold nothing excluded is moved whole); and, for
// --prune-empty-dirs, whether a source directory holds anything to mirror
// besides directories. Each directory's filter files are taken as the walk
// would take them. Reads only.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dir_levels.h"
#include "exclude_pattern.h"
#include "filter_rules.h"
#include "walk.h"

// Deeper than this the scan gives up and cannot tell: the removal then
// walks the directory, and says afterwards that it stayed if it did.
enum { SCAN_DEPTH_LIMIT = 64 };

// What a scan looks for: an entry the rules leave out, or one they keep
// that is not a directory.
enum { FIND_EXCLUDED, FIND_KEPT };

// Whether the listed name is a directory: 1, 0, or -1 when it cannot tell.
static int is_directory(int fd, const char *name)
{
    unsigned char type = listed_type(name);
    if (type != DT_UNKNOWN)
        return type == DT_DIR;
    struct stat sb;
    if (fstatat(fd, name, &sb, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : -1;  // gone since the listing: nothing there
    return S_ISDIR(sb.st_mode);
}

// Scans the directory open on fd (closed on return), whose path relative to
// the pair's root is path[0, len), its rules those of chain above and, with
// own, its own filter files' (read here); path has
// room for PATH_BUFFER bytes. A found entry ends the scan; a part that
// cannot be read leaves the answer unknown unless an entry is found
// elsewhere.
static int scan(int find, int fd, char *path, size_t len, const rule_chain *up, int own,
                int depth)
{
    listing names;
    rule_chain *mine = nullptr;
    rules_failure f{0, nullptr, 0, nullptr};
    if (depth > SCAN_DEPTH_LIMIT || (own && read_dir_rules(fd, path, up, &mine, &f) != 0)) {
        free(f.refused);
        close(fd);
        return SCAN_UNKNOWN;
    }
    const rule_chain *chain = mine ? mine : up;
    if (list_directory(fd, path, &names) < 0) {
        free_chain(mine);
        close(fd);
        return SCAN_UNKNOWN;
    }
    int answer = SCAN_NONE;
    for (int i = 0; i < names.count && answer != SCAN_FOUND; i++) {
        const char *name = names.names[i];
        size_t n = strlen(name);
        if (len + 1 + n > PATH_LIMIT)
            continue;  // never walked: the walk reports it
        size_t at = len > 0 ? len + 1 : 0;
        if (len > 0)
            path[len] = '/';
        memcpy(path + at, name, n + 1);
        int verdict = rule_verdict(chain, path, path + at, -1);
        if (verdict == FILTER_LEFT_OUT) {
            if (find == FIND_EXCLUDED)
                answer = SCAN_FOUND;
            continue;
        }
        int dir = is_directory(fd, name);
        if (dir < 0) {
            answer = SCAN_UNKNOWN;
            continue;
        }
        if (verdict == FILTER_BY_KIND &&
            rule_verdict(chain, path, path + at, dir) == FILTER_LEFT_OUT) {
            if (find == FIND_EXCLUDED)
                answer = SCAN_FOUND;
            continue;
        }
        if (!dir) {
            if (find == FIND_KEPT)
                answer = SCAN_FOUND;
            continue;
        }
        int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int below = sub >= 0 ? scan(find, sub, path, at + n, chain, 1, depth + 1)
                             : errno == ENOENT ? SCAN_NONE : SCAN_UNKNOWN;
        if (below != SCAN_NONE)
            answer = below;
    }
    path[len] = '\0';
    free_listing(&names);
    free_chain(mine);
    close(fd);
    return answer;
}

// The node's path relative to the pair's root into path, "" for the root.
static size_t relative_path(const walk_node *node, char *path)
{
    size_t len = node->depth > 0 ? strlen(walker.target_path + exclude_root_at) : 0;
    memcpy(path, walker.target_path + exclude_root_at, len);
    path[len] = '\0';
    return len;
}

int holds_excluded(int dir_fd, const rule_chain *rules)
{
    // A fresh descriptor, so that the caller's listing of dir_fd starts at
    // its beginning.
    int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return SCAN_UNKNOWN;
    char path[PATH_BUFFER];
    size_t len = strlen(walker.target_path + exclude_root_at);
    memcpy(path, walker.target_path + exclude_root_at, len + 1);
    // The directory's own files were taken by the caller: its rules are
    // those of its entries.
    return scan(FIND_EXCLUDED, fd, path, len, rules, 0, 0);
}

int holds_kept(const walk_node *node)
{
    int fd = openat(parent_fd(SIDE_SOURCE, node), entry_name(SIDE_SOURCE, node),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return SCAN_UNKNOWN;  // the walk reports it
    char path[PATH_BUFFER];
    size_t len = relative_path(node, path);
    return scan(FIND_KEPT, fd, path, len, node->rules, 1, 0);
}
