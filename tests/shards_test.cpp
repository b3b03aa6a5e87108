// shards_test.cpp - one mirror split over processes: --shard=top, then N
// runs of --shard=K/N, against one run of the same options on the same
// start trees. The trees must come out equal (every attribute), the action
// lines of all the logs together must be one run's (as a multiset: the
// processes run apart), and their statistics must add up to one run's.
// Then the split's own rules: a shard without its top run, --shard=auto
// from each launcher's environment, and the usage errors.
#include "harness.h"
#include "run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>

namespace {

// splitmix64: the same trees on every platform.
struct prng {
    // The whole sequence follows from this one number, so a seed alone brings back the trees and
    // exceptions of a failing run. Adding, dropping or reordering a draw anywhere changes
    // everything drawn after it.
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // n must be above zero, since it is the divisor. The result runs from 0 to n - 1, so below(5)
    // can index an array of five.
    int below(int n) { return (int)(next() % (uint64_t)n); }
    // The values 0 to 99 are compared with percent: chance(60) holds for 0 to 59, chance(0) for
    // none of them and chance(100) for all.
    bool chance(int percent) { return below(100) < percent; }
};

// One entry of a drawn tree, as a make_tree line.
struct drawn {
    std::string path;  // relative
    char kind;         // d f l p
    unsigned mode;
    long time;
    int ns;
    int owner;         // uid and gid; -1: the test's own
    std::string data;  // a file's contents, a link's text
};

// The draws below give the lengths of these arrays as plain numbers (8 names, 5 modes of each
// sort, 4 owners), so an array and its draw must change together. Eight short names make the same
// name turn up at several levels, which tells anchored patterns such as /b/ from unanchored ones
// such as d/.
const char *const names[] = {"a", "b", "c", "d", "e", "x.o", "y.o", "M2"};
const unsigned dir_modes[] = {0755, 0700, 0555, 0750, 02775};
const unsigned file_modes[] = {0644, 0600, 0755, 0444, 04755};
const int owners[] = {-1, -1, 1, 1000};

// Writes the kind, the path, the data if any, then the attributes. A file c/x.o holding v1, mode
// 0444 and 5 ns past BASE_TIME, gives "f c/x.o v1 m=0444 t=<BASE_TIME>.000000005". Data left over
// in an entry that is neither a file nor a link is not written, which lets derive_target change a
// copied entry's kind without clearing it.
std::string line_of(const drawn &e, bool owners_too)
{
    char attrs[96];
    // The nanoseconds are padded to nine digits because they stand after a decimal point: 5
    // unpadded would read as half a second.
    snprintf(attrs, sizeof attrs, " t=%ld.%09d", e.time, e.ns);
    std::string s(1, e.kind);
    s += " " + e.path;
    if (e.kind == 'f' || e.kind == 'l')
        s += " " + e.data;
    // A symbolic link gets no mode, as Linux offers no way to set one, so the mode held for a link
    // has no effect.
    if (e.kind != 'l') {
        char m[16];
        snprintf(m, sizeof m, " m=%04o", e.mode);
        s += m;
    }
    s += attrs;
    // Giving files to another owner needs root, so the caller passes false without it. The owner
    // is still drawn then, which keeps the later draws the same.
    if (owners_too && e.owner >= 0)
        s += " o=" + std::to_string(e.owner) + ":" + std::to_string(e.owner);
    return s + "\n";
}

// Expects e.kind to be set and leaves it alone. It fills in mode, time and owner, and data for
// files and links only, so how many numbers it takes from g depends on the kind.
void draw_attributes(prng &g, drawn &e)
{
    e.mode = e.kind == 'd' ? dir_modes[g.below(5)] : e.kind == 'p' ? 0644 : file_modes[g.below(5)];
    // Only root can fill a directory that is read-only as it is made.
    if (e.mode == 0555 && !running_as_root())
        e.mode = 0755;
    // below(4) can be 0 too, so about 70 in 100 entries keep BASE_TIME (60, and a quarter of the
    // other 40). The rest are one, two or three whole days later.
    e.time = BASE_TIME + (g.chance(60) ? 0 : g.below(4) * 86400);
    // Most times are whole seconds; the others differ from them in the fraction alone when the
    // seconds agree, which a comparison by seconds would miss.
    e.ns = g.chance(70) ? 0 : g.below(1000000000);
    e.owner = owners[g.below(4)];
    // The three possible contents are all two bytes long, so a redrawn file often differs from its
    // source in content while its size stays equal.
    if (e.kind == 'f')
        e.data = "v" + std::to_string(g.below(3));
    else if (e.kind == 'l')
        e.data = g.chance(50) ? "a" : "../zz";
}

// Appends a directory's entries in preorder, each directory before what it holds, as derive_target
// relies on when it drops a subtree. Directories are drawn at depths 1 to 3 only, so the recursion
// ends with entries at depth 4.
void draw_dir(prng &g, std::vector<drawn> &tree, const std::string &dir, int depth)
{
    // The top level gets 3 to 7 tries, so a source is never almost empty; a deeper directory gets
    // 0 to 4 and may stay empty.
    int count = depth == 1 ? 3 + g.below(5) : g.below(5);
    std::set<std::string> used;
    for (int i = 0; i < count; i++) {
        std::string name = names[g.below(8)];
        // A name already used in this directory is skipped and not drawn again, so count is an
        // upper bound.
        if (!used.insert(name).second)
            continue;
        drawn e;
        e.path = dir.empty() ? name : dir + "/" + name;
        int k = g.below(100);
        // Out of 100: 45 directories, 40 files, 10 links and 5 pipes. At depth 4 the directories'
        // share falls to files, making 85.
        e.kind = depth < 4 && k < 45 ? 'd' : k < 85 ? 'f' : k < 95 ? 'l' : 'p';
        draw_attributes(g, e);
        tree.push_back(e);
        if (e.kind == 'd')
            draw_dir(g, tree, e.path, depth + 1);
    }
}

// True for what lies strictly inside dir, at whatever depth. The test for the slash keeps "ab/c"
// from counting as below "a", and the size test makes path[dir.size()] a valid character. A path
// is not below itself.
bool below(const std::string &path, const std::string &dir)
{
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
}

// The target: the source partly mirrored already, partly changed, with
// whole subtrees missing, entries of another kind, and names (subtrees
// among them) the source lacks.
std::vector<drawn> derive_target(prng &g, const std::vector<drawn> &source)
{
    std::vector<drawn> target;
    std::set<std::string> dropped;  // not in the target, nor anything below
    for (const drawn &s : source) {
        // The source is in preorder, so a dropped directory is in the set before its contents come
        // up here, and they are all passed over.
        bool gone = false;
        for (const std::string &d : dropped)
            gone = gone || below(s.path, d);
        if (gone)
            continue;
        // Out of 100: 12 entries are missing, 6 are of another kind, 17 have redrawn attributes
        // and perhaps contents, and 65 are exact copies.
        int k = g.below(100);
        drawn t = s;
        if (k < 12) {
            dropped.insert(s.path);
            continue;
        } else if (k < 18) {
            // Another kind: a directory becomes a file, anything else a directory.
            t.kind = s.kind == 'd' ? 'f' : 'd';
            draw_attributes(g, t);
            // The source's entries below must go as well: a directory that became a file cannot
            // hold them.
            dropped.insert(s.path);
            target.push_back(t);
            if (t.kind == 'd' && g.chance(50))
                target.push_back(drawn{t.path + "/old", 'f', 0644, BASE_TIME, 0, -1, "old"});
            continue;
        } else if (k < 35) {
            draw_attributes(g, t);
            t.kind = s.kind;
        }
        target.push_back(t);
        // s.kind is still the target's kind here, because entries that changed kind have left the
        // loop. "gone" is not in names, so it cannot collide with a source entry.
        if (s.kind == 'd' && g.chance(15)) {
            // A name the source lacks, maybe a whole subtree.
            drawn extra{s.path + "/gone", g.chance(50) ? 'd' : 'f', 0755, BASE_TIME, 0, -1, "x"};
            if (extra.kind == 'f')
                extra.mode = 0644;
            target.push_back(extra);
            // The extra subtree is two levels deep with a file, a directory and a link in it, so
            // removing it takes a real descent and not one rmdir.
            if (extra.kind == 'd') {
                target.push_back(drawn{extra.path + "/in", 'f', 0644, BASE_TIME, 0, -1, "in"});
                target.push_back(drawn{extra.path + "/sub", 'd', 0700, BASE_TIME, 0, -1, ""});
                target.push_back(drawn{extra.path + "/sub/deep", 'l', 0777, BASE_TIME, 0, -1, "q"});
            }
        }
    }
    if (g.chance(60))
        target.push_back(drawn{"gone-top", 'd', 0755, BASE_TIME, 0, -1, ""});
    // Drawn apart from the directory itself, so this file may come without its parent. The loop
    // that builds ordered then leaves it out, as "gone-top" never enters made.
    if (g.chance(50))
        target.push_back(drawn{"gone-top/x", 'f', 0644, BASE_TIME, 0, -1, "x"});
    std::stable_sort(target.begin(), target.end(),
                     [](const drawn &a, const drawn &b) { return a.path < b.path; });
    // Parents before children: "a" before "a/b" whatever sorts between.
    std::vector<drawn> ordered;
    std::set<std::string> made;
    // An entry is placed once its parent is, and made keeps later passes from placing it twice.
    // The longest path has six parts, such as a/b/c/gone/sub/deep, so six passes are enough even
    // if each were to place one level only.
    for (size_t pass = 0; pass < 6; pass++)
        for (const drawn &t : target) {
            size_t slash = t.path.rfind('/');
            std::string parent = slash == std::string::npos ? "" : t.path.substr(0, slash);
            if (!made.count(t.path) && (parent.empty() || made.count(parent))) {
                made.insert(t.path);
                ordered.push_back(t);
            }
        }
    return ordered;
}

std::string description(const std::vector<drawn> &tree, bool owners_too)
{
    std::string d;
    for (const drawn &e : tree)
        d += line_of(e, owners_too);
    return d;
}

// The option sets a seed draws from; $W is the work directory.
const std::vector<std::vector<std::string>> option_sets = {
    {}, {}, {"-q"}, {"-s"}, {"-d"}, {"-o"}, {"-l"}, {"-a"}, {"-v"}, {"-i"}, {"-x"},
    {"-X"}, {"-m", "M"}, {"--exclude=*.o"}, {"--exclude=/b/", "--exclude=c/a"},
    {"--exclude=d/"}, {"-e", "$W/except"}, {"-e", "$W/except", "-s"},
    {"--backup-dir=$W/kept"}, {"--link-dest=$W/link"}, {"-i", "-e", "$W/except"},
    {"--include=*/", "--include=*.o", "--exclude=*", "--prune-empty-dirs"},
    {"--exclude=*.o", "--exclude=/c/", "--delete-excluded"},
    {"--include=b/a", "--exclude=a", "--exclude=e/", "--include=/d/**", "--exclude=b"},
};

// Exceptions on each level: the paths of some target entries, some with
// an option word.
std::string draw_exceptions(prng &g, const std::string &target_root,
                            const std::vector<drawn> &source, const std::vector<drawn> &target)
{
    // Paths are kept apart from their option words, so no path is listed twice, even with
    // different words. Up to four exceptions come out, and a repeated draw makes them fewer.
    std::set<std::string> paths;
    const char *words[] = {"", "", " dir", " owner", " access"};
    std::string text;
    for (int i = 0; i < 4; i++) {
        const std::vector<drawn> &from = g.chance(50) ? source : target;
        // Has to come before the draw, since below(0) would divide by zero. A target can be empty
        // when every source entry was dropped.
        if (from.empty())
            continue;
        const drawn &e = from[g.below((int)from.size())];
        if (!paths.insert(e.path).second)
            continue;
        // The path is absolute and lies in the target, even for an entry taken from the source, so
        // an exception may also name something the target lacks.
        text += target_root + "/" + e.path + words[g.below(5)] + "\n";
    }
    return text;
}

// The lines of stdout and stderr that name what was done: all but the
// banners, the pair's report and the progress lines, which each process
// has of its own.
std::multiset<std::string> action_lines(const run_result &r)
{
    std::multiset<std::string> lines;
    // Nothing on stdout counts until the first line starting with "Mirroring ". Lines before it
    // would be repeated by each process, and the sum over the shards could not equal one run's.
    bool walking = false;  // the lists of patterns and exceptions come first
    for (const std::string &l : lines_of(r.out)) {
        walking = walking || l.rfind("Mirroring ", 0) == 0;
        if (walking && !l.empty() && l.rfind("Mirroring ", 0) != 0 &&
            l.rfind("Elapsed time ", 0) != 0 && l.rfind("Statistics: ", 0) != 0 &&
            l.rfind("Current ", 0) != 0)
            lines.insert(l);
    }
    // Errors are kept as lines too, under a prefix, so a message that moves between stdout and
    // stderr shows up as a difference.
    for (const std::string &l : lines_of(r.err))
        lines.insert("stderr: " + l);
    return lines;
}

// The "totals" of a summary file, by name.
std::map<std::string, long long> summary_totals(const std::string &path)
{
    std::map<std::string, long long> totals;
    std::string text = read_file(path);
    size_t at = text.find("\"totals\"");
    // Bounds the scan to this object, which must hold no nested one. Without "totals" in the text
    // both searches give npos, the loop does not start and the map stays empty.
    size_t end = text.find('}', at);
    while (at != std::string::npos && (at = text.find('"', at + 1)) < end) {
        size_t close = text.find('"', at + 1);
        std::string name = text.substr(at + 1, close - at - 1);
        totals[name] = atoll(text.c_str() + text.find(':', close) + 1);
        // Relies on each counter having a line of its own: going to the line's end steps over the
        // value, and the next quote is either in the following line or past the closing brace,
        // which ends the loop.
        at = text.find('\n', close);
    }
    return totals;
}

// A multiset iterates in sorted order, so two logs with the same lines in another order give the
// same text. Comparing texts lets a failed check show which lines differ, and repeated lines still
// count.
std::string shown(const std::multiset<std::string> &lines)
{
    std::string s;
    for (const std::string &l : lines)
        s += l + "\n";
    return s;
}

// Names come out in the map's order, so equal totals give equal text. A counter present on one
// side only is a difference, even at zero.
std::string shown(const std::map<std::string, long long> &totals)
{
    std::string s;
    for (const auto &[name, n] : totals)
        s += name + "=" + std::to_string(n) + " ";
    return s;
}

class shards : public tree_test {
protected:
    // The one run and the split runs all use this same path, one after another, because the paths
    // appear in the logs and in the exceptions file, and the logs are compared word for word.
    std::string work() const { return root + "/w"; }
    std::string subst(const std::string &word) const
    {
        std::string w = word;
        for (size_t at; (at = w.find("$W")) != std::string::npos;)
            w.replace(at, 2, work());
        return w;
    }
    // The start trees in the work directory, fresh.
    void make_start(const std::string &source, const std::string &target,
                    const std::string &link, const std::string &exceptions)
    {
        // The empty string comes first: it makes the work directory that the other four go into.
        // mkdir fails on an existing directory, so leftovers of an earlier run are reported and
        // not mixed in.
        for (const char *dir : {"", "/src", "/dst", "/link", "/kept"})
            ASSERT_EQ(mkdir((work() + dir).c_str(), 0755), 0);
        make_tree(work() + "/src", source);
        make_tree(work() + "/dst", target);
        make_tree(work() + "/link", link);
        write_file(work() + "/except", exceptions);
    }
    // extra is the --shard option, or empty for the one run, which adds nothing. The summary path
    // lies outside the work directory, so the file is not part of the compared trees.
    run_result run_with(const std::vector<std::string> &options, const std::string &extra,
                        const std::string &summary)
    {
        std::vector<std::string> args;
        for (const std::string &o : options)
            args.push_back(subst(o));
        // Looks for the separate word -e. Option sets that bring their own exceptions file keep
        // it; the others get "-e none".
        if (args.empty() || std::find(args.begin(), args.end(), "-e") == args.end())
            args.insert(args.begin(), {"-e", "none"});
        if (!extra.empty())
            args.push_back(extra);
        args.push_back("--summary=" + summary);
        args.push_back(work() + "/src");
        args.push_back(work() + "/dst");
        return run(args);
    }
    // The trees after a run, a time the run set to its own clock (a kept
    // directory whose contents changed) read as "now".
    std::string trees() const
    {
        // The source is described along with the target and the kept files, so a run that altered
        // its source, or kept other files than one run does, fails the comparison as well.
        std::string text = describe_tree(work() + "/dst") + "--- kept\n" +
                           describe_tree(work() + "/kept") + "--- source\n" +
                           describe_tree(work() + "/src");
        // Only the leading digits of the clock are matched: at 1712345678 this is " t=17", which
        // covers every time from 1700000000 to 1799999999. Two runs some seconds apart therefore
        // both read "now".
        std::string now = " t=" + std::to_string(time(nullptr) / 100000000);
        for (size_t at = 0; (at = text.find(now, at)) != std::string::npos;) {
            size_t end = text.find_first_of(" \n", at + 1);
            text.replace(at, end - at, " t=now");
            // Steps over the six characters of " t=now" just written.
            at += 6;
        }
        return text;
    }
};

}  // namespace

