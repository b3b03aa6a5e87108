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

#include <sys/stat.h>

#include <cstring>
#include <map>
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

const std::regex status_pattern("^[0-9]+:[0-9][0-9]:[0-9][0-9] ([0-9]+/[0-9]+ )?compared ([0-9]+)");

// The compared count of the status line on row, or -1 when it holds none.
long status_count(const screen &s, size_t row)
{
    std::smatch m;
    if (row >= s.rows.size() || !std::regex_search(s.rows[row], m, status_pattern))
        return -1;
    return std::stol(m[2]);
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
    // the terminal shows a status line not seen before.
    template <class Wanted>
    void throttled(terminal_run &r, std::vector<std::string> args, int width, Wanted wanted)
    {
        r.start(words(args), false, width);
        std::set<std::string> lines;
        size_t seen = 0;
        int stale = 0;
        // A generous bound for a loaded machine; the run waits on the test.
        time_t give_up = time(nullptr) + 300;
        bool free_run = false;
        while (!free_run && time(nullptr) < give_up) {
            if (!r.pump(false))
                break;
            if (status_count(r.shown, r.shown.row) >= 0)
                lines.insert(r.shown.rows[r.shown.row]);
            free_run = wanted(r, lines);
            // Where the line stays (the walk may wait inside a line), some
            // of the log after a while all the same.
            if (lines.size() > seen || ++stale > 5) {
                seen = lines.size();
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
    bool resized = false, narrow = false, path_cut = false;
    size_t widest = 0;
    throttled(r, {"-P", "-e", "none", "$S", "$T"}, 100, [&](terminal_run &t, const std::set<std::string> &counts) {
        long c = status_count(t.shown, t.shown.row);
        const std::string &row = t.shown.rows[t.shown.row];
        size_t width = row.size();
        if (c >= 0 && !resized && width > widest)
            widest = width;
        if (c >= 0 && !resized && row.find(" .../d") != std::string::npos)
            path_cut = true;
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
    // Within the width, one column kept free, the path cut from its left
    // (the paths are long enough).
    EXPECT_LE(widest, 99u);
    EXPECT_TRUE(path_cut) << r.raw;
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
    throttled(r, {"-P", "-e", "none", "$S", "$T"}, 200, [&](terminal_run &t, const std::set<std::string> &) {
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
    // A log long enough that a loaded machine still shows two lines before
    // the test has read it all and the run could end.
    make_many(src, 10, 600);
    make_many(dst, 10, 0);
    terminal_run r;
    throttled(r, {"-P", "-e", "none", "$S", "$T"}, 200, [&](terminal_run &t, const std::set<std::string> &counts) {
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

// A status line taken apart; ok is false for anything else. written is
// the bytes the figure shows at least (it is cut, never rounded).
struct status_fields {
    bool ok = false;
    long seconds = 0, compared = 0, created = 0, replaced = 0, removed = 0;
    bool written_shown = false, rate_shown = false, byte_rate_shown = false, more = false;
    double written = 0;
    long rate = 0;
    std::string path;
};

status_fields parse_status(const std::string &line)
{
    static const std::regex fields(
        "^([0-9]+):([0-9][0-9]):([0-9][0-9])( [0-9]+/[0-9]+)? compared ([0-9]+)"
        "( created ([0-9]+))?( replaced ([0-9]+))?( removed ([0-9]+))?"
        "( written ([0-9.]+) (B|KiB|MiB|GiB))?( ([0-9]+) entries/s)?( [0-9.]+ (B|KiB|MiB|GiB)/s)?"
        "( \\.\\.\\.)?( (.+))?$");
    std::smatch m;
    status_fields f;
    if (!std::regex_match(line, m, fields))
        return f;
    f.ok = true;
    f.seconds = std::stol(m[1]) * 3600 + std::stol(m[2]) * 60 + std::stol(m[3]);
    f.compared = std::stol(m[5]);
    f.created = m[7].matched ? std::stol(m[7]) : 0;
    f.replaced = m[9].matched ? std::stol(m[9]) : 0;
    f.removed = m[11].matched ? std::stol(m[11]) : 0;
    if ((f.written_shown = m[12].matched)) {
        std::map<std::string, double> unit{{"B", 1}, {"KiB", 1024}, {"MiB", 1 << 20}, {"GiB", 1 << 30}};
        f.written = std::stod(m[13]) * unit[m[14]];
    }
    if ((f.rate_shown = m[15].matched))
        f.rate = std::stol(m[16]);
    f.byte_rate_shown = m[17].matched;
    f.more = m[19].matched;
    f.path = m[21].matched ? m[21].str() : "";
    return f;
}

// The figure of a statistics line of the log ("Statistics: ...: N"), 0
// where the log has none, as it has none for 0.
long log_statistic(const std::string &log, const std::string &what)
{
    std::smatch m;
    std::regex line("Statistics: " + what + ": ([0-9]+)");
    return std::regex_search(log, m, line) ? std::stol(m[1]) : 0;
}

// Files that differ are counted live as replaced, never as created, and
// never past the log's final count.
TEST_F(status_line, replaced_files_are_counted_as_they_go)
{
    make_many(src, 20, 150);
    std::string older;
    for (int d = 0; d < 20; d++)
        for (int f = 0; f < 150; f++)
            older += "f d" + std::string(d < 10 ? "0" : "") + std::to_string(d) + "/f" +
                     std::to_string(1000 + f) + " older\n";
    make_many(dst, 20, 0, older);
    terminal_run r;
    std::vector<status_fields> seen;
    throttled(r, {"-P", "-e", "none", "$S", "$T"}, 200, [&](terminal_run &t, const std::set<std::string> &) {
        status_fields f = parse_status(t.shown.rows[t.shown.row]);
        if (f.ok)
            seen.push_back(f);
        return f.ok && f.replaced > 0;
    });
    EXPECT_EQ(r.status, 1);
    expect_mirrored();
    long final_replaced = log_statistic(r.log, "files/directories replaced");
    EXPECT_EQ(final_replaced, 3000) << r.log;
    for (const status_fields &f : seen) {
        EXPECT_EQ(f.created, 0);
        EXPECT_LE(f.replaced, final_replaced);
        EXPECT_LE(f.replaced, f.compared);
    }
}

// A program under tmux, on a server of its own (a socket in the test's
// root, no configuration read), in a window whose width the test sets; the
// server and the program are ended with the test, however it ends.
struct tmux_run {
    std::string socket;
    ~tmux_run() { tmux("kill-server"); }
    shell_result tmux(const std::string &args) const
    {
        return shell("env -u TMUX tmux -S '" + socket + "' -f /dev/null " + args + " 2>&1");
    }
    // The row the cursor is on: where the status line is drawn.
    std::string cursor_row() const
    {
        shell_result y = tmux("display-message -p -t run '#{cursor_y}'");
        if (y.status != 0 || y.out.empty())
            return "";
        std::string n = std::to_string(std::stol(y.out));
        std::string row = tmux("capture-pane -p -t run -S " + n + " -E " + n).out;
        while (!row.empty() && (row.back() == '\n' || row.back() == ' '))
            row.pop_back();
        return row;
    }
};

// -P under tmux, the log on a pipe the test drains a little at a time, so
// that the run lasts as long as the test reads (the workers of a parallel
// walk running ahead of the log): every line read at 200, 80 and 60 columns
// agrees with itself and with the log's final statistics, and holds what its
// width has room for. At the default -j; in the suite's run on one thread,
// at -j 1, whose walk draws the line itself.
TEST_F(status_line, under_tmux_each_line_agrees_with_itself_and_the_final_figures)
{
    if (shell("command -v tmux >/dev/null 2>&1").status != 0) {
        skip_row("every width", "tmux is not installed (setup.sh tests installs it)");
        return;
    }
    // The target has the directories (so that the log names each file it
    // creates) and files for the run to remove.
    make_many(src, 20, 150);
    std::set<std::string> names;
    for (int d = 0; d < 20; d++) {
        char dir[16];
        snprintf(dir, sizeof dir, "d%02d", d);
        names.insert(dir);
        for (int f = 0; f < 150; f++)
            names.insert(std::string(dir) + "/f" + std::to_string(1000 + f));
    }
    std::string extra;
    for (int z = 0; z < 20; z++) {
        std::string name = "d07/z" + std::to_string(z);
        extra += "f " + name + " y\n";
        names.insert(name);
    }
    make_many(dst, 20, 0, extra);
    // Whether path, as the line shows it, is an entry below the target:
    // whole, or its end after "...".
    auto below_target = [&](const std::string &path) {
        if (path.compare(0, 3, "...") != 0)
            return path.compare(0, dst.size() + 1, dst + "/") == 0 &&
                   names.count(path.substr(dst.size() + 1)) == 1;
        std::string end = path.substr(3);
        for (const std::string &n : names) {
            std::string whole = dst + "/" + n;
            if (whole.size() >= end.size() && whole.compare(whole.size() - end.size(), end.size(), end) == 0)
                return true;
        }
        return false;
    };

    const char *jobs = getenv("TOLVERN_TEST_JOBS");
    bool one_thread = jobs != nullptr && strcmp(jobs, "1") == 0;
    std::string fifo = root + "/log", rc_file = root + "/rc";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    write_file(root + "/run.sh", std::string("'") + TOLVERN_BINARY + "' -P " + (one_thread ? "-j 1 " : "") +
                                     "-e none '" + src + "' '" + dst + "' > '" + fifo + "'; echo $? > '" +
                                     rc_file + "'\n");
    tmux_run t{root + "/tmux"};
    shell_result started = t.tmux("new-session -d -s run -x 200 -y 10 \"sh '" + root + "/run.sh'\"");
    ASSERT_EQ(started.status, 0) << started.out;
    int log_fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(log_fd, 0);

    // Each width's lines, read a tenth of a second apart, as often as the
    // line is drawn: those drawn for it, from the first that fits (before,
    // the line drawn for the width before may stand).
    const int widths[] = {200, 80, 60};
    std::vector<std::string> lines[3];
    std::string log;
    size_t phase = 0;
    bool ended = false;
    time_t give_up = time(nullptr) + 120;
    while (time(nullptr) < give_up) {
        if (phase < 3) {
            std::string line = t.cursor_row();
            if (parse_status(line).ok && (!lines[phase].empty() || (int)line.size() < widths[phase]))
                lines[phase].push_back(line);
            if (lines[phase].size() == 3 && ++phase < 3)
                t.tmux("resize-window -t run -x " + std::to_string(widths[phase]) + " -y 10");
        }
        // A little of the log each time, all of it once every width has
        // its lines.
        char buffer[4096];
        ssize_t n;
        do {
            n = read(log_fd, buffer, sizeof buffer);
            if (n > 0)
                log.append(buffer, (size_t)n);
        } while (phase == 3 && n > 0);
        if (n == 0 && read_file(rc_file) != "") {
            ended = true;
            break;
        }
        usleep(phase < 3 ? 100000 : 5000);
    }
    close(log_fd);
    ASSERT_TRUE(ended) << "the run did not end; the log so far:\n" << log;
    EXPECT_EQ(read_file(rc_file), "1\n");
    ASSERT_EQ(phase, 3u) << "the run ended before every width had its lines";
    expect_mirrored();

    long final_compared = log_statistic(log, "files/directories compared");
    long final_created = log_statistic(log, "files/directories created");
    long final_removed = log_statistic(log, "files/directories removed");
    long final_kib = log_statistic(log, "written");
    ASSERT_EQ(final_compared, 1 + 20 + 3000 + 20) << log;
    ASSERT_EQ(final_created, 3000);
    ASSERT_EQ(final_removed, 20);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("Elapsed time ([0-9]+):([0-9]+):([0-9]+)")));
    long final_seconds = std::stol(m[1]) * 3600 + std::stol(m[2]) * 60 + std::stol(m[3]);

    for (int w = 0; w < 3; w++) {
        for (const std::string &line : lines[w]) {
            SCOPED_TRACE(std::to_string(widths[w]) + " columns: " + line);
            status_fields f = parse_status(line);
            // One column kept free; nothing left out that would read
            // as 0.
            EXPECT_LT((int)line.size(), widths[w]);
            EXPECT_FALSE(f.more);
            // No count behind one it includes; none past the end.
            EXPECT_LE(f.created, f.compared);
            EXPECT_LE(f.removed, f.compared);
            EXPECT_EQ(f.replaced, 0);
            EXPECT_LE(f.compared, final_compared);
            EXPECT_LE(f.created, final_created);
            EXPECT_LE(f.removed, final_removed);
            EXPECT_LT(f.written, (final_kib + 1) * 1024.0);
            EXPECT_LE(f.seconds, final_seconds);
            // The rate is compared over the time since the start,
            // which the line shows cut to the second (and which is
            // half a second at least).
            if (f.rate_shown) {
                double least = f.seconds > 0 ? f.seconds : 0.5;
                EXPECT_GE(f.rate, f.compared / (f.seconds + 1));
                EXPECT_LE(f.rate, f.compared / least + 1);
            }
            if (!f.path.empty()) {
                EXPECT_TRUE(below_target(f.path)) << f.path;
            }
            if (widths[w] >= 80) {
                EXPECT_TRUE(f.written_shown && f.rate_shown);
            }
            if (widths[w] == 200) {
                // Room for everything, the whole path the last field.
                EXPECT_TRUE(f.byte_rate_shown || f.written == 0);
                EXPECT_EQ(f.path.compare(0, dst.size(), dst), 0) << f.path;
            }
        }
    }
}

}  // namespace
