// random_tree_test.cpp - seeded random trees through the real binary. Each
// seed draws a source tree, a target tree partly derived from it, an
// exception file and an option set; then runs inspect mode, a real run and a
// second real run, and checks that inspect mode predicted the real run and
// changed nothing, that the target mirrors the source wherever no exception
// or option says otherwise, that the second run has nothing left to do, and
// that neither the source nor a file outside the trees hard-linked into the
// target was changed.
//
// TOLVERN_RANDOM_SEEDS=first:count picks the seeds (read by this test only);
// TOLVERN_RANDOM_SEEDS=seed:1 reproduces one failure. tests/random_trees.sh
// runs many more for a given time.
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#ifdef TOLVERN_SANITIZED
enum { DEFAULT_SEEDS = 200 };  // each run costs several times more
#else
enum { DEFAULT_SEEDS = 600 };
#endif
enum { SHARDS = 4, DETAILED_FAILURES = 5 };

// Every seed runs once per entry, with the drawn options followed by the
// entry's; each entry after the first must give the first one's outputs and
// resulting target (a setting that must not change what is done goes here):
// the walk on one thread and on eight.
static const std::vector<std::vector<std::string>> variants = {{"-j", "1"}, {"-j", "8"}};

// Option sets a seed draws from; the checker models each option's effect.
static const std::vector<std::vector<std::string>> option_sets = {
    {}, {}, {}, {"-q"}, {"-s"}, {"-t", "10"}, {"-t", "16384"}, {"-o"}, {"-d"}, {"-l"},
    {"-a"}, {"-v"}, {"-q", "-s"}, {"-d", "-s"}, {"-a", "-l"}, {"-o", "-d", "-q"},
    {"-v", "-t", "1"}, {"-l", "-o"}, {"-a", "-q", "-s"}, {"-d", "-t", "100"},
    // The trees hold no extended attributes and no mounts: -X and -x must
    // change nothing. -H is never drawn with -a, whose kept modes a linked
    // name would take from its first name's target rather than its own.
    {"-H"}, {"-H", "-s"}, {"-H", "-o"}, {"-X"}, {"-x", "-q"}, {"-H", "-X", "-x"},
};

// splitmix64: fixed outputs on every platform, unlike std's distributions.
struct prng {
    uint64_t state;
};