// Seeded random trees mirrored by one run, then by top and 1, 3 and 7
// shards at depths 1 and 2, each on fresh copies of the same start trees.
TEST_F(shards, split_runs_add_up_to_one_run)
{
    const int seeds = (int)option_sets.size();
    bool owners_too = running_as_root();
    for (int seed = 1; seed <= seeds; seed++) {
        // A generator of its own for each seed: what a seed draws does not depend on the seeds
        // before it.
        prng g{(uint64_t)seed * 7919};
        std::vector<drawn> source;
        draw_dir(g, source, "", 1);
        // The option set {"-m", "M"} names this entry, and names has no plain "M", so every source
        // is given one.
        source.insert(source.begin(), drawn{"M", 'f', 0644, BASE_TIME, 0, -1, "m"});
        std::vector<drawn> target = derive_target(g, source);
        // Drawn after the target from the same generator, so the --link-dest tree is another
        // variation of the source and not a copy of the target.
        std::vector<drawn> link = derive_target(g, source);
        std::string exceptions = draw_exceptions(g, work() + "/dst", source, target);
        // Every option set, in turn.
        const std::vector<std::string> &options = option_sets[seed % option_sets.size()];
        std::string sd = description(source, owners_too), td = description(target, owners_too),
                    ld = description(link, owners_too);
        for (int depth = 1; depth <= 2; depth++) {
            std::string depth_option = "--shard-depth=" + std::to_string(depth);
            std::string where = "seed " + std::to_string(seed) + ", " + depth_option + ", options";
            for (const std::string &o : options)
                where += " " + o;
            SCOPED_TRACE(where + "\nsource:\n" + sd + "target:\n" + td + "exceptions:\n" +
                         exceptions);

            make_start(sd, td, ld, exceptions);
            run_result one = run_with(options, "", root + "/one.json");
            std::multiset<std::string> one_lines = action_lines(one);
            std::map<std::string, long long> one_totals = summary_totals(root + "/one.json");
            std::string one_trees = trees();
            // Moves the finished tree aside, so that make_start can make the same path again for
            // the split runs.
            ASSERT_EQ(rename(work().c_str(), (root + "/one-" + std::to_string(seed) + "-" +
                                              std::to_string(depth)).c_str()), 0);

            for (int n : {1, 3, 7}) {
                SCOPED_TRACE("N = " + std::to_string(n));
                make_start(sd, td, ld, exceptions);
                // For N = 3 the parts are top, 0/3, 1/3 and 2/3, run one after another. Top has to
                // be first: a shard fails on a directory that top has not made.
                std::vector<std::string> parts{"--shard=top"};
                for (int k = 0; k < n; k++)
                    parts.push_back("--shard=" + std::to_string(k) + "/" + std::to_string(n));
                std::multiset<std::string> lines;
                std::map<std::string, long long> totals;
                int largest = 0;
                for (const std::string &part : parts) {
                    std::vector<std::string> with = options;
                    with.push_back(depth_option);
                    // Each part writes the same summary file, so its totals are added up before
                    // the next part overwrites it.
                    run_result r = run_with(with, part, root + "/part.json");
                    std::multiset<std::string> l = action_lines(r);
                    lines.insert(l.begin(), l.end());
                    for (const auto &[name, count] : summary_totals(root + "/part.json"))
                        totals[name] += count;
                    // The split's status is its parts' largest, as a launcher would report it: top
                    // ending with 1 and every shard with 0 must match one run that ended with 1.
                    largest = std::max(largest, r.status);
                }
                EXPECT_EQ(largest, one.status);
                EXPECT_EQ(shown(lines), shown(one_lines)) << "one run's log:\n" << one.out;
                EXPECT_EQ(shown(totals), shown(one_totals));
                EXPECT_EQ(trees(), one_trees) << one.out << one.err;
                shell("rm -rf '" + work() + "'");
                // The first case that fails ends the test. Its trace already holds both trees and
                // the exceptions, and later cases would bury it.
                if (HasFailure())
                    return;
            }
        }
    }
}

