// big_copies_test.cpp - big files, which a parallel walk copies on copy
// workers of their own while it walks on: the log, the rc, the trees and the
// directories' times are those of a walk on one thread, and a stop leaves no
// partial file.
#include <signal.h>

#include <algorithm>

#include "harness.h"
#include "walk.h"

namespace {

class big_copies : public tree_test {};

// Over the size that goes to a copy worker.
const std::string BIG = "size=9437184";

std::string bytes(int big_files)
{
    std::string kib = std::to_string(big_files * 9216);
    return "Statistics: source read: " + kib + " Kbytes\nStatistics: written: " + kib + " Kbytes\n";
}

TEST_F(big_copies, log_trees_and_times_as_on_one_thread)
{
    // Big files among small ones, before and after a subdirectory; every
    // directory's time is set only once the copies into it have their names.
    const std::string source = "d a t=1000\n"
                               "f a/big1 " + BIG + "\n"
                               "f a/big2 " + BIG + "\n"
                               "f a/s x\n"
                               "d a/sub t=2000\n"
                               "f a/sub/big3 " + BIG + "\n"
                               "f a/z " + BIG + " t=3000\n";
    run_rows({
        {"first mirror", source, "", {"-e", "none", "$S", "$T"}, 1,
         banner() + "Creating directory ------> $T/a\nSetting times for -------> $T\n" +
             report(1, compared(8) + statistic("created", 7) + bytes(4)),
         ""},
        {"replacing old files and entries of other kinds", source,
         "d a t=1000\np a/big1\nl a/big2 foo\nf a/s x\nd a/sub t=2000\nf a/sub/big3 old\nf a/z " +
             BIG + "\n",
         {"-v", "-e", "none", "$S", "$T"}, 1,
         banner() +
             "Removing file -----------> $T/a/big1\n"
             "Creating file -----------> $T/a/big1\n"
             "Removing link -----------> $T/a/big2\n"
             "Creating file -----------> $T/a/big2\n"
             "Files $S/a/sub/big3 and $T/a/sub/big3 differ:\n"
             "   size 9437184 3\n"
             "Replacing file ----------> $T/a/sub/big3\n"
             "Setting times for -------> $T/a/sub\n"
             "Files $S/a/z and $T/a/z differ:\n"
             "   time Thu Jan  1 00:50:00 1970   <   Sun Sep 13 12:26:40 2020\n"
             "Replacing file ----------> $T/a/z\n"
             "Setting times for -------> $T/a\n" +
             report(1, compared(8) + statistic("removed", 4) + statistic("created", 2) +
                           statistic("replaced", 2) + bytes(4)),
         ""},
        {"up to date", source, source, {"-e", "none", "$S", "$T"}, 0,
         banner() + report(0, compared(8)), ""},
    });
}

// The rc of a directory is its last error in walk order, whether that of
// a big copy or of an entry walked beside it.
TEST_F(big_copies, last_error_in_walk_order)
{
    auto socket_at = [&](const std::string &name) {
        return [this, name] { make_socket(src + "/a/" + name); };
    };
    auto row = [&](const char *name, const char *sock, const std::string &err, int rc) {
        e2e_row r{name, "d a\nf a/big " + BIG + " m=0000\nf a/m x\n", "",
                  {"-e", "none", "$S", "$T"}, 2,
                  banner() + "Creating directory ------> $T/a\nSetting times for -------> $T\n" +
                      report(rc, compared(5) + statistic("created", 2) +
                                     "Statistics: source read: 0 Kbytes\n"
                                     "Statistics: written: 0 Kbytes\n"),
                  err};
        r.target_after = "d a\nf a/m x\n";
        r.with_owner = r.with_times = false;
        r.as_nobody = true;
        r.prepare = socket_at(sock);
        return r;
    };
    run_rows({
        row("special file after the big one", "sock",
            "$S/a/big: Permission denied\nNo actions for $T/a/big\nSpecial file $S/a/sock\nNo actions for $T/a/sock\n",
            RC_SPECIAL),
        row("special file before the big one", "asock",
            "Special file $S/a/asock\nNo actions for $T/a/asock\n$S/a/big: Permission denied\nNo actions for $T/a/big\n",
            RC_SOURCE_IO),
    });
}

// Fault point: a stop in the middle of the copy of stop_at, while other big
// copies are under way beside it.
std::string stop_at;
int blocks_written;

void stop_in_copy(const walk_node *)
{
    if (walker.target_path == stop_at && ++blocks_written == 2)
        raise(SIGTERM);
}

TEST_F(big_copies, a_stop_leaves_no_partial_file)
{
    std::string tree = "d a\n";
    for (int i = 0; i < 6; i++)
        tree += "f a/big" + std::to_string(i) + " " + BIG + "\n";
    tree += "f a/z x\n";
    make_tree(src, tree);
    make_tree(dst, "d a\nf a/big3 old\n");
    stop_at = dst + "/a/big3";
    blocks_written = 0;
    run_result got = run_in_process(root, {"-j", "8", "-e", "none", src, dst},
                                    [] { copy_fault_point = stop_in_copy; });
    EXPECT_EQ(got.status, 128 + SIGTERM);
    EXPECT_NE(got.err.find(dst + "/a/big3: copy abandoned and removed\n"), std::string::npos);
    // Each name holds a whole file, the new one or the old, and nothing
    // else lies beside them.
    std::vector<std::string> source_lines = lines_of(describe_tree(src, false, false));
    for (const std::string &line : lines_of(describe_tree(dst, false, false))) {
        bool old = line == "f a/big3 0644 \"old\"";
        EXPECT_TRUE(old || std::find(source_lines.begin(), source_lines.end(), line) !=
                               source_lines.end())
            << line;
    }
    EXPECT_EQ(run({"-q", "-e", "none", "$S", "$T"}).status, 1);
    EXPECT_EQ(describe_tree(dst), describe_tree(src));
}

}  // namespace