static uint64_t next(prng &g)
{
    uint64_t z = (g.state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

static int below(prng &g, int n)
{
    return (int)(next(g) % (uint64_t)n);
}

static bool chance(prng &g, int percent)
{
    return below(g, 100) < percent;
}

template <typename T, size_t N> static const T &pick(prng &g, const T (&items)[N])
{
    return items[below(g, (int)N)];
}

// ---- Trees as drawn ----

struct gen_entry {
    std::string path;  // relative to the tree's root; "" is the root
    char kind;         // 'd', 'f', 'l', 'p'
    unsigned mode;
    int uid, gid;      // -1: the creator's
    long mtime;
    std::string data;       // contents of a file, text of a link
    std::string hard_link;  // a path drawn earlier in the same tree, or "@" for the outside file
};
using gen_tree = std::vector<gen_entry>;  // parents before children

static const char *const names_pool[] = {
    "a", "b", "B", "x", "sub", "data", "core", "core", "lib", "lib-old", "lib.old", "lib0",
    ".x", "...", "..a", "-", "-rf", "a b", " lead", "trail ", "tab\there", "new\nline",
    "back\\slash", "\\#012", "ctl\x01\x7f", "cr\rx", "\xc3\xa9t\xc3\xa9", "\xff", "a,dir", "#h",
    "~"};
static const char *const link_texts[] = {
    "a", "../x", "sub/a", "/etc/hostname", "/no/such/place", "..", "loop", "a b", "new\nline",
    "\xff", "../../../../..", "core", "-rf"};
static const unsigned file_modes[] = {0644, 0600, 0755, 0444, 0640, 04755, 02755, 06755,
                                      01644, 02644, 0700, 0000, 0777};
static const unsigned dir_modes[] = {0755, 0700, 0555, 01777, 02775, 0711, 03755, 0750};
static const unsigned pipe_modes[] = {0644, 0600, 0666, 0640, 04644, 02660};
static const int ids[] = {0, 0, 1, 2, 1000, 65534};
static const long time_offsets[] = {0, 0, 0, 0, 1, -7200, 86400, 31536000};

struct drawing {
    prng g;
    bool owners;  // as root: entries get a few different owners
    int depth_limit;
};

static std::string join(const std::string &dir, const std::string &name)
{
    return dir.empty() ? name : dir + "/" + name;
}

static std::string parent_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

static std::string name_of(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);  // npos + 1 is 0
}

static int depth_of(const std::string &path)
{
    return path.empty() ? 0 : 1 + (int)std::count(path.begin(), path.end(), '/');
}

static unsigned draw_mode(drawing &d, char kind)
{
    unsigned mode = chance(d.g, 20) ? (unsigned)below(d.g, 07777 + 1)
                    : kind == 'd'   ? pick(d.g, dir_modes)
                    : kind == 'p'   ? pick(d.g, pipe_modes)
                                    : pick(d.g, file_modes);
    if (!d.owners) {
        // An ordinary user needs to read files and to enter and change directories.
        if (kind == 'd')
            mode |= 0700;
        if (kind == 'f')
            mode |= 0400;
    }
    return mode;
}

static void draw_owner(drawing &d, gen_entry &e)
{
    e.uid = e.gid = -1;
    if (d.owners) {
        bool plain = chance(d.g, 50);
        e.uid = plain ? 0 : pick(d.g, ids);
        e.gid = plain ? 0 : pick(d.g, ids);
    }
}

static std::string draw_bytes(drawing &d, size_t n)
{
    std::string data(n, '\0');
    for (size_t i = 0; i < n; i += 8) {
        uint64_t r = next(d.g);
        for (size_t j = i; j < n && j < i + 8; j++, r >>= 8)
            data[j] = (char)r;
    }
    return data;
}

static std::string draw_data(drawing &d)
{
    int r = below(d.g, 100);
    if (r < 15)
        return "";
    if (r < 20)
        return draw_bytes(d, 16384 + (below(d.g, 3) == 0 ? 0 : below(d.g, 24000)));
    return draw_bytes(d, 1 + below(d.g, 120));
}

static char draw_kind(drawing &d, int depth, char other_than = 0)
{
    for (;;) {
        int r = below(d.g, 100);
        char kind = r < 28 ? 'd' : r < 70 ? 'f' : r < 85 ? 'l' : 'p';
        if (kind == 'd' && depth >= d.depth_limit)
            continue;
        if (kind != other_than)
            return kind;
    }
}

static void draw_children(drawing &d, gen_tree &tree, const std::string &dir,
                          std::set<std::string> used);

// One entry of the given kind, with its subtree for a directory.
static void draw_entry(drawing &d, gen_tree &tree, const std::string &path, char kind)
{
    gen_entry e{path, kind, draw_mode(d, kind), -1, -1,
                BASE_TIME + pick(d.g, time_offsets), "", ""};
    draw_owner(d, e);
    if (kind == 'f')
        e.data = draw_data(d);
    if (kind == 'l')
        e.data = chance(d.g, 10) ? std::string(200 + below(d.g, 100), 'y') : pick(d.g, link_texts);
    tree.push_back(e);
    if (kind == 'd')
        draw_children(d, tree, path, {});
}

static std::string draw_name(drawing &d, std::set<std::string> &used)
{
    for (;;) {
        std::string name = chance(d.g, 60) ? pick(d.g, names_pool)
                                           : "n" + std::to_string(below(d.g, 100));
        if (used.insert(name).second)
            return name;
    }
}

// Fills dir with new entries whose names are not in used; some files are
// twins of an earlier sibling (same contents and time), which the target
// may hard-link to each other.
static void draw_children(drawing &d, gen_tree &tree, const std::string &dir,
                          std::set<std::string> used)
{
    int depth = depth_of(dir) + 1;
    int count = depth == 1 ? 3 + below(d.g, 12) : below(d.g, 9 - depth);
    std::vector<std::pair<std::string, char>> names;
    if (depth < d.depth_limit && chance(d.g, 15)) {
        // Names that are prefixes of their siblings, the walk and the
        // exception table ordering them differently.
        for (const char *name : {"lib", "lib-old", "lib.old", "lib0"})
            if (used.insert(name).second)
                names.push_back({name, std::string(name) == "lib" ? 'd' : draw_kind(d, depth)});
    }
    for (int i = 0; i < count; i++)
        names.push_back({draw_name(d, used), draw_kind(d, depth)});
    size_t last_file = 0;  // index of the previous sibling when it is a file
    for (auto &[name, kind] : names) {
        size_t at = tree.size();
        draw_entry(d, tree, join(dir, name), kind);
        if (kind == 'f' && last_file && chance(d.g, 20)) {
            tree[at].data = tree[last_file].data;
            tree[at].mtime = tree[last_file].mtime;
        }
        last_file = kind == 'f' ? at : 0;
    }
}

static void draw_root(drawing &d, gen_tree &tree)
{
    gen_entry root{"", 'd', draw_mode(d, 'd'), -1, -1,
                   BASE_TIME + pick(d.g, time_offsets), "", ""};
    draw_owner(d, root);
    tree.push_back(root);
}

// Changes one attribute of an entry that stays of its kind.
static void mutate(drawing &d, gen_entry &e)
{
    int what = below(d.g, 5);
    if (what == 0 && e.kind == 'f' && !e.data.empty()) {
        e.data[below(d.g, (int)e.data.size())] ^= (char)(1 + below(d.g, 255));  // same size
    } else if (what == 1 && e.kind == 'f') {
        e.data = draw_data(d);
    } else if (what == 1 && e.kind == 'l') {
        e.data = pick(d.g, link_texts);
    } else if (what == 2) {
        e.mtime += 1 + below(d.g, 100000);
    } else if (what == 3 && d.owners) {
        draw_owner(d, e);
    } else {
        e.mode = draw_mode(d, e.kind);
    }
}

// The target: the source's entries copied, changed, replaced by another kind
// or left out, plus entries and subtrees the source lacks.
static gen_tree derive_target(drawing &d, const gen_tree &source)
{
    std::map<std::string, std::set<std::string>> source_names;
    for (const gen_entry &e : source)
        if (!e.path.empty())
            source_names[parent_of(e.path)].insert(name_of(e.path));
    gen_tree target;
    std::set<std::string> shared_dirs;  // directories on both sides
    for (const gen_entry &e : source) {
        if (!e.path.empty() && !shared_dirs.count(parent_of(e.path)))
            continue;
        int r = e.path.empty() ? (chance(d.g, 50) ? 99 : 20) : below(d.g, 100);
        if (r < 10)
            continue;  // missing
        if (r < 18) {
            draw_entry(d, target, e.path, draw_kind(d, depth_of(e.path), e.kind));
            continue;
        }
        gen_entry t = e;
        if (r >= 55) {
            mutate(d, t);
            if (chance(d.g, 30))
                mutate(d, t);
        }
        target.push_back(t);
        if (t.kind == 'd') {
            shared_dirs.insert(t.path);
            if (chance(d.g, 30)) {
                std::set<std::string> used = source_names[t.path];
                int extra = 1 + below(d.g, 2);
                for (int i = 0; i < extra; i++)
                    draw_entry(d, target, join(t.path, draw_name(d, used)),
                               draw_kind(d, depth_of(t.path) + 1));
            }
        }
    }
    return target;
}

// Some source files become hard links to an earlier source file, whose
// attributes they take.
static void draw_source_links(drawing &d, gen_tree &source)
{
    std::vector<size_t> files;
    for (size_t i = 1; i < source.size(); i++)
        if (source[i].kind == 'f')
            files.push_back(i);
    if (files.size() < 2 || !chance(d.g, 40))
        return;
    int links = 1 + below(d.g, 3);
    for (int n = 0; n < links; n++) {
        size_t i = below(d.g, (int)files.size() - 1);
        const gen_entry &first = source[files[i]];
        gen_entry &later = source[files[i + 1 + below(d.g, (int)(files.size() - 1 - i))]];
        std::string path = later.path;
        later = first;
        later.path = path;
        later.hard_link = first.path;
    }
}

// A target entry copied from a source link stays one only where the target
// has a regular file at the path it names, made before it.
static void keep_possible_links(gen_tree &target)
{
    std::set<std::string> files;
    for (gen_entry &t : target) {
        if (!t.hard_link.empty() && t.hard_link != "@" &&
            (t.kind != 'f' || !files.count(t.hard_link)))
            t.hard_link.clear();
        if (t.kind == 'f')
            files.insert(t.path);
    }
}

// Some target files become hard links: to an earlier target file (preferably
// one with the same contents, so that only mode or owner tell them apart)
// or to the outside file, which is then made like the target file it
// replaces, now and then with another mode or owner.
static void draw_hard_links(drawing &d, gen_tree &target, gen_entry &outside)
{
    std::vector<size_t> files;
    for (size_t i = 1; i < target.size(); i++)
        if (target[i].kind == 'f')
            files.push_back(i);
    if (files.size() >= 2 && chance(d.g, 30)) {
        size_t a = 0, b = 0;
        for (size_t i = 0; i + 1 < files.size() && !b; i++)
            for (size_t j = i + 1; j < files.size() && !b; j++)
                if (target[files[i]].data == target[files[j]].data && chance(d.g, 60))
                    a = files[i], b = files[j];
        if (!b) {
            size_t i = below(d.g, (int)files.size() - 1);
            a = files[i];
            b = files[i + 1 + below(d.g, (int)(files.size() - 1 - i))];
        }
        target[b].hard_link = target[a].path;
    }
    if (!files.empty() && chance(d.g, 40)) {
        gen_entry &t = target[files[below(d.g, (int)files.size())]];
        if (t.hard_link.empty()) {
            outside = t;
            outside.path = "@";
            if (chance(d.g, 50))
                mutate(d, outside);
            t.hard_link = "@";
        }
    }
}

// ---- Making and reading trees on disk ----

static std::string on_disk(const std::string &root, const std::string &rel)
{
    return rel.empty() ? root : root + "/" + rel;
}

static void set_attributes(const std::string &path, const gen_entry &e)
{
    // Owner before mode: a change of owner clears the set-id bits.
    int owner = e.uid >= 0 ? lchown(path.c_str(), e.uid, e.gid) : 0;
    int mode = e.kind != 'l' ? chmod(path.c_str(), e.mode) : 0;
    ASSERT_EQ(owner, 0) << path;
    ASSERT_EQ(mode, 0) << path;
}

static void make_entry(const std::string &path, const gen_entry &e, const std::string &outside)
{
    if (!e.hard_link.empty()) {
        ASSERT_EQ(link(e.hard_link == "@" ? outside.c_str() : e.hard_link.c_str(), path.c_str()), 0)
            << path;
        return;
    }
    int rc = 0;
    if (e.kind == 'd' && !e.path.empty())
        rc = mkdir(path.c_str(), 0700);
    if (e.kind == 'l')
        rc = symlink(e.data.c_str(), path.c_str());
    if (e.kind == 'p')
        rc = mkfifo(path.c_str(), 0600);
    if (e.kind == 'f') {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << path;
        rc = write(fd, e.data.data(), e.data.size()) == (ssize_t)e.data.size() ? 0 : -1;
        close(fd);
    }
    ASSERT_EQ(rc, 0) << path;
}

// Makes the tree at root, which exists; a hard link names the tree's path
// drawn before it, or "@" for the outside file.
static void make_gen_tree(const std::string &root, gen_tree tree, const std::string &outside)
{
    for (gen_entry &e : tree)
        if (!e.hard_link.empty() && e.hard_link != "@")
            e.hard_link = on_disk(root, e.hard_link);
    for (const gen_entry &e : tree)
        make_entry(on_disk(root, e.path), e, outside);
    // Attributes once every name exists, so that read-only directories were
    // filled; times last and children first, so that no later change moves them.
    for (const gen_entry &e : tree)
        if (e.hard_link.empty())
            set_attributes(on_disk(root, e.path), e);
    for (auto it = tree.rbegin(); it != tree.rend(); ++it)
        if (it->hard_link.empty())
            set_time(on_disk(root, it->path), it->mtime);
}

struct entry_state {
    char kind = 0;  // 'd', 'f', 'l', 'p', or '?' for anything else
    unsigned mode = 0;
    unsigned uid = 0, gid = 0;
    long long size = 0;
    long long mtime = 0, mtime_ns = 0, ctime = 0, ctime_ns = 0;
    unsigned long long ino = 0, nlink = 0;
    std::string data;  // contents of a file, text of a link
};

struct tree_state {
    std::map<std::string, entry_state> at;                 // by relative path, "" the root
    std::map<std::string, std::vector<std::string>> names;  // a directory's names, byte order
};

static void read_state(const std::string &root, const std::string &rel, tree_state &tree)
{
    std::string path = on_disk(root, rel);
    struct stat sb;
    if (lstat(path.c_str(), &sb) != 0)
        return;
    entry_state &e = tree.at[rel];
    e.kind = S_ISDIR(sb.st_mode) ? 'd' : S_ISREG(sb.st_mode) ? 'f' : S_ISLNK(sb.st_mode) ? 'l'
             : S_ISFIFO(sb.st_mode) ? 'p' : '?';
    e.mode = sb.st_mode & 07777;
    e.uid = sb.st_uid;
    e.gid = sb.st_gid;
    e.size = sb.st_size;
    e.mtime = sb.st_mtim.tv_sec;
    e.mtime_ns = sb.st_mtim.tv_nsec;
    e.ctime = sb.st_ctim.tv_sec;
    e.ctime_ns = sb.st_ctim.tv_nsec;
    e.ino = sb.st_ino;
    e.nlink = sb.st_nlink;
    if (e.kind == 'f')
        e.data = read_file(path);
    if (e.kind == 'l') {
        char text[8192];
        ssize_t n = readlink(path.c_str(), text, sizeof text);
        e.data.assign(text, n < 0 ? 0 : n);
    }
    if (e.kind != 'd')
        return;
    std::vector<std::string> &names = tree.names[rel];
    if (DIR *dir = opendir(path.c_str())) {
        while (dirent *de = readdir(dir))
            if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0)
                names.push_back(de->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());  // unsigned bytes, as the walk sorts
    for (const std::string &name : names)
        read_state(root, join(rel, name), tree);
}

static tree_state state_of(const std::string &root)
{
    tree_state tree;
    read_state(root, "", tree);
    return tree;
}

// A path as messages show it: control bytes and backslashes escaped.
static std::string shown(const std::string &path)
{
    std::string out;
    for (unsigned char c : path) {
        if (c < 32 || c == 127 || c == '\\') {
            char code[8];
            snprintf(code, sizeof code, "\\%03o", c);
            out += code;
        } else {
            out += (char)c;
        }
    }
    return out.empty() ? "(root)" : out;
}

static std::string describe_state(const entry_state &e)
{
    char text[160];
    snprintf(text, sizeof text, "%c %04o %u:%u size %lld t=%lld.%09lld c=%lld.%09lld ino %llu links %llu",
             e.kind, e.mode, e.uid, e.gid, e.size, e.mtime, e.mtime_ns, e.ctime, e.ctime_ns, e.ino,
             e.nlink);
    return text;
}

static bool same_state(const entry_state &a, const entry_state &b)
{
    return a.kind == b.kind && a.mode == b.mode && a.uid == b.uid && a.gid == b.gid &&
           a.size == b.size && a.mtime == b.mtime && a.mtime_ns == b.mtime_ns &&
           a.ctime == b.ctime && a.ctime_ns == b.ctime_ns && a.ino == b.ino &&
           a.nlink == b.nlink && a.data == b.data;
}

// Every entry that appeared, went or changed in any way (access times aside).
static std::string changes(const tree_state &before, const tree_state &after)
{
    std::string out;
    for (const auto &[path, e] : before.at) {
        auto it = after.at.find(path);
        if (it == after.at.end())
            out += "  gone: " + shown(path) + "\n";
        else if (!same_state(e, it->second))
            out += "  changed: " + shown(path) + ": " + describe_state(e) + " -> " +
                   describe_state(it->second) + (e.data != it->second.data ? " (data)" : "") + "\n";
    }
    for (const auto &[path, e] : after.at)
        if (!before.at.count(path))
            out += "  appeared: " + shown(path) + "\n";
    return out;
}

// The file outside the trees keeps its inode, contents, mode, owner and
// times; only the target names hard-linked to it may have gone, or with -H
// be joined by later names of the source inode whose first name it kept.
static std::string outside_change(const tree_state &before, const std::string &path,
                                  bool may_gain_names)
{
    tree_state after;
    read_state(path, "", after);
    if (!before.at.count(""))
        return "";
    if (!after.at.count(""))
        return "  gone: the outside file\n";
    const entry_state &a = before.at.at(""), &b = after.at.at("");
    if (b.kind == a.kind && b.ino == a.ino && b.mode == a.mode && b.uid == a.uid &&
        b.gid == a.gid && b.mtime == a.mtime && b.mtime_ns == a.mtime_ns && b.data == a.data &&
        b.nlink >= 1 && (b.nlink <= a.nlink || may_gain_names))
        return "";
    return "  changed: the outside file: " + describe_state(a) + " -> " + describe_state(b) + "\n";
}

static void remove_tree(const std::string &path)
{
    nftw(path.c_str(),
         [](const char *p, const struct stat *, int, FTW *) {
             remove(p);
             return 0;
         },
         64, FTW_DEPTH | FTW_PHYS);
}

// ---- The model of a real run ----

enum { EX_NONE, EX_EXCLUDED, EX_DIR, EX_OWNER, EX_ACCESS };
static const char *const option_words[] = {"", "", "dir", "owner", "access"};

struct run_config {
    bool no_owner = false, keep_access = false, no_time = false, hard_links = false;
    unsigned mask = 07777;
    long long compare_bytes = 0;
};

static run_config config_of(const std::vector<std::string> &options)
{
    run_config c;
    for (size_t i = 0; i < options.size(); i++) {
        const std::string &o = options[i];
        if (o == "-o")
            c.no_owner = true;
        else if (o == "-a")
            c.keep_access = true;
        else if (o == "-d")
            c.no_time = true;
        else if (o == "-H")
            c.hard_links = true;
        else if (o == "-l")
            c.mask = 0777;
        else if (o == "-s")
            c.compare_bytes = -1;
        else if (o == "-t" && ++i < options.size() && c.compare_bytes >= 0)
            c.compare_bytes = atoll(options[i].c_str());  // -s wins in either order
    }
    return c;
}

// What one target entry must be after the real run; attributes whose flag
// is clear (or mode bits outside mode_mask) are not compared.
struct expectation {
    entry_state state;
    unsigned mode_mask;
    bool owner, time, data;
};

struct model {
    const tree_state *source, *old;
    std::map<std::string, int> exceptions;  // relative target path -> EX_*
    run_config config;
    std::map<std::string, expectation> want;
    bool error = false;  // the run must fail: such a drawing is not used
};

static int exception_at(const model &m, const std::string &rel)
{
    auto it = m.exceptions.find(rel);
    return it == m.exceptions.end() ? EX_NONE : it->second;
}

// Some exception names a path strictly below rel, and none names rel itself.
static bool exception_below(const model &m, const std::string &rel)
{
    if (m.exceptions.count(rel))
        return false;
    for (const auto &[path, option] : m.exceptions)
        if (path.size() > rel.size() &&
            (rel.empty() || (path.compare(0, rel.size(), rel) == 0 && path[rel.size()] == '/')))
            return true;
    return false;
}

static const entry_state *find(const tree_state &tree, const std::string &rel)
{
    auto it = tree.at.find(rel);
    return it == tree.at.end() ? nullptr : &it->second;
}

// The old target entry and everything below it stay exactly as they were.
static void keep_whole(model &m, const std::string &rel)
{
    const entry_state *t = find(*m.old, rel);
    if (!t)
        return;
    m.want[rel] = {*t, 07777, true, true, true};
    if (t->kind == 'd')
        for (const std::string &name : m.old->names.at(rel))
            keep_whole(m, join(rel, name));
}

// A target entry the source lacks or that is in the way. Returns whether it
// stays: a directory whose listing is kept, or one holding any exception
// entry below it, emptied of the rest.
static bool model_removal(model &m, const std::string &rel, const entry_state &t)
{
    if (t.kind != 'd')
        return false;
    if (exception_at(m, rel) == EX_DIR) {
        keep_whole(m, rel);
        return true;
    }
    bool survivor = false;
    for (const std::string &name : m.old->names.at(rel)) {
        std::string child = join(rel, name);
        if (exception_at(m, child) == EX_EXCLUDED) {
            keep_whole(m, child);
            survivor = true;
        } else if (model_removal(m, child, *find(*m.old, child))) {
            survivor = true;
        }
    }
    bool below = exception_below(m, rel);
    if (!below && !survivor)
        return false;
    // An owner or access entry at rel itself hides the entries below it from
    // the removal, which then fails on the directory they kept.
    if (!below)
        m.error = true;
    m.want[rel] = {t, 07777, true, false, false};  // its time moved with the removals
    return true;
}

// Regular files: whether the data is copied.
static bool need_copy(const model &m, const entry_state &s, const entry_state &t)
{
    if (s.size != t.size || (!m.config.no_time && s.mtime != t.mtime))
        return true;
    if (m.config.compare_bytes == 0 || s.size == 0)
        return false;
    size_t n = s.size;
    if (m.config.compare_bytes > 0 && m.config.compare_bytes < s.size)
        n = (size_t)m.config.compare_bytes;
    return s.data.compare(0, n, t.data, 0, n) != 0;
}

static void model_entry(model &m, const std::string &rel, const entry_state *s,
                        const entry_state *t);

static void model_dir(model &m, const std::string &rel, const entry_state *t, int exception)
{
    std::vector<std::string> names = m.source->names.at(rel);
    if (t)
        names.insert(names.end(), m.old->names.at(rel).begin(), m.old->names.at(rel).end());
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const std::string &name : names) {
        std::string child = join(rel, name);
        const entry_state *cs = find(*m.source, child);
        const entry_state *ct = t ? find(*m.old, child) : nullptr;
        if (!cs != !ct && exception == EX_DIR) {
            keep_whole(m, child);  // one-sided names stay as they are
            continue;
        }
        model_entry(m, child, cs, ct);
    }
}

