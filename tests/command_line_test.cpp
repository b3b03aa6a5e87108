// command_line_test.cpp - the command line, the help text, the version line
// and the exit statuses, run through the real binary.
#include "harness.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

static const char *const help_text =
    "  HELP \n"
    "Format: " TOLVERN_BINARY " -hVvqisoald -t count -e exceptfile from_dir1 to_dir1 from_dir2 to_dir2 ... \n"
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
    "   -t - number of bytes to compare in files\n"
    "   -e - exception file name,\n"
    "         use -e none  to run without an exception file\n"
    "         use -e<exceptionFile> to run with exception file\n"
    "        The exception file contains the path in the target indicating the files/directories \n"
    "         that won't be copied.\n"
    "Example:\n"
    "   tolvern -e none src/dir /backup/dir\n"
    "\n"
    "   Bugs/comments to tolvern-devel@lists.invalid \n";

static const char *const version_line = "$Id: tolvern 2.1 2004/11/12 15:00:00 trevik Exp $\n";

using command_line = tree_test;

TEST_F(command_line, help_cases)
{
    const std::string bad_option = std::string(TOLVERN_BINARY) + ": invalid option -- 'x'\n";
    const std::string bad_long = std::string(TOLVERN_BINARY) + ": unrecognized option '--frob'\n";
    const std::string no_value = std::string(TOLVERN_BINARY) + ": option requires an argument -- 'e'\n";
    const std::string no_e = "No exception file: give -e exceptfile, or -e none\n";
    const std::string no_dirs = "No source and target directories\n";
    struct row {
        std::vector<std::string> args;
        std::string out, err;
    } rows[] = {
        {{"-h"}, "", help_text},
        {{"-x", "-e", "none", "$S", "$T"}, "", bad_option + help_text},
        {{"--frob", "-e", "none", "$S", "$T"}, "", bad_long + help_text},
        {{"$S", "$T", "-e"}, "", no_value + help_text},
        {{"-t", "12a", "-e", "none", "$S", "$T"}, "",
         "Wrong count for option -t (decimal digits only): 12a\n" + std::string(help_text)},
        {{"-e", "none", "$S"}, "", std::string("No target directory for source directory $S\n") + help_text},
        {{"-e", "none"}, "", no_dirs + help_text},
        {{"$S", "$T"}, "", no_e + help_text},
        {{"-e", "none", "$S", "$T", "$S"}, "", std::string("No target directory for source directory $S\n") + help_text},
        {{"-V", "$S", "$T"}, version_line, no_e + help_text},
        {{}, "", no_dirs + help_text},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.args.empty() ? "(none)" : r.args[0]);
        expect_run(run(r.args), 8, r.out, r.err);
    }
}

// --help and --version as GNU tools have them: on standard output, status
// 0, and wherever they stand they end the scan; what came before counts.
TEST_F(command_line, long_help_and_version)
{
    const std::string bad_option = std::string(TOLVERN_BINARY) + ": invalid option -- 'x'\n";
    struct row {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } rows[] = {
        {{"--help"}, 0, help_text, ""},
        {{"-e", "none", "$S", "$T", "--help"}, 0, help_text, ""},
        {{"--help", "-x"}, 0, help_text, ""},
        {{"-x", "--help"}, 8, "", bad_option + help_text},
        {{"--version"}, 0, version_line, ""},
        {{"-V", "--version", "-e", "none", "$S", "$T"}, 0, version_line, ""},
        {{"--version=1"}, 8, "",
         std::string(TOLVERN_BINARY) + ": option '--version' doesn't allow an argument\n" + help_text},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.args[0]);
        expect_run(run(r.args), r.status, r.out, r.err);
    }
    EXPECT_EQ(describe_tree(dst), "");
}

TEST_F(command_line, version_alone_exits_0_and_with_operands_runs)
{
    expect_run(run({"-V"}), 0, version_line);
    expect_run(run({"-V", "-e", "none", "$S", "$T"}), 0,
               std::string(version_line) + banner() +
                   "Elapsed time 0:00:00, rc 0\nStatistics: files/directories compared: 1\n");
}

// Options and operands interleave; the scanner permutes them.
TEST_F(command_line, options_after_operands)
{
    make_tree(src, "f a x");
    expect_run(run({"$S", "-q", "$T", "-e", "none"}), 1,
               banner() + "Elapsed time 0:00:00, rc 1\n"
                          "Statistics: files/directories compared: 2\n"
                          "Statistics: files/directories created: 1\n"
                          "Statistics: source read: 0 Kbytes\n"
                          "Statistics: written: 0 Kbytes\n");
    expect_mirrored();
}

TEST_F(command_line, operands_resolve_to_absolute_paths_with_links_resolved)
{
    ASSERT_EQ(symlink("dst", (root + "/via").c_str()), 0);
    expect_run(run({"-e", "none", "src/", "via"}), 0,
               banner() + "Elapsed time 0:00:00, rc 0\nStatistics: files/directories compared: 1\n");
}

// A missing operand ends the run with 1 after the earlier pairs were done;
// the pair's root is never created.
TEST_F(command_line, missing_directory_ends_the_run_with_1)
{
    make_tree(src, "f a x");
    run_result r = run({"-q", "-e", "none", "$S", "$T", "$S", "$R/nothere"});
    expect_run(r, 1,
               banner() + "Elapsed time 0:00:00, rc 1\n"
                          "Statistics: files/directories compared: 2\n"
                          "Statistics: files/directories created: 1\n"
                          "Statistics: source read: 0 Kbytes\n"
                          "Statistics: written: 0 Kbytes\n",
               "$R/nothere: No such file or directory\n");
    EXPECT_NE(access((root + "/nothere").c_str(), F_OK), 0);
    expect_run(run({"-e", "none", "nothere", "$T"}), 1, "", "nothere: No such file or directory\n");
}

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
    if (!running_as_root())
        GTEST_SKIP() << "needs root to make a device node";
    ASSERT_EQ(mknod((src + "/dev").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    make_tree(src, "f z x");
    run_result r = run({"-q", "-e", "none", "$S", "$T"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("rc -2\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, expand("Special file $S/dev\nNo actions for $T/dev\n"));
}
