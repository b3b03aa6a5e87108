// links_pipes_test.cpp - symbolic links and named pipes: links mirrored by
// their text and owner and never followed, pipes by mode, owner and (when
// new) times, entries of other kinds replaced; and a tree of every kind
// mirrored from empty and then found equal, under each option.
#include "harness.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

// Builds tables of end-to-end rows, each giving a source tree, a target tree, options and the
// exact exit status, output and target tree expected, and hands them to run_rows. In the first
// test the lambda row adds the parts common to each case, the -e argument, banner, report and
// outside tree, so that an entry states just what is particular to it; untimed then wraps a
// finished row whose target times cannot match. The second test puts one tree through seven option
// sets and uses each row's check hook to run the program again on the result. Expected text is
// compared literally, so a changed message has to be changed here too.
static const char *const removed_1 = "Statistics: files/directories removed: 1\n";
static const char *const created_1 = "Statistics: files/directories created: 1\n";
// Expected where a run writes a regular file's contents. The files here hold a few bytes, so both
// figures show as 0 Kbytes. Rows that make only links, pipes or empty directories have neither
// line, and inspect mode, which writes nothing, has neither as well.
static const char *const bytes_0 = "Statistics: source read: 0 Kbytes\nStatistics: written: 0 Kbytes\n";
// Expected when an entry directly in the target root is added or removed, since that moves the
// root's own modification time. Setting an owner, mode or time in place does not touch the root,
// so those rows lack it. Most uses wrap it in std::string because two plain C strings cannot be
// joined with +.
static const char *const times_root = "Setting times for -------> $T\n";

// A directory beside the fixture's two roots that target links point into;
// it must never change.
static const char *const outside_tree = "d d\nf d/x keep\nf y keep";

// One exception line and how the run lists it.
struct exception_line {
    // Written to the exceptions file once $T has been expanded to the real target path.
    const char *line;
    // The same line as printed between "Exceptions:" and "Exceptions end". The blanks are part of
    // the match: "$T/a dir" is expected back with two blanks before dir and one after it.
    const char *listed;
};
// Keeps the directory a as it is, so a link or pipe due to take its place yields one "Skipping
// changes for" line and status 0. What a holds is not visited: only the root and a are counted,
// which makes compared(2).
static const exception_line keep_a_listing{"$T/a dir\n", " $T/a  dir \n"};
// With this line a link owned by 65534:65534 in the target, against root's in the source, leads to
// no action and status 0.
static const exception_line keep_a_owner{"$T/a owner\n", " $T/a   owner\n"};
// A path with no word after it leaves the entry itself out. Its directory then cannot be removed
// either: a/x goes, while a/keep and the directory a above it stay, and the link meant to replace
// a is not made.
static const exception_line exclude_a_keep{"$T/a/keep\n", " $T/a/keep   \n"};

using links_pipes = tree_test;

