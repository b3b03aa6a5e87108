// pending.cpp - the marked directories of each pair and the full runs due,
// and the order in which a pass hands the directories out.
#include "pending.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "exceptions.h"
#include "settings.h"

pending_state pending;

const char *const full_reason_names[FULL_REASONS] = {"overflow", "unresolved", "root",
                                                     "remount",  "periodic",   "reload",
                                                     "links"};

bool deepest_first::operator()(const std::string &a, const std::string &b) const
{
    return compare_walk_order(b.c_str(), (int)b.size(), a.c_str(), (int)a.size()) < 0;
}

static void note_time(long long now_ms)
{
    if (pending.first_ms == 0)
        pending.first_ms = now_ms;
    pending.last_ms = now_ms;
}

void note_full(int pair, full_reason reason, long long now_ms)
{
    pending.pairs[pair].full |= 1u << reason;
    note_time(now_ms);
}

void note_full_all(full_reason reason, long long now_ms)
{
    for (int i = 0; i < (int)pending.pairs.size(); i++)
        note_full(i, reason, now_ms);
}

// The length of root's part of path when path is root or lies below it,
// else -1.
static int below(const std::string &root, const char *path, int path_len)
{
    int n = (int)root.size();
    if (n == 1)  // a root of "/" holds every path
        return 1;
    if (path_len < n || memcmp(path, root.data(), n) != 0)
        return -1;
    if (path_len > n && path[n] != '/')
        return -1;
    return n;
}

// Whether the entry is a file, link or pipe with other names.
static int has_other_names(const char *dir, int dir_len, const char *name)
{
    std::string path(dir, dir_len);
    path += "/";
    path += name;
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_nlink > 1;
}

void note_change(const char *dir, int dir_len, const char *name, long long now_ms)
{
    int itself = strcmp(name, ".") == 0;
    for (int i = 0; i < (int)pending.pairs.size(); i++) {
        pending_pair &p = pending.pairs[i];
        int at = below(p.source, dir, dir_len);
        if (at < 0) {
            // The source root's own name in its parent: a rename or removal
            // of the root itself.
            int n = (int)p.source.size();
            if (!itself && n > dir_len + 1 && memcmp(p.source.data(), dir, dir_len) == 0 &&
                p.source[dir_len] == '/' && strcmp(p.source.c_str() + dir_len + 1, name) == 0)
                note_full(i, FULL_ROOT, now_ms);
            continue;
        }
        if (itself && at == dir_len) {
            note_full(i, FULL_ROOT, now_ms);
            continue;
        }
        // -H: a name of a file with other names links to the first of them
        // in the walk's order, which only a full run sees.
        if (settings.hard_links && !itself && has_other_names(dir, dir_len, name)) {
            note_full(i, FULL_LINKS, now_ms);
            continue;
        }
        while (at < dir_len && dir[at] == '/')
            at++;
        p.dirs.insert(std::string(dir + at, dir_len - at));
        note_time(now_ms);
    }
}

long long pass_due_ms(const pending_state *p, int delay_ms)
{
    if (p->first_ms == 0)
        return -1;
    if (p->due_now)
        return p->first_ms;
    long long quiet = p->last_ms + delay_ms, most = p->first_ms + 10LL * delay_ms;
    return quiet < most ? quiet : most;
}

int anything_pending()
{
    for (const pending_pair &p : pending.pairs)
        if (p.full != 0 || !p.dirs.empty())
            return 1;
    return 0;
}

const char *next_marked(watch_pass *pass)
{
    if (pass->dirs.empty())
        return nullptr;
    pass->current = *pass->dirs.begin();
    pass->dirs.erase(pass->dirs.begin());
    return pass->current.c_str();
}

watch_pass *copy_pass(const watch_pass *pass)
{
    return new watch_pass(*pass);
}

void free_pass(watch_pass *pass)
{
    delete pass;
}

void mark_instead(watch_pass *pass, const char *dir, int depth)
{
    // The first depth names of dir.
    const char *end = dir;
    for (int d = 0; d < depth; d++) {
        end = strchr(end, '/');
        if (end == nullptr) {
            end = dir + strlen(dir);
            break;
        }
        if (d + 1 < depth)
            end++;
    }
    pass->dirs.insert(std::string(dir, depth == 0 ? 0 : end - dir));
}
