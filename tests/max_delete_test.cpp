// max_delete_test.cpp - --max-delete=N and --max-delete=P%: a pair whose
// walk would remove more target entries than the limit is refused whole,
// nothing in it changed, the other pairs mirrored; the count under and over
// and exactly at each limit, what stays uncounted, kind changes, moves to a
// backup directory, inspect mode, and the count against what real runs
// remove on random trees.
#include "harness.h"

#include <sys/stat.h>

#include <map>
#include <random>
#include <sstream>

static const char *const source_tree =
    "f keep newer\n"
    "d d\n"
    "f d/x 1\n"
    "f new 1\n"
    "f other 1\n";
// Six entries go: gone, and old with the four below it. The file keep is
// updated, which is no removal, and new is made, which is no target entry.
// Ten target entries in all.
static const char *const target_tree =
    "f keep old\n"
    "d d\n"
    "f d/x 1\n"
    "f gone a\n"
    "d old\n"
    "f old/a 1\n"
    "d old/sub\n"
    "f old/sub/b 2\n"
    "l old/l a\n"
    "f other 1\n";

static std::vector<std::string> args_with(std::vector<std::string> options)
{
    options.insert(options.end(), {"-e", "none", "$S", "$T"});
    return options;
}

static std::string refused(long n, const std::string &limit, const std::string &source = "$S",
                           const std::string &target = "$T")
{
    return "Pair " + source + " to " + target + " would remove " + std::to_string(n) +
           (n == 1 ? " entry" : " entries") + ", over --max-delete=" + limit + ": not mirrored\n";
}

// The log of the base trees mirrored, as a run without --max-delete writes it.
static std::string mirrored_log(bool inspect = false)
{
    return banner("$S", "$T", inspect) +
           "Removing file -----------> $T/gone\n"
           "Replacing file ----------> $T/keep\n"
           "Creating file -----------> $T/new\n"
           "Removing subtree --------> $T/old\n"
           "Setting times for -------> $T\n" +
           report(1, compared(12) + statistic("removed", 7) + statistic("created", 1) +
                         statistic("replaced", 1) +
                         (inspect ? "" : small_copy_bytes()));
}

class max_delete : public tree_test {
protected:
    // A run's log with the root named $R, so that runs on fresh roots
    // compare; elapsed times read as 0:00:00.
    std::string in_root(const std::string &log) const
    {
        std::string out = without_elapsed(log);
        for (size_t at; (at = out.find(root)) != std::string::npos;)
            out.replace(at, root.size(), "$R");
        return out;
    }

    // A run under its limit is the run without --max-delete (its first
    // argument) on the same trees, line for line, counts and tree the same.
    void expect_as_without_limit(const std::string &name, const std::string &source,
                                 const std::string &target, const std::vector<std::string> &args,
                                 const std::string &exceptions = "",
                                 const run_options &options = {})
    {
        SCOPED_TRACE(name);
        run_result runs[2];
        std::string trees[2];
        for (int i = 0; i < 2; i++) {
            fresh_trees(source, target);
            write_file(root + "/exceptions", expand(exceptions));
            if (options.uid >= 0)
                give_tree(root, options.uid);
            runs[i] = run(i == 0 ? args : std::vector<std::string>(args.begin() + 1, args.end()),
                          options);
            runs[i].out = in_root(runs[i].out);
            runs[i].err = in_root(runs[i].err);
            // A directory kept for what stays in it keeps the time the
            // run gave it.
            trees[i] = describe_tree(dst, false);
        }
        EXPECT_EQ(runs[0].out, runs[1].out);
        EXPECT_EQ(runs[0].err, runs[1].err);
        EXPECT_EQ(runs[0].status, runs[1].status);
        EXPECT_EQ(trees[0], trees[1]);
    }
};

TEST_F(max_delete, limits_under_at_and_over)
{
    std::vector<e2e_row> rows{
        // One pinned in full: what a run without the limit writes.
        {"at the limit", source_tree, target_tree, args_with({"--max-delete=6"}), 1,
         mirrored_log(), ""},
        {"nothing to remove under 0", source_tree, source_tree, args_with({"--max-delete=0"}), 0,
         banner() + report(0, compared(6)), ""},
    };
    // The same trees under each limit: refused above it. 6 of 10 entries
    // is 60%.
    for (const char *limit : {"5", "0", "59.99%", "59.9%", "0%"})
        rows.push_back({std::string("over --max-delete=") + limit, source_tree, target_tree,
                        args_with({std::string("--max-delete=") + limit}), 2, "", refused(6, limit),
                        E2E_UNCHANGED});
    run_rows(rows);

    for (const char *limit : {"7", "100%", "60%", "60.0%", "60.01%"})
        expect_as_without_limit(std::string("under --max-delete=") + limit, source_tree, target_tree,
                                args_with({std::string("--max-delete=") + limit}));
}

