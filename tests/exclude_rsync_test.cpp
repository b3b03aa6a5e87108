// exclude_rsync_test.cpp - the exclude patterns against rsync's on seeded
// random trees: for each seed a random set of patterns of every kind, and
// the tree tolvern leaves must equal the one "rsync -a --delete" leaves from
// the same source and target. Skipped where rsync is not installed.
//
// Directory names and the names of other entries are drawn apart, so that
// no name is a directory on one side and something else on the other: there
// a directory pattern leaves the entry out on both sides here, while rsync
// sends or deletes it by the kind on each side.
#include "harness.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct prng {
    uint64_t state;
};

uint64_t next(prng &g)
{
    uint64_t z = (g.state += 0x9e3779b97f4a7c15ull);  // splitmix64
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

int below(prng &g, int n)
{
    return (int)(next(g) % (uint64_t)n);
}

template <size_t N> const char *pick(prng &g, const char *const (&pool)[N])
{
    return pool[below(g, (int)N)];
}

const char *const dir_names[] = {"d0", "d1", "d2", "build", "cache", "node_modules", "tmp.d",
                                 "src"};
const char *const file_names[] = {"a.o", "b.o", "c.c", "notes~", "x.tmp", "core.1", "keep",
                                  "f1", "f2", "f[1]", "eep", "ab.o", "README"};

// The patterns, by kind; each seed takes some of every kind.
const char *const plain_names[] = {"a.o", "keep", "cache", "f1", "README"};
const char *const suffixes[] = {"*.o", "*~", "*.tmp", "*.c"};
const char *const anchored[] = {"/d0", "/build/", "/d1/f2", "/keep", "/*.o"};
const char *const dir_only[] = {"cache/", "node_modules/", "d2/", "*.d/", "/src/"};
const char *const wild_names[] = {"f?", "core.[0-9]*", "[ab].o", "[!k]eep", "f\\[1]", "?.c"};
const char *const paths[] = {"d0/f1", "d1/*.c", "*/keep", "src/*/a.o", "d0/**/x.tmp"};
const char *const double_stars[] = {"**/tmp.d", "/d0/**", "d1/**/f2", "**/build/*.o", "**.c"};
const char *const triples[] = {"build/***", "d2/***", "/src/***"};

struct tree_maker {
    prng g;
    std::string description;  // make_tree's lines
};

void add_entries(tree_maker &t, const std::string &dir, int depth)
{
    int files = 1 + below(t.g, 5);
    std::vector<std::string> used;
    auto fresh = [&](const char *name) {
        for (const std::string &u : used)
            if (u == name)
                return false;
        used.push_back(name);
        return true;
    };
    for (int i = 0; i < files; i++) {
        const char *name = pick(t.g, file_names);
        if (!fresh(name))
            continue;
        std::string path = dir.empty() ? name : dir + "/" + name;
        if (below(t.g, 6) == 0)
            t.description += "l " + path + " " + (below(t.g, 2) ? "f1" : "../x") + "\n";
        else
            t.description += "f " + path + " v" + std::to_string(below(t.g, 3)) +
                             (below(t.g, 4) == 0 ? " m=0600" : "") + "\n";
    }
    if (depth >= 3)
        return;
    int dirs = below(t.g, depth == 0 ? 5 : 3);
    for (int i = 0; i < dirs; i++) {
        const char *name = pick(t.g, dir_names);
        if (!fresh(name))
            continue;
        std::string path = dir.empty() ? name : dir + "/" + name;
        t.description += "d " + path + "\n";
        add_entries(t, path, depth + 1);
    }
}

std::vector<std::string> draw_patterns(prng &g)
{
    std::vector<std::string> out;
    auto some = [&](auto &pool) {
        int n = below(g, 3);  // none, one or two of this kind
        for (int i = 0; i < n; i++)
            out.push_back(pick(g, pool));
    };
    some(plain_names);
    some(suffixes);
    some(anchored);
    some(dir_only);
    some(wild_names);
    some(paths);
    some(double_stars);
    some(triples);
    return out;
}

// A rule for the list or a filter file: an include or an exclude of a
// pattern of any kind, includes of directories among them so that
// "- *" at the end leaves something.
std::string draw_rule(prng &g)
{
    static const char *const dir_includes[] = {"*/", "d0/", "*.d/", "/d1/", "src/"};
    const char *pattern;
    switch (below(g, 7)) {
    case 0: pattern = pick(g, plain_names); break;
    case 1: pattern = pick(g, suffixes); break;
    case 2: pattern = pick(g, anchored); break;
    case 3: pattern = pick(g, dir_only); break;
    case 4: pattern = pick(g, wild_names); break;
    case 5: pattern = pick(g, paths); break;
    default: pattern = pick(g, dir_includes); break;
    }
    return std::string(below(g, 3) == 0 ? "+ " : "- ") + pattern;
}

std::string draw_rule_file(prng &g, bool per_directory)
{
    std::string text;
    int n = 1 + below(g, 3);
    for (int i = 0; i < n; i++) {
        if (per_directory && below(g, 10) == 0)
            text += "!\n";
        text += draw_rule(g) + "\n";
    }
    return text;
}

// The directories of a make_tree description.
std::vector<std::string> dirs_of(const std::string &description)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < description.size()) {
        size_t end = description.find('\n', at);
        std::string line = description.substr(at, end - at);
        if (line.rfind("d ", 0) == 0)
            out.push_back(line.substr(2));
        at = end + 1;
    }
    return out;
}

}  // namespace