namespace {

// The help text that follows a usage error.
std::string help_text()
{
    // The stream allocates the buffer, and text and size are dependable only after fclose, so the
    // copy is made after it and the buffer is then freed here.
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    print_help(out, TOLVERN_BINARY);
    fclose(out);
    std::string s(text, size);
    free(text);
    return s;
}

// Must name every variable that a test sets through set_launcher; one left out would stay set for
// the following rows.
const char *const launcher_variables[] = {
    "SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_MIN", "SLURM_ARRAY_TASK_COUNT", "SLURM_PROCID",
    "SLURM_NTASKS", "OMPI_COMM_WORLD_RANK", "OMPI_COMM_WORLD_SIZE", "PMI_RANK", "PMI_SIZE",
};

// Sets the launcher's variables for the runs of the test (the test's own
// environment, which the runs inherit), none but these.
void set_launcher(const std::vector<std::pair<const char *, const char *>> &env)
{
    // Clearing comes first, so the tests give the same result when they are themselves started by
    // Slurm or mpirun.
    for (const char *name : launcher_variables)
        unsetenv(name);
    for (const auto &[name, value] : env)
        setenv(name, value, 1);
}

// Two directories at depth 1, a in shard 0 of 2 and b in shard 1, and a
// file beside them; a marked directory as --shard=top leaves it.
const char *const two_dirs = "d a\nf a/f1 one\nd b\nf b/f2 two\nf top t\n";
const char *const after_top = "d a m=0700 t=0.999999999\nd b m=0700 t=0.999999999\nf top t\n";

}  // namespace