static void model_entry(model &m, const std::string &rel, const entry_state *s,
                        const entry_state *t)
{
    const run_config &c = m.config;
    int exception = exception_at(m, rel);
    if (exception == EX_EXCLUDED) {
        keep_whole(m, rel);
        return;
    }
    if (!s) {
        if (t)
            model_removal(m, rel, *t);
        return;
    }
    bool same_kind = t && t->kind == s->kind;
    if (t && !same_kind && t->kind == 'd' && s->kind != 'd' && model_removal(m, rel, *t))
        return;  // kept in place of the source's entry

    expectation e{*s, s->kind == 'l' ? 0u : c.mask, !c.no_owner, !c.no_time, true};
    // Kept modes come from the same entry staying of its kind, never from
    // an entry of another kind; a kept owner from whatever was there.
    bool keep_mode = c.keep_access || exception == EX_ACCESS;
    if (same_kind && keep_mode)
        e.state.mode = t->mode;
    if (exception == EX_OWNER && t) {
        if (same_kind) {
            e.state.uid = t->uid;
            e.state.gid = t->gid;
        } else {
            e.owner = false;  // a new entry of another kind: no rule says whose
        }
    }
    bool changed_in_place = same_kind && s->kind != 'd';
    if (s->kind == 'd') {
        model_dir(m, rel, same_kind ? t : nullptr, exception);
    } else if (s->kind == 'f' && same_kind) {
        if (need_copy(m, *s, *t)) {
            changed_in_place = false;
        } else {
            e.state.data = t->data;
            e.state.size = t->size;
            // A file with other names is replaced by a fresh copy rather
            // than given another mode or owner: then it holds the source's.
            bool other_mode = !keep_mode && ((s->mode ^ t->mode) & c.mask);
            bool other_owner = e.owner && (e.state.uid != t->uid || e.state.gid != t->gid);
            if (t->nlink > 1 && (other_mode || other_owner))
                e.data = false;
        }
    }
    // With -H a file name of an inode with several, on either side, may keep
    // its target, join its source's first name (whose data, found equal by a
    // comparison, may be that target's own) or get a copy of its own.
    if (c.hard_links && s->kind == 'f' && (s->nlink > 1 || (t && t->nlink > 1)))
        e.data = false;
    // A kept set-id mode on an entry whose owner changes: the owner setting
    // clears the bits, and nothing says whether they come back.
    if (changed_in_place && keep_mode && e.owner &&
        (e.state.uid != t->uid || e.state.gid != t->gid) && ((s->mode | t->mode) & 06000 & c.mask))
        e.mode_mask = 0;
    m.want[rel] = e;
}

