// filter_e2e_test.cpp - the filter rules through the real binary: includes
// and excludes in order, rule files with prefixes, merge files, the
// per-directory filter files of -F, --delete-excluded, --prune-empty-dirs,
// the refused rules and unreadable files, and inspect mode. Beside each row
// that rsync can run, rsync -a --delete with the same rules mirrors a copy
// of the target, and the two trees must be the same.
#include "harness.h"

#include <string>
#include <vector>

class filter_walk : public tree_test {
protected:
    // The row, with rsync run beside it on a copy of the row's target: the
    // tree it leaves must equal the one the row leaves (times aside: a
    // directory the source lacks keeps the time its removals gave it).
    e2e_row beside_rsync(e2e_row row, const std::string &rsync_options)
    {
        std::function<void()> prepare = row.prepare, check = row.check;
        row.prepare = [this, prepare] {
            if (prepare)
                prepare();
            ASSERT_EQ(shell("rm -rf '" + root + "/peer' && cp -a '" + dst + "' '" + root + "/peer'").status, 0);
        };
        row.check = [this, check, rsync_options] {
            if (check)
                check();
            if (shell("command -v rsync >/dev/null 2>&1").status != 0)
                return;
            shell_result peer = shell("cd '" + root + "' && rsync -a --delete " + expand(rsync_options) +
                                      " '" + src + "/' '" + root + "/peer/' 2>&1");
            EXPECT_EQ(peer.status, 0) << peer.out;
            EXPECT_EQ(describe_tree(dst, false), describe_tree(root + "/peer", false))
                << "rsync -a --delete " << rsync_options;
        };
        return row;
    }
    // The same row in inspect mode: the same log under its banner, and
    // nothing changed.
    static e2e_row inspected(e2e_row row)
    {
        row.name += ", inspect mode";
        row.args.insert(row.args.begin(), "-i");
        size_t at = row.out.find(banner());
        if (at != std::string::npos)
            row.out.replace(at, banner().size(), banner("$S", "$T", true));
        size_t bytes = row.out.find("Statistics: source read:");
        if (bytes != std::string::npos)
            row.out.erase(bytes);
        row.target_after = E2E_UNCHANGED;
        row.trees.clear();
        row.check = nullptr;  // rsync's tree is a run's
        return row;
    }
};

static const std::string no_bytes = "Statistics: source read: 0 Kbytes\nStatistics: written: 0 Kbytes\n";

static std::vector<std::string> args(std::vector<std::string> options)
{
    options.insert(options.end(), {"-e", "none", "$S", "$T"});
    return options;
}

// Includes and excludes in command-line order, the first that matches
// deciding; the three recipes.
TEST_F(filter_walk, rules_in_order)
{
    e2e_row photos = beside_rsync(
        {"only the photos, no empty directories",
         "d a\nf a/p.jpg p\nd a/b\nf a/b/q.txt q\nd c\nf c/r.txt r\nf top.jpg t\n",
         "d c\nf c/old.txt o\nd z\nf z/x.jpg x\n",
         args({"--include=*/", "--include=*.jpg", "--exclude=*", "--prune-empty-dirs"}), 1,
         "\nFilter rules:\n + */\n + *.jpg\n - *\nFilter rules end\n" + banner() +
             "Creating directory ------> $T/a\n"
             "Skipping deletion of ----> $T/c\n"
             "Creating file -----------> $T/top.jpg\n"
             "Removing subtree --------> $T/z\n"
             "Setting times for -------> $T\n" +
             report(1, compared(9) + statistic("removed", 2) + statistic("created", 3) +
                           statistic("excluded", 1)) + no_bytes,
         "", "d a\nf a/p.jpg p\nd c\nf c/old.txt o\nf top.jpg t\n", {}, false},
        "--include='*/' --include='*.jpg' --exclude='*' -m");
    e2e_row etc = beside_rsync(
        {"everything in etc but etc/ssl/private",
         "d etc\nd etc/ssl\nd etc/ssl/private\nf etc/ssl/private/key k\nf etc/ssl/cert c\n"
         "f etc/hosts h\nd usr\nf usr/x x\n",
         "", args({"-q", "--exclude=/etc/ssl/private", "--include=/etc/***", "--exclude=*"}), 1,
         "\nFilter rules:\n - /etc/ssl/private\n + /etc/***\n - *\nFilter rules end\n" + banner() +
             report(1, compared(7) + statistic("created", 4) + statistic("excluded", 2)) + no_bytes,
         "", "d etc\nd etc/ssl\nf etc/ssl/cert c\nf etc/hosts h\n"},
        "--exclude=/etc/ssl/private --include='/etc/***' --exclude='*'");
    e2e_row keep = beside_rsync(
        {"keep.o although *.o is excluded", "f keep.o k\nf a.o a\nf b.c b\n", "f stale.o s\n",
         args({"-q", "--include=keep.o", "--exclude=*.o"}), 1,
         "\nFilter rules:\n + keep.o\n - *.o\nFilter rules end\n" + banner() +
             report(1, compared(5) + statistic("created", 2) + statistic("excluded", 2)) + no_bytes,
         "", "f keep.o k\nf b.c b\nf stale.o s\n"},
        "--include=keep.o --exclude='*.o'");
    run_rows({photos, inspected(photos), etc, keep});
}

