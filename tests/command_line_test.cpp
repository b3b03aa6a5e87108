// command_line_test.cpp - the command line, the help text, the version line
// and the exit statuses, run through the real binary.
#include "harness.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

// The tests start the program with a chosen command line and compare its exit status, standard
// output and standard error with expected text. Single cases go through run and expect_run, tables
// through run_rows; $S, $T and $R stand for the fixture's source, target and root directories. Two
// tests fork and exec the binary themselves because they need a special standard output, and one
// works in a private mount namespace. The expected logs are exact, so a change to the program's
// wording, here the help text, has to be made in these strings too.
static const char *const help_text =
    "  HELP \n"
    "Format: " TOLVERN_BINARY " -hVvqisoaldHXxPF -t count -j workers -m marker -e exceptfile from_dir1 to_dir1 from_dir2 to_dir2 ... \n"
    "   -h - produce this help\n"
    "   -V - print the program version\n"
    "   --help    - produce this help on standard output\n"
    "   --version - print the program version and nothing else\n"
    "   -v - verbose mode, print all the differences\n"
    "   -q - quiet mode, don't print the actions\n"
    "        by default actions are printed and differences - not\n"
    "   -i - inspect mode, suppress actions execution (but not their printing)\n"
    "   -s - compare the complete files (option -t ignored in this case)\n"
    "   -o - no attempts to check/change/keep file ownership (no chown's)\n"
    "   -a - always keep old file access bits for target files\n"
    "   -l - limit access bit check/setting to rwx bits (no 's','S','t' etc.)\n"
    "   -d - no file change date/time check\n"
    "   -H - mirror hard links: names of one source file share one target file\n"
    "   -X - mirror extended attributes (ACLs, capabilities, user.* and others)\n"
    "   -x - stay on one file system: directories on another are not entered\n"
    "   -P - keep a live status line on the terminal: counts, bytes, rate, time, path\n"
    "   -t - number of bytes to compare in files\n"
    "   -j - number of threads that walk the trees (default: the processors, at most 8)\n"
    "   -m - name of a marker each source directory must hold, or its pair is not mirrored\n"
    "   --backup-dir=DIR - move what would be removed or overwritten into DIR, at its full path\n"
    "   --link-dest=DIR  - one pair only: a new file unchanged in the tree DIR is linked to it\n"
    "   --inplace        - a big changed file gets its changed blocks written into itself,\n"
    "                      no longer replaced in one step\n"
    "   --max-delete=N   - refuse a pair whose run would remove more than N target entries\n"
    "   --max-delete=P%  - the same for more than P percent of them (nothing in it changes)\n"
    "   --shard=top|K/N|auto - one process's part of a mirror split over many:\n"
    "                      top: all above depth D; K/N: the directories at depth D\n"
    "                      whose path hashes to K; auto: K and N from the launcher\n"
    "   --shard-depth=D  - the depth of the directories that --shard splits by (1)\n"
    "   -e - exception file name,\n"
    "         use -e none  to run without an exception file\n"
    "         use -e<exceptionFile> to run with exception file\n"
    "        The exception file contains the path in the target indicating the files/directories \n"
    "         that won't be copied.\n"
    "   --exclude=PATTERN   - leave out the entries PATTERN matches, on both sides\n"
    "                         (repeatable; rsync's pattern rules)\n"
    "   --exclude-from=FILE - the same for each line of FILE\n"
    "                         (blank lines and lines starting with # skipped)\n"
    "   --include=PATTERN   - keep the entries PATTERN matches: of all the rules, in order,\n"
    "                         the first that matches an entry decides\n"
    "   --include-from=FILE - the same for each line of FILE; in both files a line\n"
    "                         may start with \"- \" (exclude) or \"+ \" (include)\n"
    "   --filter=RULE       - a rule: \"- PATTERN\", \"+ PATTERN\", \"merge FILE\",\n"
    "                         \"dir-merge NAME\" (each directory's file NAME) or \"!\" (clear)\n"
    "   -F                  - the same as --filter='dir-merge .tolvern-filter'\n"
    "   --delete-excluded   - remove from the target what the rules leave out\n"
    "   --prune-empty-dirs  - make no directory that holds nothing to mirror\n"
    "   --summary=FILE - when the run ends, write its counts and status to FILE as JSON\n"
    "   --metrics=FILE - when the run ends, write its metrics to FILE for node_exporter\n"
    "   --watch - after the run, stay and mirror each change of the sources as it comes\n"
    "   --watch-delay=MS    - with --watch: the quiet interval before a pass (default 200)\n"
    "   --watch-full=SECONDS - with --watch: a full run at least this often (default 86400)\n"
    "Example:\n"
    "   tolvern -e none src/dir /backup/dir\n"
    "\n"
    "   Bugs/comments to tolvern-devel@lists.invalid \n";

