// watch_test.cpp - --watch through the real binary, left running while the
// test changes its source as another process would: every kind of change
// in random bursts, each mirrored within the quiet interval and a second,
// with the passes' logs holding exactly the actions a run at that moment
// prints; an overflowed queue and a full run; a directory renamed across
// the tree; excluded entries changed; the stop signals, SIGHUP and the
// service protocol; the inotify fallback of a user who is not root; and the
// refused command lines.
#include "harness.h"
#include "run.h"

#include <fcntl.h>
#include <poll.h>
#include <ftw.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "../src/watch/watch_faults.h"

namespace {

long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Polls cond every 20 ms for at most ms milliseconds.
bool wait_for(const std::function<bool()> &cond, int ms)
{
    long long end = now_ms() + ms;
    for (;;) {
        if (cond())
            return true;
        if (now_ms() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int count_of(const std::string &text, const std::string &word)
{
    int n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        n++;
    return n;
}

// The action lines of a log, sorted, with the target's path made $T: what
// the walk did, without the banners, times, statistics and progress. A
// run compares times in whole seconds, and a pass made in the second of the
// change leaves a directory's time as its merge moved it, where a run made
// later sets it: without_times leaves the times' lines out too.
std::vector<std::string> actions_of(const std::string &log, const std::string &target,
                                    bool without_times = false)
{
    std::vector<std::string> out;
    for (std::string line : lines_of(log)) {
        if (line.empty() || line.rfind("Mirroring ", 0) == 0 || line.rfind("Elapsed ", 0) == 0 ||
            line.rfind("Statistics: ", 0) == 0 || line.rfind("Current ", 0) == 0 ||
            (without_times && line.rfind("Setting times for ", 0) == 0))
            continue;
        for (size_t at; (at = line.find(target)) != std::string::npos;)
            line.replace(at, target.size(), "$T");
        out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

enum { DELAY_MS = 250 };
// How long a wait may take that only something outside the watch (a slow
// or loaded machine) could stretch; the promises' own bounds stay as they
// are.
enum { SLOW_MS = 15000 };

class watch : public tree_test {
protected:
    background_run w{};
    bool started = false;

    void TearDown() override
    {
        if (started)
            finish(&w, SIGKILL);
        tree_test::TearDown();
    }
    std::string log() const
    {
        return read_file(w.out_path);
    }
    // Starts the watch and waits for its first run to end.
    void start_watch(std::vector<std::string> args, const run_options &options = {})
    {
        w = start(args, options);
        wait_first_run();
    }
    void wait_first_run()
    {
        started = true;
        ASSERT_TRUE(wait_for([&] { return count_of(log(), "\nElapsed time") >= 1; }, 10000))
            << log() << read_file(w.err_path);
    }
    run_result stop_watch(int signal_number = SIGTERM)
    {
        started = false;
        return finish(&w, signal_number);
    }
    // The trees as describe_tree shows them, but for the directories' times
    // in whole seconds, as a run compares them (see actions_of).
    static std::string described_for_watch(const std::string &dir)
    {
        std::string out;
        for (std::string line : lines_of(describe_tree(dir, true, true, DESCRIBE_LINKS | DESCRIBE_XATTRS))) {
            size_t t = line.find(" t=");
            if (line.rfind("d ", 0) == 0 && t != std::string::npos) {
                size_t dot = line.find('.', t), end = line.find(' ', t + 1);
                if (dot != std::string::npos && (end == std::string::npos || dot < end))
                    line.erase(dot, (end == std::string::npos ? line.size() : end) - dot);
            }
            out += line + "\n";
        }
        return out;
    }
    bool mirrored() const
    {
        return described_for_watch(src) == described_for_watch(dst);
    }
    // Waits until the target equals the source, within the quiet interval
    // and a second, then until no pass is left running.
    void expect_caught_up(int delay_ms = DELAY_MS)
    {
        EXPECT_TRUE(wait_for([&] { return mirrored(); }, delay_ms + 1000))
            << described_for_watch(src) << "\n---\n" << described_for_watch(dst) << log();
        settle();
    }
    // The log unchanged for three quiet intervals, and every pass in it ended.
    void settle()
    {
        std::string last = log();
        long long quiet_since = now_ms();
        wait_for(
            [&] {
                std::string now = log();
                if (now != last) {
                    last = now;
                    quiet_since = now_ms();
                }
                return now_ms() - quiet_since > 3 * DELAY_MS &&
                       count_of(now, "\n\nMirroring") == count_of(now, "\nElapsed time");
            },
            10000);
    }
    std::string fanotify_unavailable() const
    {
        return running_as_root() ? "" : "fanotify watches a whole file system for root alone";
    }
};

// Every entry below dir, as paths relative to it, directories flagged.
struct tree_entry {
    std::string path;
    bool dir, file;
};
std::vector<tree_entry> *listing_out;
std::string listing_root;
int list_one(const char *path, const struct stat *st, int, FTW *)
{
    std::string p = path;
    if (p.size() > listing_root.size())
        listing_out->push_back({p.substr(listing_root.size() + 1), S_ISDIR(st->st_mode) != 0,
                                S_ISREG(st->st_mode) != 0});
    return 0;
}
std::vector<tree_entry> entries_of(const std::string &dir)
{
    std::vector<tree_entry> out;
    listing_out = &out;
    listing_root = dir;
    nftw(dir.c_str(), list_one, 16, FTW_PHYS);
    std::sort(out.begin(), out.end(),
              [](const tree_entry &a, const tree_entry &b) { return a.path < b.path; });
    return out;
}

// One random change of a kind below src, as another program would make it;
// failures (a rename into itself, say) leave the tree as it was.
void random_change(const std::string &src, std::mt19937 *rng)
{
    std::vector<tree_entry> all = entries_of(src);
    std::vector<std::string> dirs{""}, files;
    for (const tree_entry &e : all) {
        if (e.dir)
            dirs.push_back(e.path);
        if (e.file)
            files.push_back(e.path);
    }
    auto pick = [&](const std::vector<std::string> &v) { return v[(*rng)() % v.size()]; };
    auto full = [&](const std::string &rel) { return rel.empty() ? src : src + "/" + rel; };
    auto fresh = [&] { return full(pick(dirs)) + "/n" + std::to_string((*rng)() % 100000); };
    int kind = (int)((*rng)() % 13);
    if (files.empty() && (kind == 1 || kind == 2 || kind == 3 || kind == 8))
        kind = 0;
    if (all.empty() && kind >= 4 && kind <= 7)
        kind = 11;
    switch (kind) {
    case 0: write_file(fresh(), "new " + std::to_string((*rng)())); break;
    case 1: {
        std::string f = full(pick(files));
        write_file(f, read_file(f) + "more");
        break;
    }
    case 2: (void)truncate(full(pick(files)).c_str(), 1); break;
    case 3: {
        std::string f = pick(files);
        std::string to = f.substr(0, f.rfind('/') + 1) + "r" + std::to_string((*rng)() % 1000);
        (void)rename(full(f).c_str(), full(to).c_str());
        break;
    }
    case 4: (void)rename(full(all[(*rng)() % all.size()].path).c_str(), fresh().c_str()); break;
    case 5: {
        if (dirs.size() > 1)
            shell("rm -rf '" + full(dirs[1 + (*rng)() % (dirs.size() - 1)]) + "'");
        break;
    }
    case 6: (void)fchmodat(AT_FDCWD, full(pick(dirs)).c_str(), 0700 + (*rng)() % 077, 0); break;
    case 7:
        (void)lchown(full(all[(*rng)() % all.size()].path).c_str(), 1000 + (*rng)() % 3,
                     1000 + (*rng)() % 3);
        break;
    case 8: (void)link(full(pick(files)).c_str(), fresh().c_str()); break;
    case 9: (void)mkfifo(fresh().c_str(), 0640); break;
    case 10: {
        std::string value = std::to_string((*rng)() % 100);
        (void)lsetxattr(full(pick(dirs)).c_str(), "user.k", value.data(), value.size(), 0);
        break;
    }
    case 11: (void)mkdir(fresh().c_str(), 0755); break;
    default: (void)symlink("somewhere", fresh().c_str()); break;
    }
}

}  // namespace

// After the first run, bursts of random changes of every kind: each burst
// is mirrored within the quiet interval and a second, and its passes print
// the actions that a run on a twin of the target, left as the target was,
// prints then.
TEST_F(watch, random_bursts_mirrored_as_a_run_would)
{
    std::string why = fanotify_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    make_tree(src, "d a\nf a/x one\nf a/y two\nd a/b\nf a/b/z three\nd c\nf c/w four\nl c/l a/x\n"
                   "p c/p\nf top five\nh a/b/h a/x\n");
    std::string twin = root + "/twin";
    const std::vector<std::string> options{"-H", "-X", "-e", "none"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = options;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    ASSERT_EQ(mkdir(twin.c_str(), 0755), 0);
    ASSERT_EQ(run(with({"$S", twin})).status, 1);
    start_watch(with({"--watch", "--watch-delay=" + std::to_string(DELAY_MS), "$S", "$T"}));
    ASSERT_TRUE(mirrored());
    std::mt19937 rng(34);
    for (int burst = 0; burst < 5; burst++) {
        size_t mark = log().size();
        for (int i = 0; i < 12; i++)
            random_change(src, &rng);
        expect_caught_up();
        // Nothing left that a run would change...
        run_result check = run(with({"-i", "$S", "$T"}));
        EXPECT_EQ(actions_of(check.out, dst), std::vector<std::string>{}) << check.out;
        // ... and the passes did what a run on the target as it was does.
        run_result r = run(with({"$S", twin}));
        EXPECT_EQ(actions_of(log().substr(mark), dst, true), actions_of(r.out, twin, true))
            << "burst " << burst << "\n" << log().substr(mark) << "---\n" << r.out;
        EXPECT_EQ(r.err, "");
    }
    run_result r = stop_watch();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
}

// One change and the pass it makes, exactly: the banner of a run, the
// actions of the directories it touched, the statistics of what the pass
// looked at.
TEST_F(watch, single_changes_and_their_passes)
{
    std::string why = fanotify_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    struct row {
        const char *name;
        const char *source;
        std::vector<std::string> args;
        std::function<void(const std::string &src)> change;
        std::string pass;  // the pass's log, times read as 0:00:00
        std::string filter_file = "";  // the source root's .tolvern-filter, when not empty
    };
    const std::vector<row> rows = {
        {"a directory renamed across the tree", "d a\nd a/x\nf a/x/f one\nd b\nd b/c\n", {},
         // The directories' times put back, so that a pass in the second
         // of the change sets them as well as one in the next.
         [](const std::string &s) {
             ASSERT_EQ(rename((s + "/a/x").c_str(), (s + "/b/c/x").c_str()), 0);
             set_time(s + "/a");
             set_time(s + "/b/c");
         },
         "\n\nMirroring $S to $T\n"
         "Creating directory ------> $T/b/c/x\n"
         "Setting times for -------> $T/b/c\n"
         "Removing subtree --------> $T/a/x\n"
         "Setting times for -------> $T/a\n"
         "Elapsed time 0:00:00, rc 1\n" +
             compared(9) + statistic("removed", 2) + statistic("created", 2) +
             small_copy_bytes()},
        {"an entry an exclude pattern leaves out", "d a\nd a/skip\nf a/skip/f one\n",
         {"--exclude=skip"},
         [](const std::string &s) { write_file(s + "/a/skip/f", "changed"); },
         "\n\nMirroring $S to $T\n"
         "Elapsed time 0:00:00, rc 0\n" +
             compared(5) + statistic("excluded", 1)},
        {"an entry a filter file on the way leaves out", "d a\nd a/b\n", {"-F"},
         [](const std::string &s) {
             write_file(s + "/a/b/x.tmp", "t");
             set_time(s + "/a/b");
         },
         "\n\nMirroring $S to $T\n"
         "Elapsed time 0:00:00, rc 0\n" +
             compared(4) + statistic("excluded", 1),
         "- *.tmp\n"},
        {"an entry the exception file excludes", "d a\nd a/kept\nf a/kept/f one\n",
         {"-e", "$R/except"},
         [](const std::string &s) { write_file(s + "/a/kept/f", "changed"); },
         "\n\nMirroring $S to $T\n"
         "Elapsed time 0:00:00, rc 0\n" +
             compared(2)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh_trees(r.source, "");
        if (!r.filter_file.empty())
            write_file(src + "/.tolvern-filter", r.filter_file);
        write_file(root + "/except", dst + "/a/kept\n");
        std::vector<std::string> args{"--watch", "--watch-delay=" + std::to_string(DELAY_MS)};
        args.insert(args.end(), r.args.begin(), r.args.end());
        if (std::find(args.begin(), args.end(), "-e") == args.end())
            args.insert(args.end(), {"-e", "none"});
        args.insert(args.end(), {"$S", "$T"});
        start_watch(args);
        size_t mark = log().size();
        r.change(src);
        settle();
        ASSERT_TRUE(wait_for([&] { return count_of(log(), "\nElapsed time") >= 2; }, SLOW_MS))
            << log();
        settle();
        EXPECT_EQ(without_elapsed(log().substr(mark)), expand(r.pass)) << read_file(w.err_path);
        EXPECT_EQ(read_file(w.err_path), "");
        stop_watch();
    }
}

// A queue that overflowed lost changes it cannot name: the next pass is a
// full run, counted with its reason in the metrics file.
TEST_F(watch, overflow_makes_a_full_run)
{
    std::string why = fanotify_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    make_tree(src, "d many\nf keep k\n");
    std::string metrics = root + "/watch.prom";
    // The queue of a whole file system is unlimited: the overflow is the
    // fault point's, at the event of one name.
    w = start_in_process(root,
                         {"--watch", "--watch-delay=" + std::to_string(DELAY_MS),
                          "--metrics=" + metrics, "-e", "none", src, dst},
                         [] {
                             // Once: the name has an event for each step of its writing.
                             watch_overflow_fault = [](const char *name) {
                                 static int fired;
                                 return fired == 0 && strcmp(name, "overflow-now") == 0 ? ++fired : 0;
                             };
                         });
    wait_first_run();
    for (int i = 0; i < 50; i++)
        write_file(src + "/many/f" + std::to_string(i), "x");
    write_file(src + "/overflow-now", "x");
    expect_caught_up();
    std::string text = read_file(metrics);
    EXPECT_NE(text.find("tolvern_watch_full_runs_total{reason=\"overflow\"} 1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("tolvern_watch_passes_total 1\n"), std::string::npos) << text;
    // The whole pair looked at: its root, keep, many and what is in it.
    EXPECT_NE(text.find("tolvern_pair_compared{source=\"" + src + "\",target=\"" + dst + "\"} 54\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(stop_watch().status, 1);
}

// SIGTERM while a pass copies: the pass is completed (every file whole,
// its log with its statistics), then the watch ends with the status of a
// run; the service protocol says ready after the first run and stopping at
// the end, on an abstract socket as on a path.
TEST_F(watch, sigterm_ends_after_the_pass_and_the_service_is_told)
{
    std::string why = fanotify_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    for (const std::string &socket_name : {std::string("@tolvern-watch-test-") + std::to_string(getpid()),
                                          std::string("$R/notify")}) {
        SCOPED_TRACE(socket_name);
        fresh_trees("f a one\n", "");
        std::string name = expand(socket_name);
        int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(sock, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, name.data(), name.size());
        if (name[0] == '@')
            address.sun_path[0] = '\0';
        ASSERT_EQ(bind(sock, (sockaddr *)&address,
                       (socklen_t)(offsetof(sockaddr_un, sun_path) + name.size())),
                  0);
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
        start_watch({"--watch", "--watch-delay=" + std::to_string(DELAY_MS), "-e", "none", "$S", "$T"});
        unsetenv("NOTIFY_SOCKET");
        auto received = [&](int ms) {
            pollfd p{sock, POLLIN, 0};
            if (poll(&p, 1, ms) != 1)
                return std::string();
            char text[64];
            ssize_t n = recv(sock, text, sizeof text, 0);
            return n > 0 ? std::string(text, n) : std::string();
        };
        EXPECT_EQ(received(SLOW_MS), "READY=1");
        // Enough files that the pass is still copying when the signal comes.
        ASSERT_EQ(mkdir((src + "/big").c_str(), 0755), 0);
        for (int i = 0; i < 400; i++)
            write_file(src + "/big/f" + std::to_string(i), std::string(64 * 1024, 'x'));
        ASSERT_TRUE(wait_for([&] { return count_of(log(), "\n\nMirroring") >= 2; }, 3000));
        run_result r = stop_watch();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(count_of(r.out, "\n\nMirroring"), count_of(r.out, "\nElapsed time")) << r.out;
        EXPECT_NE(r.out.rfind("Statistics: files/directories created: "), std::string::npos);
        expect_mirrored();
        EXPECT_EQ(received(SLOW_MS), "STOPPING=1");
        close(sock);
    }
}

// SIGHUP: the exclude file read again, listed, and a full run made with it.
TEST_F(watch, sighup_rereads_the_filters_and_runs_in_full)
{
    std::string why = fanotify_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    make_tree(src, "f a one\nf b.tmp two\n");
    write_file(root + "/excludes", "*.o\n");
    start_watch({"--watch", "--watch-delay=" + std::to_string(DELAY_MS), "--exclude-from=$R/excludes",
                 "--summary=$R/summary.json", "-e", "none", "$S", "$T"});
    write_file(root + "/excludes", "*.tmp\n");
    size_t mark = log().size();
    ASSERT_EQ(kill(w.pid, SIGHUP), 0);
    ASSERT_TRUE(wait_for([&] { return count_of(log(), "\nElapsed time") >= 2; }, SLOW_MS));
    settle();
    EXPECT_EQ(without_elapsed(log().substr(mark)),
              expand("\nExcluded by pattern:\n *.tmp\nExcluded by pattern end\n"
                     "\n\nMirroring $S to $T\n"
                     "Elapsed time 0:00:00, rc 0\n" +
                     compared(3) + statistic("excluded", 1)));
    EXPECT_EQ(stop_watch(SIGINT).status, 1);
    // The summary tells of the last pass, and of the signal that ended the
    // watch after it.
    std::string summary = read_file(root + "/summary.json");
    EXPECT_NE(summary.find("\"ended_by\": \"signal SIGINT\""), std::string::npos) << summary;
    EXPECT_NE(summary.find("\"excluded\": 1"), std::string::npos) << summary;
}

// A user who is not root: fanotify cannot mark a whole file system, and
// the watch says so once and watches every directory with inotify, new
// ones as they are made.
TEST_F(watch, inotify_fallback_for_a_user)
{
    std::string why = nobody_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    make_tree(src, "d a\nf a/x one\n");
    give_tree(root, NOBODY);
    run_options nobody;
    nobody.uid = nobody.gid = NOBODY;
    start_watch({"--watch", "--watch-delay=" + std::to_string(DELAY_MS), "-e", "none", "$S", "$T"},
                nobody);
    EXPECT_EQ(lines_of(log())[0].rfind("Watching every source directory with inotify: fanotify "
                                       "cannot watch ",
                                       0),
              0u)
        << log();
    // Changes made as the user whose tree it is.
    shell("cd '" + src + "' && setpriv --reuid=65534 --regid=65534 --clear-groups sh -c "
          "'mkdir -p a/new/deeper && echo two > a/new/deeper/y && mv a/x a/new/x2 && chmod 700 a'");
    expect_caught_up();
    shell("cd '" + src + "' && setpriv --reuid=65534 --regid=65534 --clear-groups sh -c "
          "'echo three > a/new/deeper/z && rm a/new/x2'");
    expect_caught_up();
    run_result r = stop_watch();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
}

// The command lines a watch refuses, with status 8, before it changes
// anything.
TEST_F(watch, refused_command_lines)
{
    make_tree(src, "f a one\n");
    struct row {
        std::vector<std::string> args;
        std::string first_error_line;
    };
    const std::vector<row> rows = {
        {{"--watch", "-i", "-e", "none", "$S", "$T"},
         "Option --watch cannot be used in inspect mode (-i)"},
        {{"--watch-delay=100", "-e", "none", "$S", "$T"},
         "Options --watch-delay and --watch-full need --watch"},
        {{"--watch", "--watch-delay=0", "-e", "none", "$S", "$T"},
         "Wrong delay for option --watch-delay (milliseconds, 1 to 600000): 0"},
        {{"--watch", "--watch-full=1h", "-e", "none", "$S", "$T"},
         "Wrong interval for option --watch-full (seconds, at least 1): 1h"},
        {{"--watch", "--shard=top", "-e", "none", "$S", "$T"},
         "Option --watch cannot be used with --shard"},
    };
    for (const row &r : rows) {
        run_result result = run(r.args);
        EXPECT_EQ(result.status, 8);
        EXPECT_EQ(lines_of(result.err)[0], r.first_error_line);
        EXPECT_EQ(result.out, "");
    }
    EXPECT_EQ(describe_tree(dst), "");
}

// More directories than the user's inotify watches: refused before the
// first run, naming both numbers.
TEST_F(watch, inotify_limit_refused)
{
    make_tree(src, "d a\nd a/b\nd c\n");
    run_result r = run_in_process(root, {"--watch", "-e", "none", src, dst}, [] {
        watch_limit_fault = 3;
        watch_fanotify_fault = 1;
    });
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, "--watch needs 4 inotify watches for the sources' directories, more than "
                     "the limit of 3 (fs.inotify.max_user_watches)\n");
    EXPECT_EQ(r.out, "Watching every source directory with inotify: fanotify cannot watch " +
                         src + ": Operation not permitted\n");
    EXPECT_EQ(describe_tree(dst), "");
}

// A file system mounted over a source root, and every --watch-full: full
// runs, each counted with its reason. The watch runs in a mount namespace
// of its own, where the test mounts.
TEST_F(watch, a_source_mounted_anew_and_every_watch_full_make_full_runs)
{
    std::string why = fanotify_unavailable();
    if (why.empty() && shell("command -v nsenter >/dev/null").status != 0)
        why = "nsenter is not installed (Debian: util-linux)";
    if (!why.empty())
        GTEST_SKIP() << why;
    make_tree(src, "f a one\n");
    std::string metrics = root + "/watch.prom";
    w = start_in_process(root,
                         {"--watch", "--watch-delay=" + std::to_string(DELAY_MS), "--watch-full=2",
                          "--metrics=" + metrics, "-e", "none", src, dst},
                         [] {
                             if (unshare(CLONE_NEWNS) != 0 ||
                                 mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                                 _exit(125);
                         });
    wait_first_run();
    auto counted = [&](const char *reason, int n) {
        return read_file(metrics).find(std::string("tolvern_watch_full_runs_total{reason=\"") +
                                       reason + "\"} " + std::to_string(n) + "\n") !=
               std::string::npos;
    };
    EXPECT_TRUE(wait_for([&] { return counted("periodic", 1); }, 4000)) << read_file(metrics);
    ASSERT_EQ(shell("nsenter -t " + std::to_string(w.pid) + " -m sh -c \"mount -t tmpfs none '" + src +
                    "' && echo two >'" + src + "/b'\"")
                  .status,
              0);
    EXPECT_TRUE(wait_for([&] { return describe_tree(dst, false, false) == "f b 0644 \"two\\n\"\n"; },
                         DELAY_MS + 1000))
        << describe_tree(dst, false, false) << log();
    EXPECT_TRUE(wait_for([&] { return counted("remount", 1); }, SLOW_MS)) << read_file(metrics);
    EXPECT_EQ(stop_watch().status, 1);
}

// --max-delete holds for each pass, counted over its marked directories: a
// pass that would remove more is refused whole and the watch goes on.
TEST_F(watch, max_delete_refuses_a_pass_that_would_remove_too_much)
{
    std::string why = fanotify_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    fresh_trees("d a\nf a/1 x\nf a/2 x\nf a/3 x\nf b y\n", "");
    start_watch({"--watch", "--watch-delay=" + std::to_string(DELAY_MS), "--max-delete=2", "-e",
                 "none", "$S", "$T"});
    for (const char *name : {"/a/1", "/a/2", "/a/3"})
        ASSERT_EQ(unlink((src + name).c_str()), 0);
    std::string refusal =
        expand("Pair $S to $T would remove 3 entries, over --max-delete=2: not mirrored\n");
    EXPECT_TRUE(wait_for([&] { return read_file(w.err_path) == refusal; }, SLOW_MS))
        << read_file(w.err_path) << log();
    settle();
    for (const char *name : {"/a/1", "/a/2", "/a/3"})
        EXPECT_EQ(read_file(dst + name), "x") << name;
    // A change within the limit is mirrored by the next pass.
    write_file(src + "/b", "z");
    EXPECT_TRUE(wait_for([&] { return read_file(dst + "/b") == "z"; }, SLOW_MS)) << log();
    settle();
    run_result r = stop_watch();
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, refusal);
}