// Rule files: --exclude-from and --include-from lines with rsync's "- " and
// "+ " prefixes and "!", a merge file read in its place, comments and blank
// lines skipped everywhere.
TEST_F(filter_walk, rule_files)
{
    auto files = [this] {
        write_file(root + "/excludes", "# for rsync too\n+ keep.o\n- *.o\n\n");
        write_file(root + "/includes", "*.c\n- *\n");
        write_file(root + "/cleared", "- *.c\n!\n- x.o\n");
        write_file(root + "/merged", "# merged\n+ keep.o\n\n: .rules\n- *.o\n");
    };
    const std::string tree = "f keep.o k\nf a.o a\nf b.c b\nf x.o x\nf n n\n";
    std::vector<e2e_row> rows{
        beside_rsync({"exclude file with prefixes", tree, "", args({"-q", "--exclude-from=$R/excludes"}), 1,
                      "\nFilter rules:\n + keep.o\n - *.o\nFilter rules end\n" + banner() +
                          report(1, compared(6) + statistic("created", 3) + statistic("excluded", 2)) +
                          no_bytes,
                      "", "f keep.o k\nf b.c b\nf n n\n", {}, true, true, 0, false, false, files},
                     "--exclude-from=$R/excludes"),
        beside_rsync({"include file, its plain lines includes", tree, "",
                      args({"-q", "--include-from=$R/includes"}), 1,
                      "\nFilter rules:\n + *.c\n - *\nFilter rules end\n" + banner() +
                          report(1, compared(6) + statistic("created", 1) + statistic("excluded", 4)) +
                          no_bytes,
                      "", "f b.c b\n", {}, true, true, 0, false, false, files},
                     "--include-from=$R/includes"),
        beside_rsync({"! clears the rules before it", tree, "",
                      args({"-q", "--exclude=n", "--exclude-from=$R/cleared"}), 1,
                      "\nExcluded by pattern:\n x.o\nExcluded by pattern end\n" + banner() +
                          report(1, compared(6) + statistic("created", 4) + statistic("excluded", 1)) +
                          no_bytes,
                      "", "f keep.o k\nf a.o a\nf b.c b\nf n n\n", {}, true, true, 0, false, false, files},
                     "--exclude=n --exclude-from=$R/cleared"),
        beside_rsync({"merge file in its place", tree, "",
                      args({"-q", "--filter=merge $R/merged", "--filter=- n"}), 1,
                      "\nFilter rules:\n + keep.o\n dir-merge .rules\n - *.o\n - n\nFilter rules end\n" +
                          banner() +
                          report(1, compared(6) + statistic("created", 2) + statistic("excluded", 3)) +
                          no_bytes,
                      "", "f keep.o k\nf b.c b\n", {}, true, true, 0, false, false, files},
                     "--filter='merge $R/merged' --filter='- n'"),
    };
    run_rows(rows);
}