// What stays is not counted: an exception's entry and the directories above
// it, an excluded entry; a kind change counts what makes way; moves count
// as removals do.
TEST_F(max_delete, what_is_counted)
{
    // The directory old and its four entries make way for a file, the file
    // d for a directory, the link l for a pipe; the file x, of the same kind
    // on both sides, is updated: 7.
    const std::string changed_source = "f old 1\nd d\nf d/y 1\np l\nf x new\n";
    const std::string changed_target =
        "d old\nf old/a 1\nd old/sub\nf old/sub/b 2\nl old/l a\nf d 1\nl l x\nf x older\n";
    // A target directory the source lacks, holding 50 files.
    std::string fifty = "d many\n";
    for (int i = 0; i < 50; i++)
        fifty += "f many/" + std::to_string(i) + " x\n";
    const std::string exceptions = "$T/old/sub\n";
    const std::string listed = "\nExceptions:\n $T/old/sub   \nExceptions end\n";
    const std::string excluded = "\nExcluded by pattern:\n b\nExcluded by pattern end\n";
    std::vector<e2e_row> rows{
        // old/sub stays for its exception, and old for it: gone, old/a and
        // old/l go.
        {"an exception keeps a subtree", source_tree, target_tree,
         {"--max-delete=2", "-e", "$R/exceptions", "$S", "$T"}, 2, listed, refused(3, "2"),
         E2E_UNCHANGED},
        // old/sub/b is left out, old/sub and old stay above it: 3 of 10.
        {"an excluded entry keeps its directories", source_tree, target_tree,
         args_with({"--max-delete=29.99%", "--exclude=b"}), 2, excluded, refused(3, "29.99%"),
         E2E_UNCHANGED},
        // The directory old is left out, and what it holds is none of the
        // target's entries: 1 of 6.
        {"an excluded directory's entries are not the target's", source_tree, target_tree,
         args_with({"--max-delete=16.66%", "--exclude=old/"}), 2,
         "\nExcluded by pattern:\n old/\nExcluded by pattern end\n", refused(1, "16.66%"),
         E2E_UNCHANGED},
        {"kinds changed", changed_source, changed_target, args_with({"--max-delete=6"}), 2, "",
         refused(7, "6"), E2E_UNCHANGED},
        {"a subtree of 51 entries", "", fifty, args_with({"--max-delete=50"}), 2, "",
         refused(51, "50"), E2E_UNCHANGED},
        // The directory old goes whole into the backup directory in a run,
        // but each of its five entries counts. None is made when refused.
        {"moves to a backup directory", source_tree, target_tree,
         args_with({"--max-delete=5", "--backup-dir=$R/bk"}), 2, "", refused(6, "5"), E2E_UNCHANGED,
         {{"$R/bk", ""}}},
        {"inspect mode", source_tree, target_tree, args_with({"-i", "--max-delete=5"}), 2, "",
         refused(6, "5"), E2E_UNCHANGED},
    };
    for (e2e_row &r : rows)
        r.prepare = [this, exceptions] { write_file(root + "/exceptions", expand(exceptions)); };
    run_rows(rows);

    expect_as_without_limit("an exception keeps a subtree, at the limit", source_tree, target_tree,
                            {"--max-delete=3", "-e", "$R/exceptions", "$S", "$T"}, exceptions);
    expect_as_without_limit("an excluded entry keeps its directories, at the limit", source_tree,
                            target_tree, args_with({"--max-delete=30%", "--exclude=b"}));
    expect_as_without_limit("an excluded directory's entries are not the target's, at the limit",
                            source_tree, target_tree, args_with({"--max-delete=16.67%", "--exclude=old/"}));
    expect_as_without_limit("kinds changed, at the limit", changed_source, changed_target,
                            args_with({"--max-delete=7"}));
    expect_as_without_limit("a subtree of 51 entries, at the limit", "", fifty,
                            args_with({"--max-delete=51"}));
    expect_as_without_limit("moves to a backup directory, at the limit", source_tree, target_tree,
                            args_with({"--max-delete=6", "--backup-dir=$R/bk"}));
    expect_as_without_limit("inspect mode, at the limit", source_tree, target_tree,
                            args_with({"--max-delete=6", "-i"}));
}