// The numbers in compared(n) take in the root, count a name found on both sides once, and include
// entries inside a subtree that is removed. A link over "d a" holding "f a/x x" thus compares the
// root, a and a/x, which is 3, and removes 2. The same link over another link compares 2 and
// removes 1.
TEST_F(links_pipes, cases)
{
    // Linux's PATH_MAX is 4096 with the terminating null, which leaves 4095 characters. The row
    // using this text gives the target one of equal length that differs in its last character
    // alone, substr(1) dropping one x and "y" taking its place, so a comparison or buffer that
    // stopped short would take the two for equal.
    const std::string long_text(4095, 'x');  // the longest text the system allows
    // after: the target afterwards as a make_tree description, or
    // E2E_MIRRORED; root_only: the row gives entries other owners.
    auto row = [this](const char *name, std::string source, std::string target,
                  std::vector<std::string> options, const exception_line *exception,
                  std::string actions, int rc, std::string statistics, std::string after,
                  bool root_only) {
        std::string listed;
        if (exception) {
            options.insert(options.end(), {"-e", "$R/exceptions"});
            // The list of exceptions is printed before the banner, so it is kept apart and put in
            // front when the output is assembled.
            listed = std::string("\nExceptions:\n") + exception->listed + "Exceptions end\n";
        } else {
            options.insert(options.end(), {"-e", "none"});
        }
        // The banner differs in inspect mode. Reading that from the options keeps a row's expected
        // banner from disagreeing with the options it runs with.
        bool inspect = std::find(options.begin(), options.end(), "-i") != options.end();
        options.insert(options.end(), {"$S", "$T"});
        // Filled by position: name, source, target, arguments, exit status, output, error output,
        // target afterwards. The rc printed in the report and the exit status of the process are
        // separate values, so exit_status converts the one to the other here, while report prints
        // rc as given.
        e2e_row r{name, source, target, options, exit_status(rc),
                  listed + banner("$S", "$T", inspect) + actions + report(rc, statistics), "",
                  after};
        // The state expected of the outside tree after the run. Every row checks it, not just
        // those with links into it: a removal that followed the target link to ../outside/d would
        // lose d/x, and a write through the link to ../outside/y would change its text.
        r.trees = {{"$R/outside", outside_tree}};
        // Giving entries to other users needs root. The "0.0" in the expected owner lines is also
        // the user and group of source entries made by root.
        r.needs_root = root_only;
        // The table is complete before run_rows starts, so root is read when this hook runs and
        // not when the row is built. The captured exception pointer stays valid until then because
        // it points to one of the constants at file scope.
        r.prepare = [this, exception] {
            // Made as a sibling of the target root, so that the text ../outside/d in a link
            // standing directly in $T leads into it.
            mkdir((root + "/outside").c_str(), 0755);
            make_tree(root + "/outside", outside_tree);
            if (exception)
                write_file(root + "/exceptions", expand(exception->line));
        };
        return r;
    };
    // A target compared without times; the source and the tree outside
    // still with them.
    auto untimed = [this](e2e_row r) {
        // Shared because prepare fills it and check reads it later, both after this lambda has
        // returned. A reference to a local string would dangle by then, and a copy in each closure
        // would leave check with a text that prepare never filled.
        auto before = std::make_shared<std::string>();
        r.with_times = false;
        // The init capture copies the row's own hook before the assignment replaces it. The new
        // hook has to call that copy, or the outside tree and the exceptions file would not be
        // made.
        r.prepare = [this, prepare = r.prepare, before] {
            // Taken after prepare(), since the outside tree does not exist earlier. The two
            // descriptions are joined into one string, which check must join in the same order.
            prepare();
            *before = describe_tree(src) + describe_tree(root + "/outside");
        };
        // Relies on prepare having run first for the same row, as it compares against the text
        // stored there. Times are part of these descriptions, so even a touched directory in the
        // source or outside would show.
        r.check = [this, before] {
            EXPECT_EQ(describe_tree(src) + describe_tree(root + "/outside"), *before);
        };
        return r;
    };
    // Status 1 goes with runs that acted, or in inspect mode would act; status 0 with those that
    // found nothing to do, entries kept by an exception included. An entry that is newly made gets
    // its mode, owner and times without a line of their own, while the "Setting" lines for them
    // appear for entries changed in place. A row gives E2E_MIRRORED when the target should end up
    // like the source, and spells the tree out when something is meant to stay different.
    run_rows({
        row("same text", "l a foo", "l a foo", {}, nullptr, "", 0, compared(2), E2E_MIRRORED,
         false),
        row("different text", "l a foo", "l a bar", {}, nullptr,
         "Removing link -----------> $T/a\nSetting link ------------> $T/a as foo\n" +
             std::string(times_root),
         1, compared(2) + removed_1 + created_1, E2E_MIRRORED, false),
        row("dangling link", "l a no/such/place", "", {}, nullptr,
         "Setting link ------------> $T/a as no/such/place\n" + std::string(times_root), 1,
         compared(2) + created_1, E2E_MIRRORED, false),
        row("link text at the system's limit", "l a " + long_text,
         "l a " + long_text.substr(1) + "y",
         {}, nullptr,
         "Removing link -----------> $T/a\nSetting link ------------> $T/a as " + long_text +
             "\n" + times_root,
         1, compared(2) + removed_1 + created_1, E2E_MIRRORED, false),
        row("link to a directory is not followed", "d d\nf d/x x\nl a d", "d d\nf d/x x", {},
         nullptr,
         "Setting link ------------> $T/a as d\n" + std::string(times_root), 1,
         compared(4) + created_1, E2E_MIRRORED, false),
        row("link over a regular file", "l a foo", "f a old", {}, nullptr,
         "Removing file -----------> $T/a\nSetting link ------------> $T/a as foo\n" +
             std::string(times_root),
         1, compared(2) + removed_1 + created_1, E2E_MIRRORED, false),
        row("link over a pipe", "l a foo", "p a", {}, nullptr,
         "Removing file -----------> $T/a\nSetting link ------------> $T/a as foo\n" +
             std::string(times_root),
         1, compared(2) + removed_1 + created_1, E2E_MIRRORED, false),
        row("link over a subtree", "l a foo", "d a\nf a/x x", {}, nullptr,
         "Removing subtree --------> $T/a\nSetting link ------------> $T/a as foo\n" +
             std::string(times_root),
         1, compared(3) + "Statistics: files/directories removed: 2\n" + created_1, E2E_MIRRORED,
         false),
        row("link over a directory whose listing is kept", "l a foo", "d a\nf a/x x", {},
         &keep_a_listing, "Skipping changes for ----> $T/a\n", 0, compared(2),
         "d a\nf a/x x", false),
        // The removal moves a's times, which nothing sets back.
        untimed(row("link over a directory holding an excluded entry", "l a foo",
                    "d a\nf a/keep k\nf a/x x", {}, &exclude_a_keep,
                    "Skipping check for ------> $T/a/keep\nRemoving file -----------> $T/a/x\n"
                    "Skipping replacement of -> $T/a\n",
                    1, compared(4) + removed_1, "d a\nf a/keep k", false)),
        row("target link to a directory outside, source has a directory", "d a\nf a/x x",
         "l a ../outside/d", {}, nullptr,
         "Removing link -----------> $T/a\nCreating directory ------> $T/a\n" +
             std::string(times_root),
         1, compared(3) + removed_1 + "Statistics: files/directories created: 2\n" + bytes_0,
         E2E_MIRRORED,
         false),
        row("target-only link to a directory outside", "", "l a ../outside/d", {}, nullptr,
         "Removing link -----------> $T/a\n" + std::string(times_root), 1, compared(2) + removed_1,
         E2E_MIRRORED, false),
        row("target link to a file outside, source has a file", "f a new", "l a ../outside/y", {},
         nullptr,
         "Removing link -----------> $T/a\nCreating file -----------> $T/a\n" +
             std::string(times_root),
         1, compared(2) + removed_1 + created_1 + bytes_0, E2E_MIRRORED, false),
        row("inspect mode shows a different text and changes nothing", "l a foo", "l a bar", {"-i"},
         nullptr,
         "Removing link -----------> $T/a\nSetting link ------------> $T/a as foo\n" +
             std::string(times_root),
         1,
         compared(2) + removed_1 + created_1, "l a bar", false),
        row("new pipe gets mode and times", "p p m=0640 t=1000", "", {}, nullptr,
         "Creating named pipe -----> $T/p\n" + std::string(times_root), 1, compared(2) + created_1,
         E2E_MIRRORED, false),
        row("pipe over a subtree", "p a m=0640", "d a\nd a/b\nf a/b/c x\nl a/l y", {}, nullptr,
         "Removing subtree --------> $T/a\nCreating named pipe -----> $T/a\n" +
             std::string(times_root),
         1, compared(5) + "Statistics: files/directories removed: 4\n" + created_1, E2E_MIRRORED,
         false),
        row("pipe over a regular file", "p a m=0640", "f a x", {}, nullptr,
         "Removing file -----------> $T/a\nCreating named pipe -----> $T/a\n" +
             std::string(times_root),
         1, compared(2) + removed_1 + created_1, E2E_MIRRORED, false),
        row("pipe over a link to outside", "p a m=0640", "l a ../outside/y", {}, nullptr,
         "Removing link -----------> $T/a\nCreating named pipe -----> $T/a\n" +
             std::string(times_root),
         1, compared(2) + removed_1 + created_1, E2E_MIRRORED, false),
        row("pipe over a directory whose listing is kept", "p a", "d a\nf a/x x", {},
         &keep_a_listing,
         "Skipping changes for ----> $T/a\n", 0, compared(2),
         "d a\nf a/x x", false),
        row("inspect mode shows a pipe over a subtree and changes nothing", "p a", "d a\nf a/x x",
         {"-i"}, nullptr,
         "Removing subtree --------> $T/a\nCreating named pipe -----> $T/a\n" +
             std::string(times_root),
         1, compared(3) + "Statistics: files/directories removed: 2\n" + created_1,
         "d a\nf a/x x",
         false),
        row("pipes with different times and equal mode", "p a m=0640 t=1000", "p a m=0640 t=2000",
         {},
         nullptr, "Setting times for -------> $T/a\n", 1, compared(2), E2E_MIRRORED, false),
        row("pipes with different modes and times", "p a m=0640 t=1000", "p a m=0600 t=2000", {},
         nullptr, "Setting access for ------> $T/a : 640\nSetting times for -------> $T/a\n", 1,
         compared(2), E2E_MIRRORED, false),
        // Changed in place, its other name would change too.
        row("a pipe with other names whose times differ is replaced", "p a t=1000",
         "p a t=2000\nh b a", {}, nullptr,
         "Removing file -----------> $T/a\nCreating named pipe -----> $T/a\n"
         "Removing file -----------> $T/b\n" + std::string(times_root),
         1, compared(3) + "Statistics: files/directories removed: 2\n" + created_1, E2E_MIRRORED,
         false),
        row("-d leaves a pipe's times alone", "p a t=1000", "p a t=2000", {"-d"}, nullptr, "", 0,
         compared(2), "p a t=2000", false),
        row("inspect mode shows a pipe's times and changes nothing", "p a t=1000", "p a t=2000",
         {"-i"}, nullptr, "Setting times for -------> $T/a\n", 1, compared(2), "p a t=2000",
         false),
        row("link with the right text and other times", "l a foo t=1000.5", "l a foo t=2000", {},
         nullptr, "Setting times for -------> $T/a\n", 1, compared(2), E2E_MIRRORED, false),
        row("-d leaves a link's times alone", "l a foo t=1000", "l a foo t=2000", {"-d"}, nullptr,
         "",
         0, compared(2), "l a foo t=2000", false),
        row("inspect mode shows a link's times and changes nothing", "l a foo t=1000",
         "l a foo t=2000", {"-i"}, nullptr, "Setting times for -------> $T/a\n", 1, compared(2),
         "l a foo t=2000", false),
        // Compared in whole seconds: a fraction alone is no difference.
        row("times differing below a second", "l a foo t=1000.250000000\np p t=1000.250000000",
         "l a foo t=1000.750000000\np p t=1000", {}, nullptr, "", 0, compared(3),
         "l a foo t=1000.750000000\np p t=1000", false),
        row("a new link and pipe get their times to the nanosecond",
         "l a foo t=1000.000000001\np p m=0640 t=2000.999999999", "", {}, nullptr,
         "Setting link ------------> $T/a as foo\nCreating named pipe -----> $T/p\n" +
             std::string(times_root),
         1, compared(3) + "Statistics: files/directories created: 2\n", E2E_MIRRORED, false),
        row("-a keeps a pipe's own mode, which is no difference", "p a m=0640", "p a m=0600",
         {"-a"},
         nullptr, "", 0, compared(2), "p a m=0600", false),
        row("pipe modes differing above the rwx bits", "p a m=1640", "p a m=0640", {}, nullptr,
         "Setting access for ------> $T/a : 1640\n", 1, compared(2), E2E_MIRRORED, false),
        row("-l leaves pipe modes differing above the rwx bits", "p a m=1640", "p a m=0640", {"-l"},
         nullptr, "", 0, compared(2), "p a m=0640", false),
        row("owner only differs on a link", "l a foo", "l a foo o=65534:65534", {}, nullptr,
         "Setting owner for link --> $T/a : 0.0\n", 1, compared(2), E2E_MIRRORED, true),
        row("owner only differs on a pipe", "p a m=0640", "p a m=0640 o=65534:65534", {}, nullptr,
         "Setting owner for -------> $T/a : 0.0\n", 1, compared(2), E2E_MIRRORED, true),
        row("owner of a replaced link is set silently", "l a foo o=65534:65534", "l a bar", {},
         nullptr,
         "Removing link -----------> $T/a\nSetting link ------------> $T/a as foo\n" +
             std::string(times_root),
         1, compared(2) + removed_1 + created_1, E2E_MIRRORED, true),
        row("owner of a new pipe is set silently", "p a m=0640 o=65534:65534", "", {}, nullptr,
         "Creating named pipe -----> $T/a\n" + std::string(times_root), 1,
         compared(2) + created_1, E2E_MIRRORED, true),
        row("a kept owner of a link is no difference", "l a foo", "l a foo o=65534:65534", {},
         &keep_a_owner, "", 0, compared(2), "l a foo o=65534:65534", true),
        // A chown clears set-id bits: a pipe's mode follows its owner.
        row("a new set-id pipe keeps its mode", "p a m=02750 o=1000:1000", "", {}, nullptr,
         "Creating named pipe -----> $T/a\n" + std::string(times_root), 1,
         compared(2) + created_1, E2E_MIRRORED, true),
        row("owner only differs on a set-id pipe", "p a m=04640 o=1000:1000", "p a m=04640", {},
         nullptr,
         "Setting owner for -------> $T/a : 1000.1000\nSetting access for ------> $T/a : 4640\n",
         1, compared(2), E2E_MIRRORED, true),
        row("-o leaves a link's owner alone", "l a foo", "l a foo o=65534:65534", {"-o"}, nullptr,
         "", 0,
         compared(2), "l a foo o=65534:65534", true),
        row("-o leaves a pipe's owner alone", "p a", "p a o=65534:65534", {"-o"}, nullptr, "", 0,
         compared(2), "p a o=65534:65534", true),
        // -a keeps bits only from an entry of the same kind: an entry made
        // where another kind stood gets the source's, never a link's 0777 or
        // mkdir's 0700.
        row("-a: file over a link", "f a x m=0640", "l a foo", {"-a"}, nullptr,
         "Removing link -----------> $T/a\nCreating file -----------> $T/a\n" +
             std::string(times_root),
         1, compared(2) + removed_1 + created_1 + bytes_0, E2E_MIRRORED, false),
        row("-a: pipe over a link", "p a m=0640", "l a foo", {"-a"}, nullptr,
         "Removing link -----------> $T/a\nCreating named pipe -----> $T/a\n" +
             std::string(times_root),
         1, compared(2) + removed_1 + created_1, E2E_MIRRORED, false),
        row("-a: directory over a link", "d a m=0750", "l a foo", {"-a"}, nullptr,
         "Removing link -----------> $T/a\nCreating directory ------> $T/a\n" +
             std::string(times_root),
         1, compared(2) + removed_1 + created_1, E2E_MIRRORED, false),
        row("-a: file over a pipe", "f a x m=0640", "p a m=0606", {"-a"}, nullptr,
         "Removing file -----------> $T/a\nCreating file -----------> $T/a\n" +
             std::string(times_root),
         1, compared(2) + removed_1 + created_1 + bytes_0, E2E_MIRRORED, false),
        row("-a: directory over a pipe", "d a m=0750", "p a m=0606", {"-a"}, nullptr,
         "Removing file -----------> $T/a\nCreating directory ------> $T/a\n" +
             std::string(times_root),
         1, compared(2) + removed_1 + created_1, E2E_MIRRORED, false),
        row("-a: directory over a file", "d a m=0750", "f a x m=0606", {"-a"}, nullptr,
         "Removing file -----------> $T/a\nCreating directory ------> $T/a\n" +
             std::string(times_root),
         1, compared(2) + removed_1 + created_1, E2E_MIRRORED, false),
        row("-a: file over a directory", "f a x m=0640", "d a m=0707", {"-a"}, nullptr,
         "Removing subtree --------> $T/a\nCreating file -----------> $T/a\n" +
             std::string(times_root),
         1, compared(2) + removed_1 + created_1 + bytes_0, E2E_MIRRORED, false),
        row("-a: pipe over a directory", "p a m=0640", "d a m=0707", {"-a"}, nullptr,
         "Removing subtree --------> $T/a\nCreating named pipe -----> $T/a\n" +
             std::string(times_root),
         1, compared(2) + removed_1 + created_1, E2E_MIRRORED, false),
        row("-a: link over a pipe", "l a foo", "p a m=0606", {"-a"}, nullptr,
         "Removing file -----------> $T/a\nSetting link ------------> $T/a as foo\n" +
             std::string(times_root),
         1, compared(2) + removed_1 + created_1, E2E_MIRRORED, false),
    });
}