// -F: each directory's .tolvern-filter adds its rules for it and below, the
// deeper file first, "/" anchored at the file's directory; the files
// themselves are mirrored. A directory only the target holds meets the
// rules of its own (the target's) files as it is removed.
TEST_F(filter_walk, per_directory_files)
{
    e2e_row inherited = beside_rsync(
        {"inherited, the deeper file first",
         "f .tolvern-filter \"- *.log\\n\"\nf top.log t\nd sub\n"
         "f sub/.tolvern-filter \"+ keep.log\\n- /only\\n\"\nf sub/keep.log k\nf sub/x.log x\n"
         "f sub/only o\nd sub/deep\nf sub/deep/only o\nf sub/deep/y.log y\nf sub/deep/keep.log k\n",
         "d gone\nf gone/.tolvern-filter \"- *.keep\\n\"\nf gone/a.keep a\nf gone/b b\n",
         args({"-F"}), 1,
         "\nFilter rules:\n dir-merge .tolvern-filter\nFilter rules end\n" + banner() +
             "Creating file -----------> $T/.tolvern-filter\n"
             "Removing file -----------> $T/gone/.tolvern-filter\n"
             "Removing file -----------> $T/gone/b\n"
             "Skipping deletion of ----> $T/gone\n"
             "Creating directory ------> $T/sub\n"
             "Setting times for -------> $T\n" +
             report(1, compared(16) + statistic("removed", 2) + statistic("created", 7) +
                           statistic("excluded", 5)) + no_bytes,
         "", "f .tolvern-filter \"- *.log\\n\"\nd gone\nf gone/a.keep a\nd sub\n"
             "f sub/.tolvern-filter \"+ keep.log\\n- /only\\n\"\nf sub/keep.log k\nd sub/deep\n"
             "f sub/deep/only o\nf sub/deep/keep.log k\n",
         {}, false},
        "--filter=': .tolvern-filter'");
    run_rows({inherited, inspected(inherited)});
}

// A filter file that cannot be read, or holds a refused rule, fails its
// directory, which is not entered: never walked with part of its rules.
TEST_F(filter_walk, unreadable_and_refused_filter_files)
{
    const std::string source = "d sub\nf sub/new n\nf top t\n";
    const std::string target = "d sub\nf sub/old o\n";
    run_rows({
        {"refused rule, with its file and line", source + "f sub/.tolvern-filter \"# x\\n- a\\nhide b\\n\"\n",
         target, args({"-q", "-F"}), 2,
         "\nFilter rules:\n dir-merge .tolvern-filter\nFilter rules end\n" + banner() +
             report(-11, compared(3) + statistic("created", 1)) + no_bytes,
         "Wrong rule on line 3 of filter file $S/sub/.tolvern-filter (unknown rule word or modifier): "
         "hide b\nNo actions for $T/sub\n",
         "d sub\nf sub/old o\nf top t\n", {}, false},
        {"unreadable", source + "f sub/.tolvern-filter \"- a\\n\" m=0000\n", target,
         args({"-q", "-F"}), 2,
         "\nFilter rules:\n dir-merge .tolvern-filter\nFilter rules end\n" + banner() +
             report(-11, compared(3) + statistic("created", 1)) + no_bytes,
         "Filter file $S/sub/.tolvern-filter: Permission denied\nNo actions for $T/sub\n",
         "d sub\nf sub/old o\nf top t\n", {}, false, false, 0, true},
        {"a link is not followed", source + "l sub/.tolvern-filter ../top\n", target,
         args({"-q", "-F"}), 2,
         "\nFilter rules:\n dir-merge .tolvern-filter\nFilter rules end\n" + banner() +
             report(-11, compared(3) + statistic("created", 1)) + no_bytes,
         "Filter file $S/sub/.tolvern-filter: Not a regular file\nNo actions for $T/sub\n",
         "d sub\nf sub/old o\nf top t\n", {}, false},
        {"a directory only the target holds keeps its contents", "f top t\n",
         target + "f sub/.tolvern-filter \"bad\\n\"\n", args({"-q", "-F"}), 2,
         "\nFilter rules:\n dir-merge .tolvern-filter\nFilter rules end\n" + banner() +
             report(-11, compared(3) + statistic("created", 1)) + no_bytes,
         "Wrong rule on line 1 of filter file $T/sub/.tolvern-filter (unknown rule word or modifier): "
         "bad\nNo actions for $T/sub\n",
         "d sub\nf sub/old o\nf sub/.tolvern-filter \"bad\\n\"\nf top t\n", {}, false},
    });
}

