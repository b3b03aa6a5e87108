// status_line_test.cpp - -P under a real terminal: the binary's standard
// error is a pseudo-terminal the test reads into a small screen model. The
// log goes to a pipe the test drains a little at a time, so that a run lasts
// as long as the test needs without timing anything: the walk waits on the
// pipe while the status line keeps being drawn.
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <set>

namespace {

// What a terminal shows of the bytes written to it: only what the program
// writes is modelled (text, "\r", "\n", erase to the end of the line), every
// line kept.
struct screen {
    int width = 100;
    std::vector<std::string> rows{""};
    size_t row = 0, col = 0;

    void feed(const std::string &bytes)
    {
        for (size_t i = 0; i < bytes.size(); i++) {
            char c = bytes[i];
            if (c == '\r') {
                col = 0;
            } else if (c == '\n') {
                col = 0;
                if (++row == rows.size())
                    rows.emplace_back();
            } else if (c == '\x1b' && bytes.compare(i, 3, "\x1b[K") == 0) {
                if (rows[row].size() > col)
                    rows[row].resize(col);
                i += 2;
            } else {
                if (col == (size_t)width) {
                    col = 0;
                    if (++row == rows.size())
                        rows.emplace_back();
                }
                if (rows[row].size() <= col)
                    rows[row].resize(col + 1, ' ');
                rows[row][col++] = c;
            }
        }
    }
    // Every row, each with its newline, trailing empty rows left out.
    std::string text() const
    {
        size_t n = rows.size();
        while (n > 0 && rows[n - 1].empty())
            n--;
        std::string all;
        for (size_t i = 0; i < n; i++)
            all += rows[i] + "\n";
        return all;
    }
};

const std::regex status_pattern("^[0-9]+:[0-9][0-9]:[0-9][0-9] [0-9]+/[0-9]+ compared ([0-9]+) ");

// The compared count of the status line on row, or -1 when it holds none.
long status_count(const screen &s, size_t row)
{
    std::smatch m;
    if (row >= s.rows.size() || !std::regex_search(s.rows[row], m, status_pattern))
        return -1;
    return std::stol(m[1]);
}

// A run of the binary with standard error on a pseudo-terminal; standard
// output there too (share), or on a pipe the test reads.
struct terminal_run {
    pid_t pid = -1;
    int master = -1;
    int out = -1;  // the pipe's read end, or -1
    screen shown;
    std::string log;
    std::string raw;  // every byte written to the terminal
    int status = -1;
    std::vector<std::string> words;

    void start(const std::vector<std::string> &args, bool share, int width)
    {
        winsize ws{};
        ws.ws_col = (unsigned short)width;
        ws.ws_row = 40;
        // The model wraps no line: the test checks the widths itself.
        shown.width = 1 << 20;
        int slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0) << strerror(errno);
        int pipe_fds[2] = {-1, -1};
        if (!share) {
            ASSERT_EQ(pipe(pipe_fds), 0);
        }
        std::vector<char *> argv;
        words = args;
        words.insert(words.begin(), TOLVERN_BINARY);
        for (std::string &a : words)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A session of its own with the terminal as its controlling one,
            // so that a change of size reaches it as SIGWINCH.
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0);
            dup2(share ? slave : pipe_fds[1], 1);
            dup2(slave, 2);
            closefrom(3);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(slave);
        if (!share) {
            close(pipe_fds[1]);
            out = pipe_fds[0];
        }
    }

    // Reads what is there, waiting up to wait_ms for something; false once
    // both the terminal and the pipe are at their end.
    bool pump(bool read_log, int wait_ms = 100, size_t most = 4096)
    {
        pollfd fds[2] = {{master, POLLIN, 0}, {read_log ? out : -1, POLLIN, 0}};
        if (master < 0 && (out < 0 || !read_log))
            return false;
        if (poll(fds, 2, wait_ms) <= 0)
            return master >= 0 || out >= 0;
        char buffer[4096];
        if (most > sizeof buffer)
            most = sizeof buffer;
        if (master >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = read(master, buffer, most);
            if (n > 0) {
                raw.append(buffer, (size_t)n);
                shown.feed(std::string(buffer, (size_t)n));
            } else {
                close(master);  // EIO: every holder of the terminal is gone
                master = -1;
            }
        }
        if (out >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = read(out, buffer, sizeof buffer);
            if (n > 0) {
                log.append(buffer, (size_t)n);
            } else {
                close(out);
                out = -1;
            }
        }
        return master >= 0 || out >= 0;
    }

    // Reads everything to the end and reaps the run.
    void finish()
    {
        while (pump(true))
            ;
        int st;
        waitpid(pid, &st, 0);
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
};