class exclude_against_rsync : public tree_test {
protected:
    // Fresh trees, each its own drawing, so that names are on both sides,
    // on one side only, or differ in contents, mode or kind (file or link).
    void draw_trees(uint64_t source_seed, uint64_t target_seed, tree_maker *source,
                    tree_maker *target)
    {
        shell("rm -rf '" + src + "' '" + dst + "' '" + root + "/peer'");
        *source = tree_maker{{source_seed}, ""};
        add_entries(*source, "", 0);
        *target = tree_maker{{target_seed}, ""};
        add_entries(*target, "", 0);
        mkdir(src.c_str(), 0755);
        mkdir(dst.c_str(), 0755);
        make_tree(src, source->description);
        make_tree(dst, target->description);
    }
    // The target mirrored by tolvern with args and, on a copy of it in
    // root/peer, by rsync_command; then a directory the source lacks, kept
    // for what it holds, gets one time on both sides (it has the time of
    // its last change on each: not compared).
    void mirror_both(std::vector<std::string> args, const std::string &rsync_command)
    {
        ASSERT_EQ(shell("cp -a '" + dst + "' '" + root + "/peer'").status, 0);
        args.insert(args.end(), {"$S", "$T"});
        run_result r = run(args);
        EXPECT_EQ(r.err, "");
        EXPECT_LE(r.status, 1);
        shell_result peer = shell(rsync_command + " '" + src + "/' '" + root + "/peer/' 2>&1");
        EXPECT_EQ(peer.status, 0) << peer.out;
        for (const std::string &tree : {dst, root + "/peer"})
            shell("cd '" + tree + "' && find . -type d | while IFS= read -r d; do "
                  "[ -d '" + src + "'/\"$d\" ] || touch -d @" + std::to_string(BASE_TIME) +
                  " \"$d\"; done");
    }
};