// Every kind the program handles, mirrored from an empty target and then
// found equal: the second run takes no action and ends with rc 0. Times
// of every kind come to the nanosecond.
TEST_F(links_pipes, mixed_tree_mirrored_then_equal)
{
    // The directory a has a time of its own although four entries are made in it, and each of
    // those moves a directory's modification time. The time therefore matches only if it is set
    // after a has been filled. The mode 1777 of s is there for the -l row, being the one mode with
    // a bit above rwx.
    static const char *const tree =
        "d a m=0750 t=1500000000.123456789\n"
        "f a/x hello m=0640 t=1600000000.750000000\n"
        "l a/l ../f t=1300000000.000000001\n"
        "p a/p m=0640 t=1400000000.999999999\n"
        "d a/e m=0700\n"
        "l dangling nowhere/at/all\n"
        "f f data\n"
        "p p m=0600\n"
        "d s m=1777\n";
    // Only entries directly in the root are listed: a new directory gets one line, and the four
    // entries inside a get none, though the statistics count them.
    static const char *const created_lines =
        "Creating directory ------> $T/a\n"
        "Setting link ------------> $T/dangling as nowhere/at/all\n"
        "Creating file -----------> $T/f\n"
        "Creating named pipe -----> $T/p\n"
        "Creating directory ------> $T/s\n";
    // Nine entries are created: a, the four in it, dangling, f, p and s. The root is compared as
    // well but already exists, which makes 10 compared and 9 created.
    const std::string counts = compared(10) + "Statistics: files/directories created: 9\n";
    // out: the first run's output after the banner.
    auto row = [this, counts](std::vector<std::string> options, std::string out,
                              std::string after, bool with_times = true) {
        // Each row here has at most one option, so looking at the first is enough. The test for
        // empty comes first because the row without options has no element 0.
        bool inspect = !options.empty() && options[0] == "-i";
        std::vector<std::string> args = options;
        args.insert(args.end(), {"-e", "none", "$S", "$T"});
        // The status is 1 for every option set, since the target starts empty and there is
        // something to create, or in inspect mode to report.
        e2e_row r{options.empty() ? "(no option)" : options[0], tree, "", args, 1,
                  banner("$S", "$T", inspect) + out, "", after};
        // Turned off for -d alone, which leaves times as they are, so the target's cannot match
        // the source's.
        r.with_times = with_times;
        // Works on the trees as the row's first run left them. The arguments and counts are
        // captured by value because the hook is called after this lambda has returned.
        r.check = [this, args, inspect, counts] {
            // Once mirrored, inspect mode finds nothing to do either.
            if (inspect)
                expect_run(run({"-q", "-e", "none", "$S", "$T"}), 1,
                           banner() + report(1, counts + bytes_0));
            // The options must be the same as in the first run, since they also decide what counts
            // as a difference: under -l the directory s stays 0777 against the source's 1777, and
            // that must pass as equal. The report then has the compared count alone, with no
            // created or byte lines.
            expect_run(run(args), 0, banner("$S", "$T", inspect) + report(0, compared(10)));
        };
        return r;
    };
    std::string mode_0777 = tree;
    // The -l run does not carry over the bit above rwx, so s is expected without its sticky bit.
    // Both texts are 10 characters long. If the entry in the tree is reworded, find returns npos
    // and replace throws, so the two must be changed together.
    mode_0777.replace(mode_0777.find("d s m=1777"), 10, "d s m=0777");
    // Kept apart from created_lines because the -d row expects the same entries made but no line
    // for the root's times.
    const std::string created = created_lines + std::string(times_root);
    // With -q the action lines disappear while banner and report stay. With -i the actions and the
    // created count are those of a real run, but the byte lines are missing because nothing is
    // copied.
    run_rows({
        row({}, created + report(1, counts + bytes_0), E2E_MIRRORED),
        row({"-q"}, report(1, counts + bytes_0), E2E_MIRRORED),
        row({"-o"}, created + report(1, counts + bytes_0), E2E_MIRRORED),
        row({"-l"}, created + report(1, counts + bytes_0), mode_0777),
        row({"-a"}, created + report(1, counts + bytes_0), E2E_MIRRORED),
        row({"-d"}, created_lines + report(1, counts + bytes_0), E2E_MIRRORED, false),
        row({"-i"}, created + report(1, counts), ""),
    });
}