static std::string brief_state(const entry_state *e)
{
    if (!e)
        return "none";
    char text[96];
    snprintf(text, sizeof text, "%c %04o %u:%u t=%lld size %lld links %llu", e->kind, e->mode,
             e->uid, e->gid, e->mtime, e->size, e->nlink);
    return text;
}

// Where an expectation came from, for the reader of a failure.
static std::string origin(const model &m, const std::string &path)
{
    static const char *const words[] = {"none", "excluded", "dir", "owner", "access"};
    return "source " + brief_state(find(*m.source, path)) + "; old target " +
           brief_state(find(*m.old, path)) + "; exception " + words[exception_at(m, path)];
}

static std::string compare_to_model(const model &m, const tree_state &after)
{
    std::string out;
    for (const auto &[path, e] : m.want) {
        const entry_state *a = find(after, path);
        const entry_state &w = e.state;
        std::string what;
        if (!a) {
            what = std::string(" missing (want ") + w.kind + ")";
        } else if (a->kind != w.kind) {
            what = std::string(" kind ") + a->kind + ", want " + w.kind;
        } else {
            char text[96];
            if ((a->mode ^ w.mode) & e.mode_mask) {
                snprintf(text, sizeof text, " mode %04o, want %04o", a->mode & e.mode_mask,
                         w.mode & e.mode_mask);
                what += text;
            }
            if (e.owner && (a->uid != w.uid || a->gid != w.gid)) {
                snprintf(text, sizeof text, " owner %u:%u, want %u:%u", a->uid, a->gid, w.uid, w.gid);
                what += text;
            }
            if (e.time && a->mtime != w.mtime) {
                snprintf(text, sizeof text, " time %lld, want %lld", a->mtime, w.mtime);
                what += text;
            }
            if (e.data && w.kind != 'd' && w.kind != 'p' && a->data != w.data)
                what += w.kind == 'l' ? " link text \"" + shown(a->data) + "\", want \"" +
                                            shown(w.data) + "\""
                                      : " contents of " + std::to_string(a->size) +
                                            " bytes, want " + std::to_string(w.size);
        }
        if (!what.empty())
            out += "  " + shown(path) + ":" + what + "\n" + "      " + origin(m, path) + "\n";
    }
    for (const auto &[path, a] : after.at)
        if (!m.want.count(path))
            out += "  " + shown(path) + ": should not exist (" + a.kind + ")\n      " + origin(m, path) + "\n";
    return out;
}

