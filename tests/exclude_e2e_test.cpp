// exclude_e2e_test.cpp - --exclude and --exclude-from through the real
// binary: what an excluded entry is spared on either side, the listing and
// the statistics line, the exclude file's lines, the patterns with the
// exception file, the refused patterns, inspect mode and many threads.
#include "harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

class exclude_walk : public tree_test {
protected:
    // The target holds exactly the entries of description (times not compared).
    void expect_target(const std::string &description)
    {
        std::string want = root + "/want";
        mkdir(want.c_str(), 0755);
        make_tree(want, description);
        EXPECT_EQ(describe_tree(dst, false, false), describe_tree(want, false, false));
        rmdir_tree(want);
    }
    void rmdir_tree(const std::string &path)
    {
        shell("rm -rf '" + path + "'");
    }
};

static const std::string listing =
    "\nExcluded by pattern:\n *.o\n .cache/\n /build/\n *~\nExcluded by pattern end\n";
static const std::vector<std::string> patterns{"--exclude=*.o", "--exclude", ".cache/",
                                               "--exclude=/build/", "--exclude=*~"};

static std::vector<std::string> with_patterns(std::vector<std::string> args)
{
    args.insert(args.begin(), patterns.begin(), patterns.end());
    return args;
}

// Excluded entries are neither copied nor removed, and an excluded directory
// is not entered, whichever side holds them; nothing is printed for them.
TEST_F(exclude_walk, left_out_on_both_sides)
{
    make_tree(src, "d a\nf a/x.c c\nf a/x.o o\nd a/.cache\nf a/.cache/s s\nd build\nf build/b b\n"
                   "f keep~ k\nd sub\nd sub/build\nf sub/build/in i\n");
    make_tree(dst, "d a\nf a/y.o y\nd a/.cache\nf a/.cache/t t\nf old.o o\nd gone\nf gone/z z\n"
                   "d sub\n");
    std::string want_log =
        "Creating file -----------> $T/a/x.c\n"
        "Setting times for -------> $T/a\n"
        "Removing subtree --------> $T/gone\n"
        "Creating directory ------> $T/sub/build\n"
        "Setting times for -------> $T/sub\n"
        "Setting times for -------> $T\n"
        "Elapsed time 0:00:00, rc 1\n" +
        compared(14) + statistic("removed", 2) + statistic("created", 3) +
        statistic("excluded", 6);
    // Inspect mode shows and counts the same (it reads and writes no
    // bytes), and changes nothing.
    std::string before = describe_tree(dst);
    expect_run(run(with_patterns({"-i", "-e", "none", "$S", "$T"})), 1,
               listing + banner("$S", "$T", true) + want_log);
    EXPECT_EQ(describe_tree(dst), before);
    expect_run(run(with_patterns({"-e", "none", "$S", "$T"})), 1,
               listing + banner() + want_log +
                   "Statistics: source read: 0 Kbytes\nStatistics: written: 0 Kbytes\n");
    // /build/ is anchored: sub/build is mirrored.
    expect_target("d a\nf a/x.c c\nf a/y.o y\nd a/.cache\nf a/.cache/t t\nf old.o o\nd sub\n"
                  "d sub/build\nf sub/build/in i\n");
    // Nothing is left to do, and the excluded entries are still counted.
    expect_run(run(with_patterns({"-e", "none", "$S", "$T"})), 0,
               listing + banner() + "Elapsed time 0:00:00, rc 0\n" + compared(12) +
                   statistic("excluded", 6));
}

// A directory the source lacks, or that a file replaces, stays when a
// pattern excludes something inside it, holding only that. Its removal is
// then shown entry by entry, as for an exception below it, and the
// directories on the way say that they stay; a subtree without excluded
// entries inside it goes as one.
TEST_F(exclude_walk, excluded_entry_inside_a_removed_directory)
{
    make_tree(src, "f r file\n");
    make_tree(dst, "d old\nd old/clean\nd old/clean/sub\nf old/clean/sub/x.c c\nf old/f f\n"
                   "d old/deep\nf old/deep/x.o o\nf old/deep/g g\nd r\nf r/y.o y\nf r/z z\n");
    std::string log = "Removing subtree --------> $T/old/clean\n"
                      "Removing file -----------> $T/old/deep/g\n"
                      "Skipping deletion of ----> $T/old/deep\n"
                      "Removing file -----------> $T/old/f\n"
                      "Skipping deletion of ----> $T/old\n"
                      "Removing file -----------> $T/r/z\n"
                      "Skipping replacement of -> $T/r\n"
                      "Elapsed time 0:00:00, rc 1\n" +
                      compared(12) + statistic("removed", 6) + statistic("excluded", 2);
    std::string before = describe_tree(dst);
    expect_run(run({"-i", "--exclude=*.o", "-e", "none", "$S", "$T"}), 1,
               "\nExcluded by pattern:\n *.o\nExcluded by pattern end\n" +
                   banner("$S", "$T", true) + log);
    EXPECT_EQ(describe_tree(dst), before);
    // The file for r was copied before r was found to stay.
    expect_run(run({"--exclude=*.o", "-e", "none", "$S", "$T"}), 1,
               "\nExcluded by pattern:\n *.o\nExcluded by pattern end\n" + banner() + log +
                   "Statistics: source read: 0 Kbytes\nStatistics: written: 0 Kbytes\n");
    expect_target("d old\nd old/deep\nf old/deep/x.o o\nd r\nf r/y.o y\n");
}