TEST_F(exclude_against_rsync, random_trees_and_patterns)
{
    if (shell("command -v rsync >/dev/null 2>&1").status != 0)
        GTEST_SKIP() << "rsync is not installed";
    for (uint64_t seed = 1; seed <= 40; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        tree_maker source, target;
        draw_trees(seed * 7919, seed * 104729, &source, &target);

        prng g{seed};
        std::vector<std::string> patterns = draw_patterns(g);
        std::vector<std::string> args{"-q", "-e", "none"};
        std::string rsync = "rsync -a --delete";
        for (const std::string &p : patterns) {
            args.push_back("--exclude=" + p);
            rsync += " --exclude='" + p + "'";
        }
        mirror_both(args, rsync);
        std::string all;
        for (const std::string &p : patterns)
            all += " " + p;
        EXPECT_EQ(describe_tree(dst), describe_tree(root + "/peer"))
            << "patterns:" << all << "\nsource:\n" << source.description << "target:\n"
            << target.description;
    }
}

// Rule lists of includes and excludes in order, merge files in their
// places, and per-directory filter files (-F, rsync's ": .tolvern-filter"),
// with --delete-excluded and --prune-empty-dirs (rsync's -m) drawn too. A
// directory's filter file is the same on both sides where both hold the
// directory: rsync's receiver reads the target's copy before it deletes.
TEST_F(exclude_against_rsync, random_rule_lists_and_filter_files)
{
    if (shell("command -v rsync >/dev/null 2>&1").status != 0)
        GTEST_SKIP() << "rsync is not installed";
    for (uint64_t seed = 1; seed <= 80; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        tree_maker source, target;
        draw_trees(seed * 6151, seed * 92821, &source, &target);

        prng g{seed * 31337};
        std::vector<std::string> args{"-q", "-e", "none"};
        std::string rsync = "rsync -a --delete";
        std::string shown;
        bool per_directory = below(g, 2) == 0;
        if (per_directory) {
            args.push_back("-F");
            rsync += " --filter=': .tolvern-filter'";
            shown += " -F";
            std::vector<std::string> dirs{""};
            for (const std::string &d : dirs_of(source.description + target.description))
                dirs.push_back(d);
            for (const std::string &d : dirs) {
                prng h{seed * 1000003 + std::hash<std::string>{}(d)};
                if (below(h, 2) != 0)
                    continue;
                std::string text = draw_rule_file(h, true);
                shown += "\n  " + (d.empty() ? "." : d) + "/.tolvern-filter: " + text;
                for (const std::string &tree : {src, dst}) {
                    struct stat sb;
                    std::string dir = d.empty() ? tree : tree + "/" + d;
                    if (stat(dir.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode))
                        write_file(dir + "/.tolvern-filter", text);
                }
            }
        }
        int rules = below(g, 6);
        for (int i = 0; i < rules; i++) {
            std::string rule;
            if (below(g, 5) == 0) {
                std::string file = root + "/merge" + std::to_string(i);
                std::string text = draw_rule_file(g, false);
                write_file(file, text);
                rule = "merge " + file;
                shown += "\n  merge: " + text;
            } else {
                rule = draw_rule(g);
                shown += "\n  " + rule;
            }
            args.push_back("--filter=" + rule);
            rsync += " --filter='" + rule + "'";
        }
        if (below(g, 3) == 0) {
            args.push_back("--exclude=*");
            rsync += " --exclude='*'";
            shown += "\n  - *";
        }
        if (below(g, 3) == 0) {
            args.push_back("--delete-excluded");
            rsync += " --delete-excluded";
            shown += " --delete-excluded";
        }
        if (below(g, 3) == 0) {
            args.push_back("--prune-empty-dirs");
            rsync += " -m";
            shown += " --prune-empty-dirs";
        }
        // The filter files' writing moved their directories' times within
        // the second a run compares; each side's removals would then leave
        // times that differ in nanoseconds alone.
        for (const std::string &tree : {src, dst})
            shell("find '" + tree + "' -exec touch -h -d @" + std::to_string(BASE_TIME) + " {} +");
        mirror_both(args, rsync);
        EXPECT_EQ(describe_tree(dst), describe_tree(root + "/peer"))
            << "rules:" << shown << "\nsource:\n" << source.description << "target:\n"
            << target.description;
    }
}