// ---- Outputs ----

// What inspect mode must print the same as the real run: the elapsed time
// read as 0, the banner's inspect suffix and the byte counts left out.
static std::string comparable(const std::string &out)
{
    static const char *const byte_lines[] = {"Statistics: source read: ", "Statistics: target read: ",
                                             "Statistics: written: "};
    std::string text;
    for (std::string line : lines_of(out)) {
        if (line.rfind("Elapsed time ", 0) == 0)
            line = "Elapsed time 0:00:00" + line.substr(line.find(','));
        if (line.rfind("Mirroring ", 0) == 0 && line.size() >= 14 &&
            line.compare(line.size() - 14, 14, ", inspect mode") == 0)
            line.resize(line.size() - 14);
        bool bytes = false;
        for (const char *prefix : byte_lines)
            bytes = bytes || line.rfind(prefix, 0) == 0;
        if (!bytes)
            text += line + "\n";
    }
    return text;
}

// Lines of b that a does not have are marked "+", lines of a that b lacks
// "-", with two lines of context.
static std::string line_diff(const std::string &a_text, const std::string &b_text)
{
    std::vector<std::string> a = lines_of(a_text), b = lines_of(b_text);
    size_t n = a.size(), k = b.size();
    std::vector<std::vector<int>> common(n + 1, std::vector<int>(k + 1, 0));
    for (size_t i = n; i-- > 0;)
        for (size_t j = k; j-- > 0;)
            common[i][j] = a[i] == b[j] ? common[i + 1][j + 1] + 1
                                        : std::max(common[i + 1][j], common[i][j + 1]);
    std::vector<std::string> marked;
    size_t i = 0, j = 0;
    while (i < n || j < k) {
        if (i < n && j < k && a[i] == b[j])
            marked.push_back("  " + a[i++]), j++;
        else if (j < k && (i == n || common[i][j + 1] >= common[i + 1][j]))
            marked.push_back("+ " + b[j++]);
        else
            marked.push_back("- " + a[i++]);
    }
    std::vector<bool> near(marked.size(), false);
    for (size_t x = 0; x < marked.size(); x++)
        if (marked[x][0] != ' ')
            for (size_t y = x >= 2 ? x - 2 : 0; y < marked.size() && y <= x + 2; y++)
                near[y] = true;
    std::string out;
    for (size_t x = 0; x < marked.size(); x++) {
        if (near[x])
            out += "  " + marked[x] + "\n";
        else if (x == 0 || near[x - 1])
            out += "  ...\n";
    }
    return out;
}