// A tree of dirs directories of files files each. Made in the target with
// no files, the directories are there already, and the log has a line for
// each file copied.
void make_many(const std::string &root, int dirs, int files, const std::string &extra = "")
{
    std::string description;
    for (int d = 0; d < dirs; d++) {
        char dir[16];
        snprintf(dir, sizeof dir, "d%02d", d);
        description += std::string("d ") + dir + "\n";
        for (int f = 0; f < files; f++)
            description += std::string("f ") + dir + "/f" + std::to_string(1000 + f) + " x\n";
    }
    make_tree(root, description + extra);
}

class status_line : public tree_test {
protected:
    // The arguments with $S, $T and $R in place, the jobs of the suite's
    // label added.
    std::vector<std::string> words(const std::vector<std::string> &args)
    {
        std::vector<std::string> expanded;
        for (const std::string &a : with_jobs(args))
            expanded.push_back(expand(a));
        return expanded;
    }
    // The target emptied again, for a second run over the same trees.
    void empty_target(int dirs = 0)
    {
        ASSERT_EQ(shell("rm -rf '" + dst + "' && mkdir '" + dst + "'").status, 0);
        set_time(dst);
        make_many(dst, dirs, 0);
    }

    // Mirrors with -P, stderr on the terminal, the log drained only as far
    // as wanted(): until it says so, a chunk of the log is read each time
    // the status line shows a count not seen before.
    template <class Wanted>
    void throttled(terminal_run &r, std::vector<std::string> args, int width, Wanted wanted)
    {
        r.start(words(args), false, width);
        std::set<long> counts;
        size_t seen = 0;
        int stale = 0;
        // A generous bound for a loaded machine; the run waits on the test.
        time_t give_up = time(nullptr) + 300;
        bool free_run = false;
        while (!free_run && time(nullptr) < give_up) {
            if (!r.pump(false))
                break;
            long c = status_count(r.shown, r.shown.row);
            if (c >= 0)
                counts.insert(c);
            free_run = wanted(r, counts);
            // Where a count stays (the walk may wait inside a line), some
            // of the log after a while all the same.
            if (counts.size() > seen || ++stale > 5) {
                seen = counts.size();
                stale = 0;
                // Some of the log: the walk goes on a little.
                char buffer[16384];
                ssize_t n = read(r.out, buffer, sizeof buffer);
                if (n > 0)
                    r.log.append(buffer, (size_t)n);
            }
        }
        EXPECT_TRUE(free_run) << "the status line never showed what was waited for:\n" << r.shown.text();
        r.finish();
    }
};

TEST_F(status_line, first_mirror_redraws_its_counts_cut_to_the_width_and_ends_without_it)
{
    make_many(src, 20, 150);
    make_many(dst, 20, 0);
    terminal_run r;
    bool resized = false, narrow = false;
    size_t widest = 0;
    throttled(r, {"-P", "-e", "none", "$S", "$T"}, 100, [&](terminal_run &t, const std::set<long> &counts) {
        long c = status_count(t.shown, t.shown.row);
        size_t width = t.shown.rows[t.shown.row].size();
        if (c >= 0 && !resized && width > widest)
            widest = width;
        if (resized && c >= 0 && width <= 39)
            narrow = true;
        if (counts.size() >= 3 && !resized) {
            // Narrower: the line follows after SIGWINCH.
            winsize ws{};
            ws.ws_col = 40;
            ws.ws_row = 40;
            ioctl(t.master, TIOCSWINSZ, &ws);
            resized = true;
        }
        return counts.size() >= 4 && narrow;
    });
    // Cut to the width, one column kept free (the paths are long enough).
    EXPECT_EQ(widest, 99u);
    EXPECT_EQ(r.status, 1);
    // Nothing but the status line went to the terminal, and it is gone.
    EXPECT_EQ(r.shown.text(), "");
    EXPECT_NE(r.raw.find(" created "), std::string::npos);
    expect_mirrored();

    // The same log as without -P.
    empty_target(20);
    run_result plain = run(with_jobs({"-e", "none", "$S", "$T"}));
    EXPECT_EQ(without_elapsed(r.log), without_elapsed(plain.out));
    EXPECT_EQ(plain.err, "");
}