// Directories the count opens as it reads their status and then does not
// enter (left out by a rule for directories, pruned as empty, in the way of
// a file) are closed again: forty of each under a limit of 32 descriptors
// leave the run as it is without the limit.
TEST_F(max_delete, directories_not_entered_under_a_descriptor_limit)
{
    std::string source, target;
    for (int i = 0; i < 40; i++) {
        std::string n = std::to_string(i);
        source += "d skip" + n + "\nf skip" + n + "/a 1\nd empty" + n + "\nf file" + n + " 1\n";
        target += "d skip" + n + "\nf skip" + n + "/a 2\nd empty" + n + "\nd file" + n +
                  "\nf file" + n + "/b 1\n";
    }
    run_options limited;
    limited.nofile = 32;
    expect_as_without_limit("left out by a rule for directories", source, target,
                            args_with({"--max-delete=200", "--exclude=skip*/"}), "", limited);
    expect_as_without_limit("pruned as empty", source, target,
                            args_with({"--max-delete=200", "--prune-empty-dirs"}), "", limited);
}

// A directory the count cannot read counts as inspect mode counts it (the
// directory alone) and prints nothing: its failure is reported once, by the
// walk that follows.
TEST_F(max_delete, failure_reported_once)
{
    std::string why = nobody_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    const std::string target = "d old m=0\nf old/a 1\nf old/b 2\n";
    run_options nobody;
    nobody.uid = nobody.gid = NOBODY;
    run_rows({{"over the limit", "", target, args_with({"--max-delete=0"}), 2, "", refused(1, "0"),
               E2E_UNCHANGED, {}, true, true, 0, true}});
    expect_as_without_limit("at the limit", "", target, args_with({"--max-delete=1"}), "", nobody);
}

// A refused pair is one error line; the pairs after it are mirrored, and
// the run's status is that of a failed entry.
TEST_F(max_delete, refused_pair_among_others)
{
    std::vector<e2e_row> rows{
        {"the first pair refused", source_tree, target_tree,
         {"--max-delete=1", "-e", "none", "$S", "$T", "$R/s2", "$R/t2"}, 2,
         banner("$R/s2", "$R/t2") +
             "Removing file -----------> $R/t2/stale\n"
             "Setting times for -------> $R/t2\n" +
             report(1, compared(3) + statistic("removed", 1)),
         refused(6, "1"), E2E_UNCHANGED, {{"$R/t2", "f a 1\n"}}},
        {"the second pair refused", source_tree, target_tree,
         {"--max-delete=1", "-e", "none", "$R/s2", "$R/t2", "$S", "$T"}, 2,
         banner("$R/s2", "$R/t2") +
             "Removing file -----------> $R/t2/stale\n"
             "Setting times for -------> $R/t2\n" +
             report(1, compared(3) + statistic("removed", 1)),
         refused(6, "1"), E2E_UNCHANGED, {{"$R/t2", "f a 1\n"}}},
    };
    for (e2e_row &r : rows)
        r.prepare = [this] {
            for (const char *dir : {"/s2", "/t2"})
                mkdir((root + dir).c_str(), 0755);
            make_tree(root + "/s2", "f a 1\n");
            make_tree(root + "/t2", "f a 1\nf stale 2\n");
        };
    run_rows(rows);
}

// Random trees, a source and a target drawn from it with entries dropped,
// changed in kind or contents, and added: the count that refuses a pair is
// exactly what a run of it removes, found from the target before and after
// (an entry gone, or of another kind). Under each of a few option sets.
struct random_pair {
    std::string source, target;
};