static bool is_action_line(const std::string &line)
{
    static const char *const labels[] = {
        "Removing file ----------->", "Removing link ----------->", "Removing subtree -------->",
        "Creating directory ------>", "Creating file ----------->", "Replacing file ---------->",
        "Creating named pipe ----->", "Setting link ------------>", "Setting owner for ------->",
        "Setting owner for link -->", "Setting access for ------>", "Setting times for ------->"};
    for (const char *label : labels)
        if (line.rfind(label, 0) == 0)
            return true;
    return false;
}

static std::string run_summary(const char *what, const run_result &r)
{
    return std::string(what) + ": exit status " + std::to_string(r.status) + "\n" +
           "  standard output:\n" + r.out + "  standard error:\n" + r.err;
}

// ---- One seed ----

// The program resolves its operands and the directories of exception paths;
// with a link operand, the exception paths are written through it.
enum { OPERANDS_ABSOLUTE, OPERANDS_RELATIVE, OPERANDS_LINK };

struct seed_case {
    gen_tree source, target;
    gen_entry outside;  // kind 0 when no target file links to it
    std::vector<std::string> options;
    int operands;                // OPERANDS_*: how the pair is written
    std::string exception_file;  // "" for -e none
    model expected;
};

// A path as an exception file writes it: a backslash before "#" would begin
// an escape, so it is itself written as one.
static std::string escaped_path(const std::string &path)
{
    std::string out;
    for (size_t i = 0; i < path.size(); i++)
        out += path.compare(i, 2, "\\#") == 0 ? std::string("\\#134") : std::string(1, path[i]);
    return out;
}