TEST_F(shards, top_then_each_shard)
{
    // Added to the expected report of rows that really copy a file's contents. The inspect row
    // counts a creation but copies nothing, so it goes without.
    std::string made = small_copy_bytes();
    // The first three rows are one split mirror in steps: each starts from the tree that the one
    // before it must leave, written out so that the row stands alone. Top's count of 4 is the
    // root, a, b and top; each shard's 1 is the file in its directory. At depth 2, top's 5 are the
    // root, a, a/x, a/y and a/h, and the 4 created are all but the root.
    run_rows({
        {"top makes each directory at depth D empty and marked, its contents left",
         two_dirs, "", {"-e", "none", "--shard=top", "--summary=$R/s-%K.json", "$S", "$T"}, 1,
         banner() + "Creating directory ------> $T/a\nCreating directory ------> $T/b\n"
                    "Creating file -----------> $T/top\nSetting times for -------> $T\n" +
             report(1, compared(4) + statistic("created", 3) + made),
         "", after_top, {}, true, true, 0, false, false, {},
         [this] { EXPECT_EQ(access((root + "/s-top.json").c_str(), F_OK), 0); }},
        {"a shard fills its marked directory quietly, as one run fills one it made", two_dirs,
         after_top, {"-e", "none", "--shard=0/2", "--summary=$R/s-%K.json", "$S", "$T"}, 1,
         banner() + report(1, compared(1) + statistic("created", 1) + made), "",
         "d a\nf a/f1 one\nd b m=0700 t=0.999999999\nf top t\n", {}, true, true, 0, false, false,
         {}, [this] { EXPECT_EQ(access((root + "/s-0.json").c_str(), F_OK), 0); }},
        {"the other shard completes the mirror", two_dirs,
         "d a\nf a/f1 one\nd b m=0700 t=0.999999999\nf top t\n",
         {"-e", "none", "--shard=1/2", "$S", "$T"}, 1,
         banner() + report(1, compared(1) + statistic("created", 1) + made), ""},
        {"an existing directory at depth D: its contents and attributes are its shard's lines",
         two_dirs, "d a m=0700\nf a/old x\nd b\nf b/f2 two\nf top t\n",
         {"-e", "none", "--shard=0/2", "$S", "$T"}, 1,
         banner() + "Creating file -----------> $T/a/f1\nRemoving file -----------> $T/a/old\n"
                    "Setting access for ------> $T/a : 755\nSetting times for -------> $T/a\n" +
             report(1, compared(2) + statistic("removed", 1) + statistic("created", 1) + made),
         "", "d a\nf a/f1 one\nd b\nf b/f2 two\nf top t\n"},
        {"and none of top's", two_dirs, "d a m=0700\nf a/old x\nd b\nf b/f2 two\nf top t\n",
         {"-e", "none", "--shard=top", "$S", "$T"}, 0, banner() + report(0, compared(4)), "",
         E2E_UNCHANGED},
        {"top replaces a file at depth D by a marked directory; what the source lacks is top's",
         "d a\nf a/f1 one\n", "f a x\nd gone\nf gone/g g\n",
         {"-e", "none", "--shard=top", "$S", "$T"}, 1,
         banner() + "Removing file -----------> $T/a\nCreating directory ------> $T/a\n"
                    "Removing subtree --------> $T/gone\nSetting times for -------> $T\n" +
             report(1, compared(4) + statistic("removed", 3) + statistic("created", 1)),
         "", "d a m=0700 t=0.999999999\n"},
        {"a shard changes nothing above depth D and leaves what is not its own", two_dirs,
         "d a m=0700 t=0.999999999\nd b m=0700 t=0.999999999\nf top old\nf gone g\n",
         {"-e", "none", "--shard=1/2", "$S", "$T"}, 1,
         banner() + report(1, compared(1) + statistic("created", 1) + made), "",
         "d a m=0700 t=0.999999999\nd b\nf b/f2 two\nf top old\nf gone g\n"},
        {"a shard without its top run: that directory fails, the walk goes on", two_dirs, "d b\n",
         {"-e", "none", "--shard-depth=1", "--shard=0/2", "$S", "$T"}, 2,
         banner() + "Elapsed time 0:00:00, rc -1\n",
         "Target directory $T/a is missing: run --shard=top first\n", E2E_UNCHANGED},
        {"inspect mode: a missing directory is the one top's run makes", two_dirs, "",
         {"-i", "-e", "none", "--shard=0/2", "$S", "$T"}, 1,
         banner("$S", "$T", true) + report(1, compared(1) + statistic("created", 1)), "",
         E2E_UNCHANGED},
        {"--shard-depth=2: top makes the directories at depth 2, and mirrors above",
         "d a\nd a/x\nf a/x/f one\nd a/y\nf a/y/g two\nf a/h three\n", "",
         {"-e", "none", "--shard-depth=2", "--shard=top", "$S", "$T"}, 1,
         banner() + "Creating directory ------> $T/a\nSetting times for -------> $T\n" +
             report(1, compared(5) + statistic("created", 4) + made),
         "", "d a\nd a/x m=0700 t=0.999999999\nd a/y m=0700 t=0.999999999\nf a/h three\n"},
    });
}

