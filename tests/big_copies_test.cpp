// big_copies_test.cpp - big files, which a parallel walk copies on copy
// workers of their own while it walks on: the log, the rc, the trees and the
// directories' times are those of a walk on one thread, and a stop leaves no
// partial file.
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "harness.h"
#include "task_queue.h"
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
    const std::string old = "d a t=1000\np a/big1\nl a/big2 foo\nf a/s x\nd a/sub t=2000\n"
                            "f a/sub/big3 old\nf a/z " + BIG + "\n";
    const std::string replacing =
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
        "Setting times for -------> $T/a\n";
    const std::string replaced = compared(8) + statistic("removed", 4) + statistic("created", 2) +
                                 statistic("replaced", 2);
    run_rows({
        {"first mirror", source, "", {"-e", "none", "$S", "$T"}, 1,
         banner() + "Creating directory ------> $T/a\nSetting times for -------> $T\n" +
             report(1, compared(8) + statistic("created", 7) + bytes(4)),
         ""},
        {"replacing old files and entries of other kinds", source, old, {"-v", "-e", "none", "$S", "$T"},
         1, banner() + replacing + report(1, replaced + bytes(4)), ""},
        // Inspect mode copies nothing, on no copy worker.
        {"inspect mode", source, old, {"-i", "-v", "-e", "none", "$S", "$T"}, 1,
         banner("$S", "$T", true) + replacing + report(1, replaced), "", E2E_UNCHANGED},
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

// One merge holds the big copies and the entries beside them (no names
// handed on), and copies over the file size limit fail.
void one_merge_and_a_size_limit()
{
    hand_on_refused = true;
    rlimit limit{6 << 20, 6 << 20};  // BIG fails, FITS copies
    setrlimit(RLIMIT_FSIZE, &limit);
}

void one_merge_as_nobody()
{
    one_merge_and_a_size_limit();
    if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)
        _exit(121);
}

// The directory's rc is its last error in walk order among its copies and
// the entries after them, and their lines keep their places, on 1 thread
// as on 8.
TEST_F(big_copies, last_error_within_one_merge)
{
    // In a/, in walk order: a name with "big" is a BIG file, too big for
    // the limit; "fits", one that copies under it; "sock", a socket;
    // "unread", a BIG file that uid 65534 cannot read.
    const std::string FITS = "size=5242880";
    struct row {
        std::vector<std::string> names;
        int rc;
    } rows[] = {
        {{"big", "sock"}, RC_SPECIAL},
        {{"asock", "big"}, RC_TARGET_IO},
        {{"big", "sock", "zfits"}, RC_SPECIAL},
        {{"asock", "big", "zfits"}, RC_TARGET_IO},
        {{"big", "sock", "zbig"}, RC_TARGET_IO},
        {{"unread", "zbig"}, RC_TARGET_IO},
    };
    for (const row &r : rows) {
        std::string tree = "d a\n", after = "d a\n", err;
        int failed = 0, fitting = 0;
        bool as_nobody = false;
        for (const std::string &name : r.names) {
            if (name.find("big") != std::string::npos) {
                tree += "f a/" + name + " " + BIG + "\n";
                err += "$T/a/" + name + ": File too large\n";
                failed++;
            } else if (name.find("fits") != std::string::npos) {
                tree += "f a/" + name + " " + FITS + "\n";
                after += "f a/" + name + " " + FITS + "\n";
                fitting++;
            } else if (name.find("unread") != std::string::npos) {
                tree += "f a/" + name + " " + BIG + " m=0000\n";
                err += "$S/a/" + name + ": Permission denied\nNo actions for $T/a/" + name + "\n";
                as_nobody = true;
            } else {
                err += "Special file $S/a/" + name + "\nNo actions for $T/a/" + name + "\n";
            }
        }
        if (std::string why = as_nobody ? nobody_unavailable() : ""; !why.empty()) {
            skip_row(tree, why);
            continue;
        }
        // A failed copy read a block more than it could write.
        std::string out =
            banner() + "Creating directory ------> $T/a\nSetting times for -------> $T\n" +
            report(r.rc, compared(2 + (long)r.names.size()) + statistic("created", 1 + fitting) +
                             "Statistics: source read: " +
                             std::to_string(6160 * failed + 5120 * fitting) +
                             " Kbytes\nStatistics: written: " +
                             std::to_string(6144 * failed + 5120 * fitting) + " Kbytes\n");
        for (const char *jobs : {"1", "8"}) {
            SCOPED_TRACE(tree + "-j " + jobs);
            fresh_trees(tree, "");
            for (const std::string &name : r.names)
                if (name.find("sock") != std::string::npos)
                    make_socket(src + "/a/" + name);
            if (as_nobody)
                give_tree(root, NOBODY);
            expect_run(run_in_process(root, {"-j", jobs, "-e", "none", src, dst},
                                      as_nobody ? one_merge_as_nobody : one_merge_and_a_size_limit),
                       exit_status(r.rc), out, err);
            EXPECT_EQ(describe_tree(dst, false, false), described(after, false, false));
        }
    }
}

// Fault point: a stop in the middle of the copy of stop_at, at its block
// stop_block, while other big copies are under way beside it or wait for a
// copy worker.
std::string stop_at;
int stop_block, blocks_written;

void stop_in_copy(const walk_node *)
{
    if (walker.target_path == stop_at && ++blocks_written == stop_block)
        raise(SIGTERM);
}

TEST_F(big_copies, a_stop_leaves_no_partial_file)
{
    std::string tree = "d a\n";
    for (int i = 0; i < 6; i++)
        tree += "f a/big" + std::to_string(i) + " " + BIG + "\n";
    tree += "f a/z x\n";
    struct row {
        const char *name;
        const char *stop_at;
        int block;
        void (*setup)();
    } rows[] = {
        {"copies under way", "big3", 2, [] { copy_fault_point = stop_in_copy; }},
        // One merge queues the rest behind the first copies.
        {"copies waiting", "big0", 1, [] {
             hand_on_refused = true;
             copy_fault_point = stop_in_copy;
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh_trees(tree, "d a\nf a/big3 old\n");
        stop_at = dst + "/a/" + r.stop_at;
        stop_block = r.block;
        blocks_written = 0;
        run_result got = run_in_process(root, {"-j", "8", "-e", "none", src, dst}, r.setup);
        EXPECT_EQ(got.status, 128 + SIGTERM);
        EXPECT_NE(got.err.find(stop_at + ": copy abandoned and removed\n"), std::string::npos);
        // A copy that had not begun says nothing.
        for (const std::string &line : lines_of(got.err))
            EXPECT_TRUE(line.ends_with(": copy abandoned and removed") ||
                        line == "Run interrupted by SIGTERM; a later run completes the mirror")
                << line;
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
}

}  // namespace