// Paths below the target are written through written_root (a link to it,
// whose directories the program resolves); the root itself as resolved, as
// the last name of a path is never resolved.
static std::string exception_text(const std::map<std::string, int> &exceptions,
                                  const std::string &target_root,
                                  const std::string &written_root, prng &g)
{
    std::vector<std::string> lines;
    for (const auto &[path, option] : exceptions) {
        std::string line = escaped_path(on_disk(path.empty() ? target_root : written_root, path));
        if (option != EX_EXCLUDED)
            line += std::string(chance(g, 20) ? "\t" : " ") + option_words[option];
        lines.push_back(line + "\n");
    }
    for (size_t i = lines.size(); i > 1; i--)
        std::swap(lines[i - 1], lines[below(g, (int)i)]);  // the program sorts them
    std::string text = chance(g, 20) ? "# drawn exceptions\n\n" : "";
    for (const std::string &line : lines)
        text += line;
    return text;
}

// An exception file can name only paths without blanks, tabs or newlines,
// and a carriage return at a line's end would belong to the path.
static bool nameable(const std::string &path)
{
    return path.find_first_of(" \t\n\r") == std::string::npos;
}

static std::map<std::string, int> draw_exceptions(prng &g, const tree_state &source,
                                                  const tree_state &target)
{
    std::map<std::string, int> exceptions;
    if (!chance(g, 65))
        return exceptions;
    std::vector<std::string> paths;
    for (const tree_state *tree : {&source, &target})
        for (const auto &[path, e] : tree->at)
            if (!path.empty() && nameable(path)) {
                paths.push_back(path);
                if (e.kind == 'd' && chance(g, 10))
                    paths.push_back(join(path, "absent"));
            }
    int count = 1 + below(g, 5);
    for (int i = 0; i < count && !paths.empty(); i++) {
        std::string path = chance(g, 5) ? "" : paths[below(g, (int)paths.size())];
        int r = below(g, 100);
        exceptions[path] = r < 35 ? EX_EXCLUDED : r < 60 ? EX_DIR : r < 80 ? EX_OWNER : EX_ACCESS;
    }
    return exceptions;
}