TEST_F(status_line, an_error_met_mid_run_stands_whole_with_the_line_below_it)
{
    make_many(src, 10, 300);
    make_many(dst, 10, 0);
    make_socket(src + "/d04/zsock");
    set_time(src + "/d04");
    terminal_run r;
    size_t error_row = 0;
    throttled(r, {"-P", "-e", "none", "$S", "$T"}, 200, [&](terminal_run &t, const std::set<long> &) {
        if (error_row == 0) {
            // The report's last line, which names the target.
            for (size_t i = 0; i < t.shown.rows.size(); i++)
                if (t.shown.rows[i].find("No actions for") != std::string::npos)
                    error_row = i;
            return false;
        }
        // Drawn again on a row below the error's lines.
        return t.shown.row > error_row && status_count(t.shown, t.shown.row) >= 0;
    });
    EXPECT_EQ(r.status, 2);

    empty_target(10);
    run_result plain = run(with_jobs({"-e", "none", "$S", "$T"}));
    ASSERT_NE(plain.err, "");
    // The screen holds standard error as it is without -P, whole lines only.
    EXPECT_EQ(r.shown.text(), plain.err);
    EXPECT_EQ(without_elapsed(r.log), without_elapsed(plain.out));
}

TEST_F(status_line, a_stop_by_signal_clears_the_line)
{
    make_many(src, 10, 150);
    make_many(dst, 10, 0);
    terminal_run r;
    throttled(r, {"-P", "-e", "none", "$S", "$T"}, 200, [&](terminal_run &t, const std::set<long> &counts) {
        if (counts.size() < 2)
            return false;
        kill(t.pid, SIGTERM);
        return true;
    });
    EXPECT_EQ(r.status, 143);
    // A copy the stop abandoned may be named first; no status is left.
    std::string text = r.shown.text();
    std::string last = "Run interrupted by SIGTERM; a later run completes the mirror\n";
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
    for (size_t i = 0; i < r.shown.rows.size(); i++)
        EXPECT_EQ(status_count(r.shown, i), -1) << text;
}

TEST_F(status_line, changes_nothing_where_stderr_is_not_a_terminal)
{
    make_many(src, 4, 50);
    make_socket(src + "/d01/zsock");
    run_result with = run(with_jobs({"-P", "-e", "none", "$S", "$T"}));
    empty_target();
    run_result without = run(with_jobs({"-e", "none", "$S", "$T"}));
    EXPECT_EQ(without_elapsed(with.out), without_elapsed(without.out));
    EXPECT_EQ(with.err, without.err);
    EXPECT_EQ(with.status, without.status);
}

TEST_F(status_line, a_log_sharing_the_terminal_is_written_whole)
{
    make_many(src, 10, 300);
    make_socket(src + "/d04/zsock");
    set_time(src + "/d04");
    make_many(dst, 10, 0);
    terminal_run with;
    with.start(words({"-P", "-e", "none", "$S", "$T"}), true, 200);
    // Read slowly, so that the run outlasts half a second and the line is
    // drawn between the log's lines: the run waits on its terminal.
    while (with.pump(true, 100, 2048))
        usleep(20000);
    with.finish();
    empty_target(10);
    terminal_run without;
    without.start(words({"-e", "none", "$S", "$T"}), true, 200);
    without.finish();
    EXPECT_NE(with.raw.find(" entries/s "), std::string::npos) << "never drawn";
    EXPECT_EQ(with.status, 2);
    EXPECT_EQ(with.status, without.status);
    EXPECT_EQ(without_elapsed(with.shown.text()), without_elapsed(without.shown.text()));
}

TEST_F(status_line, a_run_that_ends_within_half_a_second_draws_nothing)
{
    make_tree(src, "f a x\nd b\nf b/c y\n");
    timespec before, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    terminal_run r;
    r.start(words({"-P", "-q", "-e", "none", "$S", "$T"}), false, 100);
    r.finish();
    clock_gettime(CLOCK_MONOTONIC, &after);
    EXPECT_EQ(r.status, 1);
    double took = (after.tv_sec - before.tv_sec) + (after.tv_nsec - before.tv_nsec) / 1e9;
    if (took >= 0.5) {
        skip_row("three entries", "the run took " + std::to_string(took) + " s here");
        return;
    }
    EXPECT_EQ(r.raw, "");
}

}  // namespace