// Both -V and --version are held to this same line. The version number comes from the build's
// TOLVERN_VERSION, so a new version needs no edit here, while the rest must match byte for byte.
static const char *const version_line =
    "$Id: tolvern " TOLVERN_VERSION " 2004/11/12 15:00:00 trevik Exp $\n";

using command_line = tree_test;

// Refused command lines exit with 8, print their reason and then the full help on standard error,
// and write no log. A plain -h is held to the same status and stream, unlike --help, which the
// next test expects on standard output with status 0.
TEST_F(command_line, help_cases)
{
    // These three lines have getopt_long's own wording, which starts with the name the program was
    // run under; the other messages in this test are the program's and carry no such prefix.
    const std::string bad_option = std::string(TOLVERN_BINARY) + ": invalid option -- 'y'\n";
    const std::string bad_long = std::string(TOLVERN_BINARY) + ": unrecognized option '--frob'\n";
    const std::string no_value = std::string(TOLVERN_BINARY) + ": option requires an argument -- 'e'\n";
    // The rows fix which complaint wins: with neither -e nor operands the missing directories are
    // reported, so this text appears only when a pair is given without -e.
    const std::string no_e = "No exception file: give -e exceptfile, or -e none\n";
    const std::string no_dirs = "No source and target directories\n";
    // The text stops after the colon because a row appends the refused value: 1.5 fails since a
    // fraction needs the "%", 101% is over the range, and an empty value leaves nothing between
    // the colon and the newline.
    const std::string bad_limit = "Wrong limit for option --max-delete (a whole number, or a "
                                  "percentage from 0 to 100 with at most two decimals and \"%\"): ";
    // There is no status field because all the rows expect 8, which is filled in where they are
    // turned into e2e_row.
    struct usage {
        std::vector<std::string> args;
        std::string out, err;
    };
    std::vector<e2e_row> rows;
    // The row with operands $S $T $S expects an empty log: the operand count is checked before the
    // first pair runs, so the complete pair is not mirrored either. Where a message literal is
    // followed by help_text, one side is made a std::string first, since two character pointers
    // cannot be added.
    for (const usage &u : std::vector<usage>{
             {{"-h"}, "", help_text},
             {{"-y", "-e", "none", "$S", "$T"}, "", bad_option + help_text},
             {{"--frob", "-e", "none", "$S", "$T"}, "", bad_long + help_text},
             {{"$S", "$T", "-e"}, "", no_value + help_text},
             {{"-t", "12a", "-e", "none", "$S", "$T"}, "",
              "Wrong count for option -t (decimal digits only): 12a\n" + std::string(help_text)},
             {{"-j", "0", "-e", "none", "$S", "$T"}, "",
              "Wrong number for option -j (a whole number from 1 to 256): 0\n" + std::string(help_text)},
             {{"-m", "a/b", "-e", "none", "$S", "$T"}, "",
              "Wrong name for option -m (one name, without \"/\"): a/b\n" + std::string(help_text)},
             {{"--max-delete=abc", "-e", "none", "$S", "$T"}, "", bad_limit + "abc\n" + help_text},
             {{"--max-delete=101%", "-e", "none", "$S", "$T"}, "", bad_limit + "101%\n" + help_text},
             {{"--max-delete=1.5", "-e", "none", "$S", "$T"}, "", bad_limit + "1.5\n" + help_text},
             {{"--max-delete=-1", "-e", "none", "$S", "$T"}, "", bad_limit + "-1\n" + help_text},
             {{"--max-delete=", "-e", "none", "$S", "$T"}, "", bad_limit + "\n" + help_text},
             {{"-e", "none", "$S"}, "", std::string("No target directory for source directory $S\n") + help_text},
             {{"-e", "none"}, "", no_dirs + help_text},
             {{"$S", "$T"}, "", no_e + help_text},
             {{"-e", "none", "$S", "$T", "$S"}, "", std::string("No target directory for source directory $S\n") + help_text},
             {{"-V", "$S", "$T"}, version_line, no_e + help_text},
             {{}, "", no_dirs + help_text},
             {{"--link-dest=$R/old", "-e", "none", "$S", "$T", "$S", "$R/t2"}, "",
              "Option --link-dest takes one source and target directory: $R/old\n" + std::string(help_text)},
         })
        rows.push_back({u.args.empty() ? "(none)" : u.args[0], "", "", u.args, 8, u.out, u.err});
    run_rows(rows);
}