class random_tree : public tree_test, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        const char *tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvern-random-XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr) << templ;
        // The program prints paths with links resolved; so must the expectations.
        char *real = realpath(templ.c_str(), nullptr);
        ASSERT_NE(real, nullptr);
        root = real;
        free(real);
        chmod(root.c_str(), 0755);
    }

    std::string seed_dir, outside_path, exceptions_path;

    // Draws the seed's trees and options, and makes the trees on disk.
    void draw_case(uint64_t seed, seed_case &c)
    {
        drawing d{{seed * 0x2545f4914f6cdd1dull + 1}, running_as_root(), 0};
        d.depth_limit = 2 + below(d.g, 4);
        draw_root(d, c.source);
        draw_children(d, c.source, "", {});
        draw_source_links(d, c.source);
        c.target = derive_target(d, c.source);
        keep_possible_links(c.target);
        c.outside = {};
        draw_hard_links(d, c.target, c.outside);
        c.options = option_sets[below(d.g, (int)option_sets.size())];
        c.operands = below(d.g, 4) == 0 ? OPERANDS_RELATIVE : chance(d.g, 25) ? OPERANDS_LINK
                                                                              : OPERANDS_ABSOLUTE;

        remove_tree(seed_dir);
        ASSERT_EQ(mkdir(seed_dir.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(src.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(dst.c_str(), 0700), 0);
        if (c.outside.kind) {
            make_entry(outside_path, {"@", 'f', 0, -1, -1, 0, c.outside.data, ""}, "");
            set_attributes(outside_path, c.outside);
            set_time(outside_path, c.outside.mtime);
        }
        make_gen_tree(src, c.source, outside_path);
        make_gen_tree(dst, c.target, outside_path);
    }

    void check_seed(uint64_t seed, std::string &failure, std::string &details);
};

static void model_run(model &m, const tree_state &source, const tree_state &old)
{
    m.source = &source;
    m.old = &old;
    m.want.clear();
    m.error = false;
    model_entry(m, "", find(source, ""), find(old, ""));
}

void random_tree::check_seed(uint64_t seed, std::string &failure, std::string &details)
{
    seed_dir = root + "/" + std::to_string(seed);
    src = seed_dir + "/src";
    dst = seed_dir + "/dst";
    outside_path = seed_dir + "/outside";
    exceptions_path = seed_dir + "/exceptions";
    std::string first_real, first_after;
    for (size_t v = 0; v < variants.size(); v++) {
        seed_case c;
        draw_case(seed, c);
        if (HasFatalFailure())
            return;
        tree_state source = state_of(src), old = state_of(dst), outside;
        read_state(outside_path, "", outside);
        prng g{seed ^ 0x5bd1e995ull};
        model &m = c.expected;
        m.config = config_of(c.options);
        m.exceptions.clear();
        // Exceptions are drawn again while the model says the run must fail.
        if (nameable(dst)) {
            for (int tries = 0; tries < 6; tries++) {
                m.exceptions = tries < 5 ? draw_exceptions(g, source, old)
                                         : std::map<std::string, int>{};
                model_run(m, source, old);
                if (!m.error)
                    break;
            }
        } else {
            model_run(m, source, old);
        }
        if (!m.exceptions.empty()) {
            std::string written_root = c.operands == OPERANDS_LINK ? seed_dir + "/target-link" : dst;
            c.exception_file = exception_text(m.exceptions, dst, written_root, g);
            write_file(exceptions_path, c.exception_file);
        }
        std::vector<std::string> args = c.options;
        for (const std::string &extra : variants[v])
            args.push_back(extra);
        std::string source_operand = src, target_operand = dst;
        if (c.operands == OPERANDS_RELATIVE) {  // the runs start in root
            source_operand = src.substr(root.size() + 1);
            target_operand = "./" + dst.substr(root.size() + 1) + "/";
        } else if (c.operands == OPERANDS_LINK) {
            target_operand = seed_dir + "/target-link";
            ASSERT_EQ(symlink("dst", target_operand.c_str()), 0);
        }
        args.insert(args.end(), {"-e", c.exception_file.empty() ? "none" : exceptions_path,
                                 source_operand, target_operand});
        std::vector<std::string> inspect_args = args;
        inspect_args.insert(inspect_args.begin(), "-i");

        std::ostringstream fail;
        std::string options_text;
        for (const std::string &a : args)
            options_text += (options_text.empty() ? "" : " ") + shown(a);

        std::string source_text = describe_tree(src), target_text = describe_tree(dst);
        run_result inspect = run(inspect_args);
        tree_state source_now = state_of(src), target_now = state_of(dst), outside_now;
        read_state(outside_path, "", outside_now);
        std::string changed = changes(source, source_now) + changes(old, target_now) +
                              changes(outside, outside_now);
        if (!changed.empty())
            fail << "inspect mode changed the trees:\n" << changed;

        run_result real = run(args);
        tree_state after = state_of(dst);
        bool errors = !real.err.empty() || (real.status != 0 && real.status != 1);
        if (errors) {
            fail << "the real run reported errors, which these trees should not cause\n";
        } else {
            if (comparable(inspect.out) != comparable(real.out))
                fail << "inspect output (-) differs from the real run's (+):\n"
                     << line_diff(comparable(inspect.out), comparable(real.out));
            if (inspect.status != real.status || !inspect.err.empty())
                fail << "inspect mode: exit status " << inspect.status << ", real run "
                     << real.status << "; inspect standard error:\n" << inspect.err;
            std::string wrong = compare_to_model(m, after);
            if (!wrong.empty())
                fail << "the target differs from the mirror expected:\n" << wrong;
        }
        bool joins = config_of(c.options).hard_links;
        changed = changes(source, state_of(src)) + outside_change(outside, outside_path, joins);
        if (!changed.empty())
            fail << "the real run changed the source or the file outside the trees:\n" << changed;

        run_result second = run(args);
        std::string acted;
        for (const std::string &line : lines_of(second.out))
            if (is_action_line(line))
                acted += "  " + line + "\n";
        if (second.status != 0 || !second.err.empty() || !acted.empty())
            fail << "the second run did not find the mirror current: exit status " << second.status
                 << "\n" << acted << (second.err.empty() ? "" : "  standard error:\n" + second.err);
        changed = changes(after, state_of(dst)) + changes(source, state_of(src)) +
                  outside_change(outside, outside_path, joins);
        if (!changed.empty())
            fail << "the second run changed the trees:\n" << changed;

        // Another variant must do exactly what the first did; times are left
        // out, since those a run gives kept directories are its own.
        std::string real_text = comparable(real.out), after_text = describe_tree(dst, false);
        if (v == 0) {
            first_real = real_text;
            first_after = after_text;
        } else if (real_text != first_real || after_text != first_after) {
            fail << "the run with " << options_text << " differs from the first variant's:\n"
                 << line_diff(first_real, real_text) << line_diff(first_after, after_text);
        }

        if (!fail.str().empty()) {
            failure = fail.str();
            std::ostringstream d;
            d << "options: " << options_text << "\n"
              << "exception file:\n" << (c.exception_file.empty() ? "(none)\n" : c.exception_file)
              << "source tree:\n" << source_text
              << "target tree before the run:\n" << target_text
              << "target tree after the run:\n" << describe_tree(dst)
              << run_summary("inspect run", inspect) << run_summary("real run", real)
              << run_summary("second run", second);
            details = d.str();
            return;
        }
    }
    remove_tree(seed_dir);
}

static void seed_range(uint64_t *first, uint64_t *count)
{
    *first = 1;
    *count = DEFAULT_SEEDS;
    const char *value = getenv("TOLVERN_RANDOM_SEEDS");
    if (!value || !*value)
        return;
    char *end;
    *first = strtoull(value, &end, 10);
    *count = *end == ':' ? strtoull(end + 1, nullptr, 10) : 1;
}

TEST_P(random_tree, mirrors)
{
#ifndef TOLVERN_TSAN
    // Every seed runs with -j 1 and -j 8 already; the suite's second pass,
    // with -j 8 for every other run, would only repeat them. Under
    // ThreadSanitizer that pass is the only one, so it runs them.
    const char *jobs = getenv("TOLVERN_TEST_JOBS");
    if (jobs && strcmp(jobs, "1") != 0)
        GTEST_SKIP() << "the seeds run with -j 1 and -j 8 in the suite's -j 1 pass";
#endif
    uint64_t first, count;
    seed_range(&first, &count);
    std::string failed;
    int failures = 0;
    for (uint64_t i = GetParam(); i < count; i += SHARDS) {
        uint64_t seed = first + i;
        std::string failure, details;
        check_seed(seed, failure, details);
        if (HasFatalFailure())
            return;
        if (failure.empty())
            continue;
        // One line per failing seed, for tests/random_trees.sh to collect.
        printf("random tree seed %llu failed\n", (unsigned long long)seed);
        fflush(stdout);
        failed += " " + std::to_string(seed);
        if (++failures <= DETAILED_FAILURES)
            ADD_FAILURE() << "seed " << seed << " (reproduce with TOLVERN_RANDOM_SEEDS=" << seed
                          << ":1 tolvern_tests --gtest_filter='seeds/random_tree.*')\n"
                          << failure << details;
    }
    EXPECT_EQ(failures, 0) << "failing seeds:" << failed;
}

INSTANTIATE_TEST_SUITE_P(seeds, random_tree, ::testing::Range(0, (int)SHARDS));