static std::string random_children(std::mt19937 &g, const std::string &dir, int depth)
{
    static const char *const names[] = {"a", "b", "c", "core", "d", "e"};
    std::string out;
    for (const char *name : names) {
        if (g() % 3 != 0)
            continue;
        std::string path = dir.empty() ? name : dir + "/" + name;
        switch (g() % (depth < 3 ? 5 : 3)) {
        case 0: out += "f " + path + " x" + std::to_string(g() % 3) + "\n"; break;
        case 1: out += "l " + path + " t" + std::to_string(g() % 2) + "\n"; break;
        case 2: out += "p " + path + "\n"; break;
        default: out += "d " + path + "\n" + random_children(g, path, depth + 1);
        }
    }
    return out;
}

// The target: each entry of the source kept, dropped, of another kind or
// other contents, or given a subtree the source lacks; below a dropped or
// replaced directory nothing of the source's; and a subtree only the target
// has at the top.
static random_pair random_trees(unsigned seed)
{
    std::mt19937 g(seed);
    random_pair p{random_children(g, "", 0), ""};
    std::istringstream lines(p.source);
    std::string line, dropped = "\x01";
    while (std::getline(lines, line)) {
        char kind = line[0];
        std::string path = line.substr(2, line.find(' ', 2) - 2);
        if (path.rfind(dropped + "/", 0) == 0)
            continue;
        switch (g() % 6) {
        case 0: dropped = path; break;
        case 1:
            if (kind == 'd') {
                p.target += "f " + path + " other\n";
                dropped = path;
            } else {
                p.target += "d " + path + "\n" + random_children(g, path, 2);
            }
            break;
        case 2:
            p.target += line + "\n";
            if (kind == 'd')
                p.target += "d " + path + "/new\n" + random_children(g, path + "/new", 3);
            break;
        case 3: p.target += kind == 'f' ? "f " + path + " changed\n" : line + "\n"; break;
        default: p.target += line + "\n";
        }
    }
    p.target += "d only\n" + random_children(g, "only", 1);
    return p;
}

// The target entries a run removed, from describe_tree before and after:
// each name gone, or there as another kind.
static long removed_between(const std::string &before, const std::string &after)
{
    std::map<std::string, char> kinds;
    for (const std::string &line : lines_of(after))
        kinds[line.substr(2, line.find(' ', 2) - 2)] = line[0];
    long removed = 0;
    for (const std::string &line : lines_of(before)) {
        auto found = kinds.find(line.substr(2, line.find(' ', 2) - 2));
        removed += found == kinds.end() || found->second != line[0];
    }
    return removed;
}

TEST_F(max_delete, count_is_what_a_run_removes_on_random_trees)
{
    const std::vector<std::vector<std::string>> option_sets{
        {"-e", "none"},
        {"-e", "none", "--exclude=c"},
        {"-e", "none", "--exclude=d/"},
        {"-e", "$R/exceptions"},
        {"-e", "none", "--backup-dir=$R/bk"},
    };
    int refusals = 0;
    for (unsigned seed = 1; seed <= 16; seed++) {
        random_pair p = random_trees(seed);
        for (const std::vector<std::string> &options : option_sets) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", " + options.back() + "\n" + p.source +
                         "--- target:\n" + p.target);
            std::vector<std::string> args = options;
            args.insert(args.end(), {"$S", "$T"});
            auto limited = [&](long n) {
                std::vector<std::string> a = args;
                a.insert(a.begin(), "--max-delete=" + std::to_string(n));
                return a;
            };
            auto fresh = [&] {
                fresh_trees(p.source, p.target);
                write_file(root + "/exceptions", expand("$T/a\n$T/d/b\n"));
            };
            fresh();
            std::string before = describe_tree(dst);
            run_result plain = run(args);
            std::string after = describe_tree(dst, false);
            std::string plain_out = in_root(plain.out), plain_err = in_root(plain.err);
            long removed = removed_between(before, after);
            if (removed > 0) {
                refusals++;
                fresh();
                run_result r = run(limited(removed - 1));
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(r.err, expand(refused(removed, std::to_string(removed - 1))));
                EXPECT_EQ(r.out.find("Mirroring"), std::string::npos);
                EXPECT_EQ(describe_tree(dst), before);
            }
            fresh();
            run_result r = run(limited(removed));
            EXPECT_EQ(in_root(r.out), plain_out);
            EXPECT_EQ(in_root(r.err), plain_err);
            EXPECT_EQ(r.status, plain.status);
            EXPECT_EQ(describe_tree(dst, false), after);
        }
    }
    EXPECT_GT(refusals, 60) << "the trees drawn remove too little";
}