// --help and --version as GNU tools have them: on standard output, status
// 0, and wherever they stand they end the scan; what came before counts.
TEST_F(command_line, long_help_and_version)
{
    const std::string bad_option = std::string(TOLVERN_BINARY) + ": invalid option -- 'y'\n";
    // The row takes its name from args[0], so the argument list must not be empty.
    auto row = [](const std::vector<std::string> &args, int status, const std::string &out,
                  const std::string &err) {
        return e2e_row{args[0], "", "", args, status, out, err};
    };
    // Order decides the outcome: "--help -y" returns 0 because the scan stops before -y, while "-y
    // --help" has already failed and returns 8 with the help on standard error. With "-V
    // --version" the line appears once, not twice, and the pair that follows is not run.
    run_rows({
        row({"--help"}, 0, help_text, ""),
        row({"-e", "none", "$S", "$T", "--help"}, 0, help_text, ""),
        row({"--help", "-y"}, 0, help_text, ""),
        row({"-y", "--help"}, 8, "", bad_option + help_text),
        row({"--version"}, 0, version_line, ""),
        row({"-V", "--version", "-e", "none", "$S", "$T"}, 0, version_line, ""),
        row({"--version=1"}, 8, "",
            std::string(TOLVERN_BINARY) + ": option '--version' doesn't allow an argument\n" + help_text),
    });
}

TEST_F(command_line, version_alone_exits_0_and_with_operands_runs)
{
    // Alone, -V needs neither -e nor directories. Once operands follow, it only adds a line before
    // the normal run, and the usual checks apply again: help_cases has the same option with a pair
    // but without -e, and expects 8.
    expect_run(run({"-V"}), 0, version_line);
    // Both trees are empty, yet one entry is compared, because the pair's root directories count
    // as one. Status 0 means that nothing had to be changed.
    expect_run(run({"-V", "-e", "none", "$S", "$T"}), 0,
               std::string(version_line) + banner() +
                   "Elapsed time 0:00:00, rc 0\nStatistics: files/directories compared: 1\n");
}

// Options and operands interleave; the scanner permutes them.
TEST_F(command_line, options_after_operands)
{
    make_tree(src, "f a x");
    // Status 1 reports a run that changed something without errors. Compared is 2 for the root and
    // a; the file's single byte shows as 0 because the statistics are in whole Kbytes. With -q the
    // "Creating file" line is missing from the log.
    expect_run(run({"$S", "-q", "$T", "-e", "none"}), 1,
               banner() + "Elapsed time 0:00:00, rc 1\n"
                          "Statistics: files/directories compared: 2\n"
                          "Statistics: files/directories created: 1\n"
                          "Statistics: source read: 0 Kbytes\n"
                          "Statistics: written: 0 Kbytes\n");
    // The log alone would not show that -q and -e were kept apart from the operands, so the
    // resulting trees are compared as well.
    expect_mirrored();
}

TEST_F(command_line, operands_resolve_to_absolute_paths_with_links_resolved)
{
    // The link's text is relative and is resolved from the directory that holds it, so via leads
    // to $T. The banner without arguments names $S and $T, which makes the run below fail if
    // "src/" or "via" were logged as typed.
    ASSERT_EQ(symlink("dst", (root + "/via").c_str()), 0);
    expect_run(run({"-e", "none", "src/", "via"}), 0,
               banner() + "Elapsed time 0:00:00, rc 0\nStatistics: files/directories compared: 1\n");
}