// A directory pattern matches an entry that is a directory on either side;
// the entry is then left out on both.
TEST_F(exclude_walk, directory_pattern_on_either_side)
{
    make_tree(src, "d k\nf k/in i\nf m file\nf n file\n");
    make_tree(dst, "f k file\nd m\nf m/z z\nd n\n");
    expect_run(run({"--exclude=k/", "--exclude=m/", "-q", "-e", "none", "$S", "$T"}), 1,
               "\nExcluded by pattern:\n k/\n m/\nExcluded by pattern end\n" + banner() +
                   "Elapsed time 0:00:00, rc 1\n" + compared(4) + statistic("removed", 1) +
                   statistic("created", 1) + statistic("excluded", 2) +
                   "Statistics: source read: 0 Kbytes\nStatistics: written: 0 Kbytes\n");
    expect_target("f k file\nd m\nf m/z z\nf n file\n");
}

// One pattern a line, taken whole; blank lines and comment lines skipped;
// the options' patterns and the files' in command-line order; the exception
// file's entries and the patterns combine.
TEST_F(exclude_walk, exclude_file_and_exceptions)
{
    make_tree(src, "f #note n\nf - dash\nf lead blank\nf keep k\nf x.tmp t\nf prot p\n"
                   "f plain p\n");
    write_file(src + "/ lead", "blank");
    write_file(root + "/excludes", "# editor files\n\n-\n lead\n#note\n*.tmp\n");
    write_file(root + "/more", "plain");  // no newline at the end
    write_file(root + "/exceptions", expand("$T/prot\n"));
    expect_run(run({"--exclude-from=$R/excludes", "--exclude=keep", "--exclude-from", "$R/more",
                    "-q", "-e", "$R/exceptions", "$S", "$T"}),
               1,
               "\nExceptions:\n $T/prot   \nExceptions end\n"
               "\nExcluded by pattern:\n -\n  lead\n *.tmp\n keep\n plain\n"
               "Excluded by pattern end\n" +
                   banner() + "Skipping check for ------> $T/prot\n"
                   "Elapsed time 0:00:00, rc 1\n" +
                   compared(9) + statistic("created", 2) + statistic("excluded", 5) +
                   "Statistics: source read: 0 Kbytes\nStatistics: written: 0 Kbytes\n");
    expect_target("f #note n\nf lead blank\n");
}

TEST_F(exclude_walk, refused_patterns_and_unreadable_files)
{
    const std::string unclosed = "it has an unclosed \"[\"";
    const std::string help = shell("'" TOLVERN_BINARY "' -h 2>&1").out;
    // A row refused with a status and its error, the help text after a status 8.
    auto refused = [&](const std::vector<std::string> &options, int status, const std::string &err) {
        std::vector<std::string> args = options;
        args.insert(args.end(), {"-e", "none", "$S", "$T"});
        return e2e_row{options.back(), "f a x", "", args, status, "",
                       err + (status == 8 ? help : ""), "", {}, true, true, 0, false, false,
                       [this] {
                           write_file(root + "/bad", "ok\n\n# x\nlib[0-9\n");
                           write_file(root + "/cr", "a\r\n");
                           write_file(root + "/ok", "ok\n");
                           ASSERT_EQ(mkdir((root + "/dir").c_str(), 0755), 0);
                       }};
    };
    run_rows({
        refused({"--exclude="}, 8, "Wrong pattern for option --exclude (it is empty): \n"),
        refused({"--exclude", "a[b"}, 8, "Wrong pattern for option --exclude (" + unclosed + "): a[b\n"),
        refused({"--exclude=a\\"}, 8,
                "Wrong pattern for option --exclude (it ends with a lone \"\\\"): a\\\n"),
        refused({"--exclude=/"}, 8, "Wrong pattern for option --exclude (it names no entry): /\n"),
        refused({"--exclude-from=$R/ok", "--exclude-from=$R/bad"}, 8,
                "Wrong pattern on line 4 of exclude file $R/bad (" + unclosed + "): lib[0-9\n"),
        refused({"--exclude-from=$R/cr"}, 8,
                "Wrong pattern on line 1 of exclude file $R/cr (it ends with a carriage return): "
                "a\\#015\n"),
        refused({"--exclude-from=$R/none"}, 16, "Exclude file $R/none: No such file or directory\n"),
        refused({"--exclude-from=$R/dir"}, 16, "Exclude file $R/dir: Is a directory\n"),
    });
}

// Many threads give the log, statistics and tree of one.
TEST_F(exclude_walk, same_on_one_thread_and_eight)
{
    std::string source, target;
    for (int d = 0; d < 12; d++) {
        std::string dir = "d" + std::to_string(d);
        source += "d " + dir + "\nd " + dir + "/node_modules\nf " + dir + "/node_modules/m m\n";
        target += "d " + dir + "\nf " + dir + "/stale.o s\nf " + dir + "/gone g\n";
        for (int f = 0; f < 8; f++) {
            std::string name = dir + "/f" + std::to_string(f);
            source += "f " + name + ".c c\nf " + name + ".o o\nf " + name + "~ e\n";
        }
    }
    make_tree(src, source);
    std::string logs[2];
    for (int i = 0; i < 2; i++) {
        shell("rm -rf '" + dst + "' && mkdir '" + dst + "'");
        make_tree(dst, target);
        run_result r = run({"-j", i == 0 ? "1" : "8", "--exclude=*.o", "--exclude=*~",
                            "--exclude=node_modules/", "-e", "none", "$S", "$T"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "");
        logs[i] = without_elapsed(r.out) + describe_tree(dst, false, false);
    }
    EXPECT_EQ(logs[0], logs[1]);
    EXPECT_NE(logs[0].find(statistic("excluded", 12 * (1 + 1 + 16))), std::string::npos)
        << logs[0];
}