// Every launcher's variables here come to shard 1 of 2, so one expected result serves all: b
// filled, a still marked. For the job array K is 11 - 10 = 1 of 2. Had srun's 0 of 1 been taken
// instead, a would have been filled too.
TEST_F(shards, shard_from_the_launchers_environment)
{
    struct launcher {
        const char *name;
        std::vector<std::pair<const char *, const char *>> env;
    } launchers[] = {
        // A job array's task also has srun's variables, which it outranks.
        {"Slurm job array", {{"SLURM_ARRAY_TASK_ID", "11"}, {"SLURM_ARRAY_TASK_MIN", "10"},
                             {"SLURM_ARRAY_TASK_COUNT", "2"}, {"SLURM_PROCID", "0"},
                             {"SLURM_NTASKS", "1"}}},
        {"srun", {{"SLURM_PROCID", "1"}, {"SLURM_NTASKS", "2"}}},
        {"Open MPI", {{"OMPI_COMM_WORLD_RANK", "1"}, {"OMPI_COMM_WORLD_SIZE", "2"}}},
        {"MPICH", {{"PMI_RANK", "1"}, {"PMI_SIZE", "2"}}},
    };
    std::vector<e2e_row> rows;
    for (const launcher &l : launchers)
        rows.push_back({std::string("shard 1 of 2 from ") + l.name, two_dirs, after_top,
                        {"-e", "none", "--shard=auto", "$S", "$T"}, 1,
                        banner() + report(1, compared(1) + statistic("created", 1) +
                                                 small_copy_bytes()),
                        "", "d a m=0700 t=0.999999999\nd b\nf b/f2 two\nf top t\n", {}, true,
                        true, 0, false, false, [env = l.env] { set_launcher(env); }});
    run_rows(rows);
    // The variables live in the test process itself, so they are cleared for the tests that run
    // after this one.
    set_launcher({});
}