// A missing operand ends the run after the earlier pairs were done, with
// the status of errors whatever those pairs ended with; the pair's root is
// never created.
TEST_F(command_line, missing_directory_ends_the_run_with_2)
{
    make_tree(src, "f a x");
    run_result r = run({"-q", "-e", "none", "$S", "$T", "$S", "$R/nothere"});
    // The two numbers differ on purpose: the finished pair reports rc 1 in its own summary, while
    // the process exits with 2 for the operand that is missing.
    expect_run(r, 2,
               banner() + "Elapsed time 0:00:00, rc 1\n"
                          "Statistics: files/directories compared: 2\n"
                          "Statistics: files/directories created: 1\n"
                          "Statistics: source read: 0 Kbytes\n"
                          "Statistics: written: 0 Kbytes\n",
               "$R/nothere: No such file or directory\n");
    EXPECT_NE(access((root + "/nothere").c_str(), F_OK), 0);
    // Here the source of the first pair is missing, so not even a banner is printed. The message
    // repeats the operand as it was typed, "nothere", because a path that does not exist is not
    // turned into an absolute one.
    expect_run(run({"-e", "none", "nothere", "$T"}), 2, "", "nothere: No such file or directory\n");

    // After a pair that ended with an error, and before a pair that would act.
    make_socket(src + "/sock");
    // The first run already copied a, so this one creates nothing: it compares the root, a and
    // sock, which makes 3, and ends with rc -2 for the socket. The single banner shows that the
    // last pair was not started.
    expect_run(run({"-q", "-e", "none", "$S", "$T", "$S", "nothere", "$S", "$T"}), 2,
               banner() + report(-2, compared(3)),
               "Special file $S/sock\nNo actions for $T/sock\nnothere: No such file or directory\n");
}