// --delete-excluded removes what the rules leave out from the target, as
// entries the source lacks (or moves it with --backup-dir); an excluded
// source directory is still not entered, and the exception file still
// protects.
TEST_F(filter_walk, delete_excluded)
{
    const std::string source = "f a.c a\nf b.o b\nd node_modules\nf node_modules/m m\n";
    const std::string target = "f a.c a\nf b.o old\nf prot.o p\nd node_modules\nf node_modules/m m\n"
                               "d gone\nf gone/g.o g\nf gone/h h\n";
    auto exceptions = [this] { write_file(root + "/exceptions", expand("$T/prot.o\n")); };
    const std::string listing = "\nExcluded by pattern:\n *.o\n node_modules/\nExcluded by pattern end\n";
    e2e_row removed = beside_rsync(
        {"removed", source, target,
         {"--exclude=*.o", "--exclude=node_modules/", "--delete-excluded", "-e", "$R/exceptions", "$S", "$T"},
         1,
         "\nExceptions:\n $T/prot.o   \nExceptions end\n" + listing + banner() +
             "Removing file -----------> $T/b.o\n"
             "Removing subtree --------> $T/gone\n"
             "Removing subtree --------> $T/node_modules\n"
             "Skipping check for ------> $T/prot.o\n"
             "Setting times for -------> $T\n" +
             report(1, compared(9) + statistic("removed", 6) + statistic("excluded", 2)),
         "", "f a.c a\nf prot.o p\n", {}, true, true, 0, false, false, exceptions},
        "--exclude='*.o' --exclude=node_modules/ --delete-excluded --filter='P /prot.o'");
    e2e_row moved{"moved into the backup directory", source, target,
                  {"-q", "--exclude=*.o", "--exclude=node_modules/", "--delete-excluded",
                   "--backup-dir=$R/bk", "-e", "none", "$S", "$T"},
                  1, listing + banner() + report(1, compared(6) + statistic("moved to backup", 4) +
                                                        statistic("excluded", 2)),
                  "", "f a.c a\n",
                  {{"$R/bk$T", "f b.o old\nf prot.o p\nd node_modules\nf node_modules/m m\n"
                               "d gone\nf gone/g.o g\nf gone/h h\n"}},
                  false};
    run_rows({removed, inspected(removed), moved});
}

// --prune-empty-dirs: a source directory holding nothing to mirror but
// directories is handled as one the source lacks; what the rules leave out
// in the target's copy keeps it, and an exception keeps it from pruning.
TEST_F(filter_walk, prune_empty_dirs)
{
    e2e_row pruned = beside_rsync(
        {"pruned", "d e\nd e/f\nf e/f/x.o x\nd full\nd full/in\nf full/in/a a\nd none\n",
         "d e\nd e/f\nf e/f/old.c c\nf e/f/y.o y\n", args({"--exclude=*.o", "--prune-empty-dirs"}), 1,
         "\nExcluded by pattern:\n *.o\nExcluded by pattern end\n" + banner() +
             "Removing file -----------> $T/e/f/old.c\n"
             "Skipping deletion of ----> $T/e/f\n"
             "Skipping deletion of ----> $T/e\n"
             "Creating directory ------> $T/full\n"
             "Setting times for -------> $T\n" +
             report(1, compared(9) + statistic("removed", 1) + statistic("created", 3) +
                           statistic("excluded", 1)) + no_bytes,
         "", "d e\nd e/f\nf e/f/y.o y\nd full\nd full/in\nf full/in/a a\n", {}, false},
        "--exclude='*.o' -m");
    e2e_row excepted{"an exception keeps a directory from pruning", "d kept\nd none\n", "",
                     {"-q", "--prune-empty-dirs", "-e", "$R/exceptions", "$S", "$T"}, 1,
                     "\nExceptions:\n $T/kept   owner\nExceptions end\n" + banner() +
                         report(1, compared(3) + statistic("created", 1)),
                     "", "d kept\n", {}, true, true, 0, false, false,
                     [this] { write_file(root + "/exceptions", expand("$T/kept owner\n")); }};
    run_rows({pruned, inspected(pruned), excepted});
}