// Each refusal must end with status 8, print nothing on stdout, put its message and the help text
// on stderr, and leave the target as it was.
TEST_F(shards, usage_errors)
{
    const std::string help = help_text();
    // An empty env still matters: it clears the launchers' variables, without which the message
    // listing them as unset would not hold. In the last row rank 2 of 2 is refused because K must
    // be below N, and the message then lists only the variables found.
    struct refusal {
        std::vector<std::pair<const char *, const char *>> env;
        std::vector<std::string> args;
        std::string err;
    } refusals[] = {
        {{}, {"--shard=2/2"},
         "Wrong value for option --shard (top, auto, or K/N with 0 <= K < N): 2/2\n"},
        {{}, {"--shard=top", "--shard-depth=0"},
         "Wrong depth for option --shard-depth (a whole number from 1 to 2048): 0\n"},
        {{}, {"--shard-depth=2"}, "Option --shard-depth takes effect with --shard only: 2\n"},
        {{}, {"-H", "--shard=0/4"}, "Option -H cannot be used with --shard: 0/4\n"},
        {{}, {"--shard=auto"},
         "Option --shard=auto found no shard K of N (0 <= K < N) in: SLURM_ARRAY_TASK_ID unset, "
         "SLURM_PROCID unset, OMPI_COMM_WORLD_RANK unset, PMI_RANK unset\n"},
        {{{"OMPI_COMM_WORLD_RANK", "2"}, {"OMPI_COMM_WORLD_SIZE", "2"}}, {"--shard=auto"},
         "Option --shard=auto found no shard K of N (0 <= K < N) in: OMPI_COMM_WORLD_RANK=2, "
         "OMPI_COMM_WORLD_SIZE=2\n"},
    };
    std::vector<e2e_row> rows;
    for (const refusal &r : refusals) {
        std::vector<std::string> args = r.args;
        args.insert(args.end(), {"-e", "none", "$S", "$T"});
        rows.push_back({r.args.back(), "f a x\n", "", args, 8, "", r.err + help, E2E_UNCHANGED, {},
                        true, true, 0, false, false, [env = r.env] { set_launcher(env); }});
    }
    run_rows(rows);
    set_launcher({});
}