// The compared count is not reset between pairs. The first pair has its root, a and a/x, which
// makes 3; the second has two empty roots and adds 1, so its summary says 4.
TEST_F(command_line, two_pairs_count_compared_across_the_run)
{
    make_tree(src, "d a\nf a/x x");
    make_tree(dst, "d a\nf a/x x");
    std::string second = root + "/src2", second_target = root + "/dst2";
    ASSERT_EQ(mkdir(second.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(second_target.c_str(), 0755), 0);
    expect_run(run({"-e", "none", "$S", "$T", "$R/src2", "$R/dst2"}), 0,
               banner() + "Elapsed time 0:00:00, rc 0\nStatistics: files/directories compared: 3\n" +
                   banner("$R/src2", "$R/dst2") +
                   "Elapsed time 0:00:00, rc 0\nStatistics: files/directories compared: 4\n");
}

// A walk that reported an error ends with 2, even when another pair acted.
TEST_F(command_line, exit_status_2_when_a_pair_failed)
{
    // Creating a device node needs privilege, so for an ordinary user the test is skipped rather
    // than failed.
    if (!running_as_root())
        GTEST_SKIP() << "needs root to make a device node";
    ASSERT_EQ(mknod((src + "/dev").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    make_tree(src, "f z x");
    run_result r = run({"-q", "-e", "none", "$S", "$T"});
    EXPECT_EQ(r.status, 2);
    // Only the rc is searched for in the log, which leaves the statistics around it unchecked. The
    // error text below is compared directly with the raw output, so its placeholders have to be
    // expanded by hand.
    EXPECT_NE(r.out.find("rc -2\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, expand("Special file $S/dev\nNo actions for $T/dev\n"));
}

// A pair whose trees overlap is refused before anything is changed, however
// its operands are spelled, and ends the run as a pair not entered.
TEST_F(command_line, overlapping_pairs_are_refused)
{
    // The lambda puts the common options before the operands and sets status 2 for all rows, so a
    // row lists just its operands and the text it expects.
    auto row = [this](const char *name, std::vector<std::string> operands, const std::string &out,
                      const std::string &err) {
        operands.insert(operands.begin(), {"-q", "-e", "none"});
        // The source has a directory mirror and the target a directory src, so that either tree
        // can offer an existing directory inside itself as the other operand. A missing one would
        // end the run with a different message.
        e2e_row r{name, "d mirror\nf mirror/m x\nf core y\nf f z",
                  "d src\nf src/s x\nd mirror\nf mirror/m x\nf core y\nf f z", operands, 2, out, err};
        // Exit status and message could be right even if files had been removed first, so the
        // target must also be found as it was.
        r.target_after = E2E_UNCHANGED;
        // The link via gives $S a second spelling, and the empty directories a and b form a valid
        // pair for the last row. A failing ASSERT_EQ in here returns from this lambda only, not
        // from the test.
        r.prepare = [this] {
            ASSERT_EQ(symlink("src", (root + "/via").c_str()), 0);
            make_tree(root, "d a\nd b");
        };
        return r;
    };
    // The messages name resolved paths: "src" and "$R/dst/../src/" both appear as $S. The last row
    // shows that overlap is judged when a pair's turn comes, since the pair before it has its
    // banner and summary in the log.
    run_rows({
        row("source inside the target", {"$T/src", "$T"}, "",
            "Refusing to mirror $T/src to $T: the source lies inside the target\n"),
        row("target inside the source", {"$S", "$S/mirror"}, "",
            "Refusing to mirror $S to $S/mirror: the target lies inside the source\n"),
        row("the same directory", {"src", "$R/dst/../src/"}, "",
            "Refusing to mirror $S to $S: they are the same directory\n"),
        row("the same directory through a link", {"$R/via", "$S"}, "",
            "Refusing to mirror $S to $S: they are the same directory\n"),
        row("after a pair that was mirrored", {"$R/a", "$R/b", "$S", "$S/mirror"},
            banner("$R/a", "$R/b") + report(0, compared(1)),
            "Refusing to mirror $S to $S/mirror: the target lies inside the source\n"),
    });
}

// -m: a pair whose source root lacks the marker (an empty source, another
// tree) is refused before anything changes, and the run ends there with
// status 2, in inspect mode too; a source that holds it is mirrored, marker
// and all.
TEST_F(command_line, marker_the_source_must_hold)
{
    auto row = [this](const char *name, std::vector<std::string> args, const std::string &out,
                      const std::string &err) {
        args.insert(args.begin(), {"-m", ".tolvern-source", "-e", "none"});
        // Source and target start out equal, marker included, so when $S is mirrored to $T as the
        // first pair nothing is changed and its summary reports rc 0.
        e2e_row r{name, "f .tolvern-source\nf a x\n", "f .tolvern-source\nf a x\n", args, 2, out, err};
        r.target_after = E2E_UNCHANGED;
        // The directory two is the target of the second pair in several rows. It must stay empty,
        // which shows that a refused pair ends the run instead of being skipped.
        r.trees = {{"$R/two", ""}};
        r.prepare = [this] {
            // The tree other does have a file with the marker's name, but one level down in
            // other/d. Only the source root itself is searched, so the tree is refused all the
            // same.
            make_tree(root, "d empty\nd two\nd other\nf other/a x\nd other/d\nf other/d/.tolvern-source\n");
        };
        return r;
    };
    run_rows({
        row("empty source", {"$R/empty", "$T", "$S", "$R/two"}, "",
            "Source $R/empty lacks its marker .tolvern-source: not mirrored\n"),
        row("empty source, inspect mode", {"-i", "$R/empty", "$T"}, "",
            "Source $R/empty lacks its marker .tolvern-source: not mirrored\n"),
        row("another tree", {"$R/other", "$T", "$S", "$R/two"}, "",
            "Source $R/other lacks its marker .tolvern-source: not mirrored\n"),
        row("the second pair's source", {"$S", "$T", "$R/other", "$R/two"},
            banner() + report(0, compared(3)),
            "Source $R/other lacks its marker .tolvern-source: not mirrored\n"),
        row("a marker of the same name elsewhere", {"$R/other", "$T"}, "",
            "Source $R/other lacks its marker .tolvern-source: not mirrored\n"),
    });
    // The last row's trees: a source that holds the marker is mirrored.
    std::string log = "Creating file -----------> $R/two/.tolvern-source\n"
                      "Creating file -----------> $R/two/a\n"
                      "Setting times for -------> $R/two\n"
                      "Elapsed time 0:00:00, rc 1\n"
                      "Statistics: files/directories compared: 3\n"
                      "Statistics: files/directories created: 2\n";
    // Inspect mode prints the same actions and ends with the same status 1 but creates nothing, so
    // it has no Kbytes lines. As two is still empty afterwards, the real run below can expect the
    // same log with those lines added.
    expect_run(run({"-i", "-m", ".tolvern-source", "-e", "none", "$S", "$R/two"}), 1,
               banner("$S", "$R/two", true) + log);
    expect_run(run({"-m", ".tolvern-source", "-e", "none", "$S", "$R/two"}), 1,
               banner("$S", "$R/two") + log +
                   "Statistics: source read: 0 Kbytes\nStatistics: written: 0 Kbytes\n");
    EXPECT_EQ(describe_tree(root + "/two"), describe_tree(src));
}

// An excluded path that keeps the walk away from the inner tree allows the
// pair: a mirror of a tree kept inside it, and a restore from a mirror kept
// inside the target. An entry with an option word does not.
TEST_F(command_line, overlap_allowed_when_an_excluded_path_keeps_the_walk_out)
{
    const char *source = "d backup\nd backup/root\nf a x";
    const char *target = "d backup\nd backup/root\nf backup/root/etc x\nf old y";
    // The rows differ in the exception file's text, which is written with placeholders and handed
    // to the program through -e.
    auto row = [&](const char *name, const char *exceptions, std::vector<std::string> operands, int status,
                   const std::string &out, const std::string &err, const char *after) {
        operands.insert(operands.begin(), {"-e", "$R/exceptions"});
        e2e_row r{name, source, target, operands, status, out, err, after};
        // The function is stored in the row and called after this lambda has returned, so
        // exceptions is captured by value; a reference to the parameter would dangle by then.
        r.prepare = [this, exceptions] {
            set_time(dst + "/backup/root");
            // The program reads this file itself and knows nothing of $T, so the placeholders are
            // replaced before the text is written.
            write_file(root + "/exceptions", expand(exceptions));
        };
        return r;
    };
    // In the first row the walk compares the root, backup, etc and old, which makes 4. It skips
    // backup, creates etc and removes old, so the mirror serving as source survives its own
    // restore. The refused rows still print the exception list, because the file is read before
    // the pair is checked, but no banner.
    run_rows({
        row("restore from a mirror inside the target", "$T/backup\n", {"$T/backup/root", "$T"}, 1,
            "\nExceptions:\n $T/backup   \nExceptions end\n" + banner("$T/backup/root", "$T") +
                "Skipping check for ------> $T/backup\n"
                "Creating file -----------> $T/etc\n"
                "Removing file -----------> $T/old\n"
                "Setting times for -------> $T\n" +
                report(1, compared(4) + statistic("removed", 1) + statistic("created", 1) +
                              "Statistics: source read: 0 Kbytes\nStatistics: written: 0 Kbytes\n"),
            "", "d backup\nd backup/root\nf backup/root/etc x\nf etc x"),
        row("an option word protects nothing here", "$T/backup dir\n", {"$T/backup/root", "$T"}, 2,
            "\nExceptions:\n $T/backup  dir \nExceptions end\n",
            "Refusing to mirror $T/backup/root to $T: the source lies inside the target\n", E2E_UNCHANGED),
        row("an excluded path elsewhere", "$T/other\n", {"$T/backup/root", "$T"}, 2,
            "\nExceptions:\n $T/other   \nExceptions end\n",
            "Refusing to mirror $T/backup/root to $T: the source lies inside the target\n", E2E_UNCHANGED),
    });

    // Into a directory inside the source, which the runner's rows keep as
    // it was: the source gains the mirror's new file, the target untouched.
    fresh_trees(source, target);
    // Exception paths are written as target paths. The source's backup directory would be mirrored
    // to $S/backup/root/backup, so naming that path, which does not exist yet, keeps the walk out
    // of backup and thereby out of the target.
    write_file(root + "/exceptions", expand("$S/backup/root/backup\n"));
    std::string target_before = describe_tree(dst);
    // Three entries are compared: the root, a and the skipped backup. Only a is created.
    expect_run(run({"-e", "$R/exceptions", "$S", "$S/backup/root"}), 1,
               "\nExceptions:\n $S/backup/root/backup   \nExceptions end\n" +
                   banner("$S", "$S/backup/root") +
                   "Creating file -----------> $S/backup/root/a\n"
                   "Skipping check for ------> $S/backup/root/backup\n"
                   "Setting times for -------> $S/backup/root\n" +
                   report(1, compared(3) + statistic("created", 1) +
                                 "Statistics: source read: 0 Kbytes\nStatistics: written: 0 Kbytes\n"));
    EXPECT_EQ(describe_tree(src), described("d backup\nd backup/root\nf backup/root/a x\nf a x"));
    EXPECT_EQ(describe_tree(dst), target_before);
}

// A bind mount can put one tree's root inside the other, where walking up
// from the roots cannot see it: the walk never enters it from either side.
TEST_F(command_line, bind_mounted_root_inside_the_other_tree_is_not_entered)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to bind-mount in a mount namespace of its own";
    // The function handed to run_in_process captures nothing, so it reads the two mount paths from
    // static variables, which the loop sets before each run.
    static std::string mount_from, mount_at;
    struct row {
        const char *name;
        const char *source, *target, *from, *at;
        std::string err;
    } rows[] = {
        // Without the check the source would be removed as a target-only subtree.
        {"source root mounted in the target", "f a x", "f a x\nd m", "$S", "$T/m",
         "$T/m: Directory is the root of the source tree\nNo actions for $T/m\n"},
        // ...and the target mirrored into itself.
        {"target root mounted in the source", "f a x\nd n", "f a x\nd n", "$T", "$S/n",
         "$S/n: Directory is the root of the target tree\nNo actions for $T/n\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh_trees(r.source, r.target);
        mount_from = expand(r.from);
        mount_at = expand(r.at);
        std::string source_before = describe_tree(src);
        // The order matters. The process first gets its own mount namespace, then makes all mounts
        // in it private so that nothing propagates back to the system, and only then binds the
        // directory. The mount disappears with the namespace. If a step fails, 99 cannot be
        // mistaken for the expected 2.
        run_result got = run_in_process(root, {"-q", "-e", "none", src, dst}, [] {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(mount_from.c_str(), mount_at.c_str(), nullptr, MS_BIND, nullptr) != 0)
                _exit(99);
        });
        // The mount point is compared but not entered: root, a and the mounted directory make 3 in
        // both rows.
        expect_run(got, 2, banner() + report(-1, compared(3)), r.err);
        // In the first row the source can also be reached through the target, so a removal there
        // would delete its files. Comparing with the state taken before the mount would reveal
        // that.
        EXPECT_EQ(describe_tree(src), source_before);
    }
}

// A reader of the log that went away stops the run like any signal: one
// line says so, and the log it could not write is no second failure.
TEST_F(command_line, closed_pipe_stops_the_run_with_one_line)
{
    make_tree(src, "f a x");
    std::string err_path = root + "/err";
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The child inherits the read end too. Left open, it would count as a reader, and writing
        // to the pipe would not raise SIGPIPE.
        close(ends[0]);
        if (err < 0 || dup2(ends[1], 1) < 0 || dup2(err, 2) < 0)
            _exit(120);
        execl(TOLVERN_BINARY, TOLVERN_BINARY, "-e", "none", src.c_str(), dst.c_str(),
              (char *)nullptr);
        _exit(127);
    }
    // The parent gives up its read end as well, so that no reader remains once both processes have
    // closed theirs.
    close(ends[0]);
    close(ends[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The program must end by its own exit, not be killed by the signal: on Linux SIGPIPE is 13,
    // so the status checked next is 141.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGPIPE);
    EXPECT_EQ(read_file(err_path), "Run interrupted by SIGPIPE; a later run completes the mirror\n");
}

// A log that cannot be written is an error: the mirror still goes on, and
// the run says so at the end and exits with at least 2.
TEST_F(command_line, lost_log_is_an_error)
{
    // The second row has an empty source and nothing to mirror, but it still writes a banner and a
    // summary, so the lost log has to be noticed there too.
    struct row {
        const char *name;
        const char *source;
    } rows[] = {
        {"a run that acts", "f a x"},
        {"a run with nothing to do", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Each row needs new trees: the file a, mirrored by the first row, would otherwise still
        // be in the target when the second one starts.
        TearDown();
        SetUp();
        make_tree(src, r.source);
        std::string err_path = root + "/err";
        pid_t pid = fork();
        if (pid == 0) {
            // Opening /dev/full succeeds, but writing to it fails with ENOSPC, which gives a full
            // disk without filling one.
            int full = open("/dev/full", O_WRONLY);
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // A failed setup exits with 120 and a failed exec with 127, so neither can pass for
            // the status 2 that is expected.
            if (full < 0 || err < 0 || dup2(full, 1) < 0 || dup2(err, 2) < 0)
                _exit(120);
            execl(TOLVERN_BINARY, TOLVERN_BINARY, "-e", "none", src.c_str(), dst.c_str(),
                  (char *)nullptr);
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        // The first row copies a file and would normally end with 1; the lost log raises that to
        // 2. The second row would normally end with 0.
        EXPECT_EQ(WEXITSTATUS(status), 2);
        EXPECT_EQ(read_file(err_path), "The log could not be written: No space left on device\n");
        expect_mirrored();
    }
}