// Refused rules on the command line and in rule files are usage errors
// naming the rule and where it came from; a rule file that cannot be read
// ends the run before the first pair.
TEST_F(filter_walk, refused_rules)
{
    const std::string help = shell("'" TOLVERN_BINARY "' -h 2>&1").out;
    auto refused = [&](const std::vector<std::string> &options, int status, const std::string &err) {
        return e2e_row{options.back(), "f a x", "", args(options), status, "",
                       err + (status == 8 ? help : ""), "", {}, true, true, 0, false, false,
                       [this] {
                           write_file(root + "/bad", "+ ok\n\n# x\n-/ x\n");
                           write_file(root + "/inc", "ok\nlib[\n");
                           write_file(root + "/nested", ". $R/none\n");
                       }};
    };
    run_rows({
        refused({"--filter=hide x"}, 8, "Wrong rule for option --filter (unknown rule word or modifier): hide x\n"),
        refused({"--filter=-"}, 8, "Wrong rule for option --filter (it has no pattern): -\n"),
        refused({"--filter=: a/b"}, 8,
                "Wrong rule for option --filter (a per-directory file is a name without \"/\"): : a/b\n"),
        refused({"--include=a["}, 8, "Wrong pattern for option --include (it has an unclosed \"[\"): a[\n"),
        refused({"--filter=merge $R/bad"}, 8,
                "Wrong rule on line 4 of merge file $R/bad (unknown rule word or modifier): -/ x\n"),
        refused({"--include-from=$R/inc"}, 8,
                "Wrong pattern on line 2 of include file $R/inc (it has an unclosed \"[\"): lib[\n"),
        refused({"--filter=. $R/none"}, 16, "Merge file $R/none: No such file or directory\n"),
        refused({"--include-from=$R/none"}, 16, "Include file $R/none: No such file or directory\n"),
    });
}

// Many threads give the log, statistics and tree of one, with a filter file
// in every directory.
TEST_F(filter_walk, same_on_one_thread_and_eight)
{
    std::string source, target;
    for (int d = 0; d < 12; d++) {
        std::string dir = "d" + std::to_string(d);
        source += "d " + dir + "\nf " + dir + "/.tolvern-filter \"+ keep" + std::to_string(d % 3) +
                  ".o\\n- /f1*\\n\"\n";
        target += "d " + dir + "\nf " + dir + "/stale.o s\nf " + dir + "/gone g\nd " + dir + "/empty\n";
        for (int f = 0; f < 8; f++) {
            std::string name = dir + "/f" + std::to_string(f);
            source += "f " + name + ".c c\nf " + name + ".o o\nf " + dir + "/keep" + std::to_string(f) + ".o k\n";
        }
        source += "d " + dir + "/empty\nf " + dir + "/empty/x.o x\n";
    }
    make_tree(src, source);
    std::string logs[2];
    for (int i = 0; i < 2; i++) {
        shell("rm -rf '" + dst + "' && mkdir '" + dst + "'");
        make_tree(dst, target);
        run_result r = run({"-j", i == 0 ? "1" : "8", "-F", "--exclude=*.o", "--prune-empty-dirs",
                            "--delete-excluded", "-e", "none", "$S", "$T"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "");
        logs[i] = without_elapsed(r.out) + describe_tree(dst, false, false);
    }
    EXPECT_EQ(logs[0], logs[1]);
    EXPECT_NE(logs[0].find("f d5/keep2.o"), std::string::npos) << logs[0];
    EXPECT_EQ(logs[0].find("f d5/keep1.o"), std::string::npos) << logs[0];
    EXPECT_EQ(logs[0].find("d5/f1.c"), std::string::npos) << logs[0];
    EXPECT_EQ(logs[0].find("d d5/empty"), std::string::npos) << logs[0];
}
