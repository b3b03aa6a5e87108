// report_test.cpp - the files a run leaves for scripts and monitoring:
// --summary's JSON and --metrics in the Prometheus text format, written
// whole when the run ends however it ends, and checked before anything is
// mirrored.
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <regex>

#include <nlohmann/json.hpp>

#include "walk.h"

namespace {

using json = nlohmann::ordered_json;

class report_files : public tree_test {};

json read_json(const std::string &path)
{
    return json::parse(read_file(path));
}

// The names in dir starting with prefix: a temporary file left behind.
std::vector<std::string> names_starting(const std::string &dir, const std::string &prefix)
{
    std::vector<std::string> found;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return found;
    while (dirent *e = readdir(d))
        if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
            found.push_back(e->d_name);
    closedir(d);
    return found;
}

// The fields of a pair that do not depend on the clock.
json without_elapsed(json pair)
{
    EXPECT_TRUE(pair["elapsed_s"].is_number()) << pair.dump();
    pair.erase("elapsed_s");
    return pair;
}

json counts(const std::string &source, const std::string &target, json rc, long compared,
            long created, long read, long written, long errors)
{
    return json{{"source", source},
                {"target", target},
                {"rc", rc},
                {"compared", compared},
                {"removed", 0},
                {"moved_to_backup", 0},
                {"created", created},
                {"replaced", 0},
                {"excluded", 0},
                {"linked", 0},
                {"deleted", 0},
                {"source_read_bytes", read},
                {"target_read_bytes", 0},
                {"written_bytes", written},
                {"errors", errors}};
}

// Checks the summary's totals against the statistics lines of the log:
// compared is the run's (the last line's), the others are the pairs' sums,
// the bytes in whole KiB where one pair makes them whole.
void expect_totals_as_log(const json &totals, const std::string &log)
{
    static const struct {
        const char *line, *field;
    } lines[] = {
        {"Statistics: files/directories compared: ", "compared"},
        {"Statistics: files/directories removed: ", "removed"},
        {"Statistics: files/directories moved to backup: ", "moved_to_backup"},
        {"Statistics: files/directories created: ", "created"},
        {"Statistics: files linked to the link directory: ", "linked"},
        {"Statistics: files/directories replaced: ", "replaced"},
        {"Statistics: files/directories excluded: ", "excluded"},
        {"Statistics: source read: ", "source_read_bytes"},
        {"Statistics: target read: ", "target_read_bytes"},
        {"Statistics: written: ", "written_bytes"},
    };
    long pairs = 0;
    for (size_t at = 0; (at = log.find("\nMirroring ", at)) != std::string::npos; at++)
        pairs++;
    for (const auto &l : lines) {
        long sum = 0, last = 0;
        std::string prefix = std::string("\n") + l.line;
        for (size_t at = 0; (at = log.find(prefix, at)) != std::string::npos; at++) {
            last = std::stol(log.substr(at + prefix.size()));
            sum += last;
        }
        long long value = totals[l.field].get<long long>();
        if (strstr(l.field, "bytes") != nullptr) {
            if (pairs == 1) {
                EXPECT_EQ(value / 1024, sum) << l.field;
            }
            continue;
        }
        EXPECT_EQ(value, strcmp(l.field, "compared") == 0 ? last : sum) << l.field << "\n" << log;
    }
}

// The metric samples of text without HELP and TYPE lines, by name.
std::string sample(const std::string &text, const std::string &name)
{
    size_t at = text.find("\n" + name + " ");
    if (at == std::string::npos)
        return "";
    size_t start = at + name.size() + 2;
    return text.substr(start, text.find('\n', start) - start);
}

// The file of an option --summary=FILE or --metrics=FILE as messages name
// it: "Summary file FILE", "Metrics file FILE" ($R and the like left for
// expect_run to expand).
std::string named_by_role(const std::string &option)
{
    std::string file = option.substr(option.find('=') + 1);
    return (option.rfind("--summary=", 0) == 0 ? "Summary file " : "Metrics file ") + file;
}

// The log of a run that creates $T/a, and nothing else.
std::string log_creating_a()
{
    return banner() + "Creating file -----------> $T/a\nSetting times for -------> $T\n" +
           report(1, compared(2) + statistic("created", 1) + small_copy_bytes());
}

// The run's own fields, the pairs left to the caller; the totals as the
// log's statistics give them, where the run printed them (a stop does not).
void expect_run_fields(const json &j, int exit_status, const std::string &ended_by,
                       const std::string &log)
{
    std::vector<std::string> keys;
    for (auto &item : j.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "started", "ended", "exit_status", "ended_by",
                                              "totals", "pairs"}));
    if (exit_status < 128)
        expect_totals_as_log(j["totals"], log);
    EXPECT_EQ(j["version"], TOLVERN_VERSION);
    std::regex utc_ms("20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3}Z");
    EXPECT_TRUE(std::regex_match(j["started"].get<std::string>(), utc_ms)) << j["started"];
    EXPECT_TRUE(std::regex_match(j["ended"].get<std::string>(), utc_ms)) << j["ended"];
    EXPECT_LE(j["started"].get<std::string>(), j["ended"].get<std::string>());
    EXPECT_EQ(j["exit_status"], exit_status);
    EXPECT_EQ(j["ended_by"], ended_by);
}

// Two pairs, the second of which cannot be entered: the run ends there
// with exit status 2, and both are in the summary, the first with its
// counts, the second with the operands as given and its error. The file is
// whole, 0644 less the umask, with no temporary file beside it.
TEST_F(report_files, summary_of_two_pairs_the_second_not_entered)
{
    make_tree(src, "f a xyz\nd d\nf d/b hello");
    // A relative path names a file in the directory the run started in.
    run_result r = run({"-q", "-e", "none", "--summary=run.json", "$S", "$T", "$R/none", "$R/t2"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, root + "/none: No such file or directory\n");
    json j = read_json(root + "/run.json");
    expect_run_fields(j, 2, "completed", r.out);
    ASSERT_EQ(j["pairs"].size(), 2u);
    EXPECT_EQ(without_elapsed(j["pairs"][0]), counts(src, dst, 1, 4, 3, 8, 8, 0));
    EXPECT_EQ(without_elapsed(j["pairs"][1]), counts(root + "/none", root + "/t2", -1, 0, 0, 0, 0, 1));
    struct stat sb;
    ASSERT_EQ(stat((root + "/run.json").c_str(), &sb), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(sb.st_mode & 07777, 0644 & ~mask);
    EXPECT_EQ(names_starting(root, ".run.json"), std::vector<std::string>{});
    expect_mirrored();

    // A pair refused for overlapping trees: its refusal is its error.
    r = run({"-q", "-e", "none", "--summary=run.json", "$S", "$S/d"});
    EXPECT_EQ(r.status, 2) << r.err;
    j = read_json(root + "/run.json");
    ASSERT_EQ(j["pairs"].size(), 1u);
    EXPECT_EQ(without_elapsed(j["pairs"][0]), counts(src, src + "/d", -1, 0, 0, 0, 0, 1));
}

// The errors of a pair are its lines on standard error, counted exactly
// however many threads walk; a name that is not UTF-8 is written with the
// log's escapes.
TEST_F(report_files, summary_counts_errors_and_escapes_names)
{
    std::string odd = root + "/s\xff\x01";
    ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
    make_tree(odd, "f a x\nd d\nf d/b y");
    make_socket(odd + "/sock1");
    make_socket(odd + "/d/sock2");
    run_result r = run({"-q", "-e", "none", "--summary=$R/run.json", odd, "$T"});
    EXPECT_EQ(r.status, 2);
    long lines = std::count(r.err.begin(), r.err.end(), '\n');
    EXPECT_GE(lines, 2) << r.err;
    json j = read_json(root + "/run.json");
    expect_run_fields(j, 2, "completed", r.out);
    ASSERT_EQ(j["pairs"].size(), 1u);
    EXPECT_EQ(j["pairs"][0]["source"], root + "/s\\#377\\#001");
    EXPECT_EQ(j["pairs"][0]["errors"], lines);
    EXPECT_EQ(j["pairs"][0]["rc"], -2) << r.err;  // the special files
}

std::string stop_at;

void stop_in_copy(const walk_node *)
{
    static int blocks;
    if (walker.target_path == stop_at && ++blocks == 2)
        raise(SIGTERM);
}

void arm_stop()
{
    copy_fault_point = stop_in_copy;
}

// A run stopped by SIGTERM in the middle of a big copy still writes the
// summary: ended by the signal, status 143, the pair without an rc.
TEST_F(report_files, summary_of_a_run_ended_by_sigterm)
{
    make_tree(src, "f a x\nf big size=10000000");
    stop_at = dst + "/big";
    run_result r = run_in_process(root, {"-j", "1", "-e", "none", "--summary=" + root + "/run.json",
                                         "--metrics=" + root + "/run.prom", src, dst},
                                  arm_stop);
    EXPECT_EQ(r.status, 143) << r.err;
    json j = read_json(root + "/run.json");
    expect_run_fields(j, 143, "signal SIGTERM", r.out);
    ASSERT_EQ(j["pairs"].size(), 1u);
    EXPECT_TRUE(j["pairs"][0]["rc"].is_null());
    EXPECT_EQ(j["pairs"][0]["created"], 1);  // a, finished before the stop
    std::string metrics = read_file(root + "/run.prom");
    EXPECT_NE(metrics.find("\ntolvern_last_run_exit_status 143\n"), std::string::npos) << metrics;
    EXPECT_EQ(metrics.find("\ntolvern_pair_rc{"), std::string::npos) << metrics;
}

// A fatal error writes the summary too, with the pairs reached before it.
TEST_F(report_files, summary_of_a_fatal_run)
{
    run_result r = run({"-e", "$R/no-exceptions", "--summary=$R/run.json", "$S", "$T"});
    EXPECT_EQ(r.status, 16);
    json j = read_json(root + "/run.json");
    expect_run_fields(j, 16, "fatal", r.out);
    EXPECT_EQ(j["pairs"], json::array());
}

// A file that cannot be made where it is asked for stops the run before
// anything is mirrored, with the system's reason; one that cannot be
// written at the end is said on stderr and raises the status to 2, the
// mirror kept.
TEST_F(report_files, unwritable_report_files)
{
    auto row = [this](const char *name, const char *option, const char *reason, bool as_nobody) {
        e2e_row r{name, "f a x", "", {"-e", "none", option, "$S", "$T"}, 16, "",
                  named_by_role(option) + ": " + reason + "\n"};
        r.target_after = E2E_UNCHANGED;
        r.as_nobody = as_nobody;
        // Made after the tree is given to uid 65534, so not its to write.
        r.prepare = [this] { ASSERT_EQ(mkdir((root + "/ro").c_str(), 0755), 0); };
        return r;
    };
    run_rows({
        row("summary in a missing directory", "--summary=$R/missing/run.json", "No such file or directory", false),
        row("metrics in a missing directory", "--metrics=$R/missing/run.prom", "No such file or directory", false),
        row("summary in a directory not writable", "--summary=$R/ro/run.json", "Permission denied", true),
    });

    // On the last row's trees, a device that takes no text, through a link
    // of the caller's: the mirror done, the failure said, the device as it was.
    ASSERT_EQ(symlink("/dev/full", (root + "/full.json").c_str()), 0);
    expect_run(run({"-e", "none", "--summary=$R/full.json", "$S", "$T"}), 2, log_creating_a(),
               "Summary file $R/full.json: No space left on device\n");
    expect_mirrored();
    struct stat full;
    ASSERT_EQ(stat("/dev/full", &full), 0);
    EXPECT_TRUE(S_ISCHR(full.st_mode));
}

// What stands at FILE and is neither a regular file, a FIFO with a reader
// nor a character device, or a link that may not be followed, is refused
// before anything is mirrored: the line naming it and why, the help text,
// status 8, and FILE as it was.
TEST_F(report_files, refused_at_the_start)
{
    std::string before;
    auto plant = [&] {
        write_file(root + "/theirs.json", "old");
        ASSERT_EQ(mkdir((root + "/dir").c_str(), 0755), 0);
        make_socket(root + "/sock");
        ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);
        ASSERT_EQ(symlink("loop", (root + "/loop").c_str()), 0);
        // Another user's link in a sticky directory anyone may write, naming a
        // file of the caller's.
        ASSERT_EQ(mkdir((root + "/sticky").c_str(), 0755), 0);
        ASSERT_EQ(chmod((root + "/sticky").c_str(), 01777), 0);
        ASSERT_EQ(symlink("../theirs.json", (root + "/sticky/run.json").c_str()), 0);
        if (running_as_root()) {
            ASSERT_EQ(lchown((root + "/sticky/run.json").c_str(), NOBODY, NOBODY), 0);
        }
        before = describe_tree(root);
    };
    std::string help = run({"-h"}).err;
    std::vector<e2e_row> rows;
    auto row = [&](const char *name, const char *option, const char *reason, bool needs_root) {
        if (needs_root && !running_as_root())
            return skip_row(name, "needs root to give a link to uid 65534");
        e2e_row r{name, "f a x", "", {"-e", "none", option, "$S", "$T"}, 8, "",
                  named_by_role(option) + ": " + reason + "\n" + help};
        r.target_after = E2E_UNCHANGED;
        r.prepare = plant;
        r.check = [&] { EXPECT_EQ(describe_tree(root), before); };
        rows.push_back(r);
    };
    row("an empty name", "--summary=", "An empty name", false);
    row("a directory", "--summary=$R/dir", "Is a directory", false);
    row("a directory named with a slash", "--metrics=$R/dir/", "Is a directory", false);
    row("a socket", "--metrics=$R/sock", "Is a socket", false);
    row("a FIFO without a reader", "--summary=$R/fifo", "A FIFO without a reader", false);
    row("a link planted by another user", "--summary=$R/sticky/run.json",
        "A symbolic link owned by neither the caller nor its directory's owner", true);
    row("a loop of links", "--metrics=$R/loop", "Too many levels of symbolic links", false);
    // The harness's standard output is a file, which has no name here
    // to replace.
    row("standard output that is a file", "--summary=/dev/stdout",
        "Is an open file, neither a FIFO nor a character device", false);
    run_rows(rows);
}

// A FIFO with a reader and a character device are written through, never
// replaced: the reader gets the text, and each stays what it was.
TEST_F(report_files, written_through_a_fifo_or_a_device)
{
    make_tree(src, "f a x");
    ASSERT_EQ(mkfifo((root + "/summary.fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((root + "/metrics.fifo").c_str(), 0644), 0);
    int summary = open((root + "/summary.fifo").c_str(), O_RDONLY | O_NONBLOCK);
    int metrics = open((root + "/metrics.fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(summary, 0);
    ASSERT_GE(metrics, 0);
    run_result r = run({"-e", "none", "--summary=$R/summary.fifo", "--metrics=$R/metrics.fifo", "$S", "$T"});
    expect_run(r, 1, log_creating_a());
    std::string got[2];
    int fds[2] = {summary, metrics};
    for (int i = 0; i < 2; i++) {
        char buffer[65536];
        ssize_t n;
        while ((n = read(fds[i], buffer, sizeof buffer)) > 0)
            got[i].append(buffer, (size_t)n);
        close(fds[i]);
    }
    json j = json::parse(got[0]);
    expect_run_fields(j, 1, "completed", r.out);
    EXPECT_EQ(without_elapsed(j["pairs"][0]), counts(src, dst, 1, 2, 1, 1, 1, 0));
    EXPECT_EQ(sample(got[1], "tolvern_last_run_exit_status"), "1") << got[1];
    struct stat st;
    ASSERT_EQ(lstat((root + "/summary.fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // Metrics through a link to /dev/zero: written, and nothing read back
    // from it as the old file, so no run hangs there.
    ASSERT_EQ(symlink("/dev/zero", (root + "/zero.prom").c_str()), 0);
    expect_run(run({"-e", "none", "--metrics=$R/zero.prom", "$S", "$T", "$R/none", "$R/t2"}), 2,
               banner() + report(0, compared(2)), "$R/none: No such file or directory\n");

    // A device node of the test's own, both files at it.
    if (!running_as_root())
        return skip_row("a character device of our own", "needs root to make a device node");
    std::string node = root + "/null";
    ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    expect_run(run({"-e", "none", "--summary=" + node, "--metrics=" + node, "$S", "$T"}), 0,
               banner() + report(0, compared(2)));
    ASSERT_EQ(lstat(node.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
}

// A link is followed where protected_symlinks would let the caller follow
// it, and the file it names is replaced in its own directory, the link
// kept.
TEST_F(report_files, followed_links)
{
    struct followed {
        const char *link, *text, *file;
        int owner;  // of the link and its directory; -1: the caller
    };
    const std::string log = banner() + report(1, compared(2) + statistic("created", 1) +
                                                     "Statistics: source read: 0 Kbytes\n"
                                                     "Statistics: written: 0 Kbytes\n");
    std::vector<e2e_row> rows;
    auto row = [&](const char *name, followed w) {
        if (w.owner >= 0 && !running_as_root())
            return skip_row(name, "needs root to give a link to uid 65534");
        std::string link = std::string("$R/") + w.link;
        e2e_row r{name, "f a x", "", {"-q", "-e", "none", "--summary=" + link, "$S", "$T"}, 1, log, ""};
        r.prepare = [this, w] {
            ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
            write_file(root + "/sub/old.json", "old");
            ASSERT_EQ(mkdir((root + "/theirs").c_str(), 0755), 0);
            // The link the chain goes through.
            if (strcmp(w.link, "run.json") != 0) {
                ASSERT_EQ(symlink("sub/old.json", (root + "/run.json").c_str()), 0);
            }
            std::string link = root + "/" + w.link;
            ASSERT_EQ(symlink(w.text, link.c_str()), 0);
            if (w.owner >= 0) {
                ASSERT_EQ(lchown(link.c_str(), w.owner, w.owner), 0);
                ASSERT_EQ(chown((root + "/theirs").c_str(), w.owner, w.owner), 0);
            }
        };
        r.check = [this, w, link, log] {
            expect_run_fields(read_json(root + "/" + w.file), 1, "completed", expand(log));
            char text[256];
            ssize_t n = readlink(expand(link).c_str(), text, sizeof text);
            EXPECT_EQ(std::string(text, n > 0 ? (size_t)n : 0), w.text);
            EXPECT_EQ(names_starting(root + "/sub", "." + std::string(w.file + 4)), std::vector<std::string>{});
        };
        rows.push_back(r);
    };
    row("the caller's link to a file", {"run.json", "sub/old.json", "sub/old.json", -1});
    row("a link to a file not there yet", {"new.json", "sub/new.json", "sub/new.json", -1});
    row("a chain of links", {"chain.json", "sub/../run.json", "sub/old.json", -1});
    row("a link of its directory's owner", {"theirs/run.json", "../sub/theirs.json", "sub/theirs.json", NOBODY});
    run_rows(rows);
}

// A signal while a report is written ends the run there: the summary's
// reader does not read, so that its write waits, until SIGTERM. The run
// ends with status 143, the metrics file not written and its old text
// kept.
TEST_F(report_files, sigterm_while_a_report_is_written)
{
    make_tree(src, "f a x");
    std::string fifo = root + "/summary.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    int filler = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_GE(filler, 0);
    char block[4096] = {};
    while (write(filler, block, sizeof block) > 0 || write(filler, block, 1) > 0) {
    }
    close(filler);
    write_file(root + "/run.prom", "old\n");

    std::string out = root + "/out", err = root + "/err";
    std::vector<std::string> words{TOLVERN_BINARY};
    for (const std::string &a : with_jobs({"-e", "none", "--summary=" + fifo, "--metrics=" + root + "/run.prom", src, dst}))
        words.push_back(a);
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // Waiting for room in the FIFO: in poll, as /proc tells.
    std::string waiting = std::to_string(SYS_poll) + " ", waiting_p = std::to_string(SYS_ppoll) + " ";
    std::string call;
    for (int tries = 0; tries < 1000; tries++) {
        call = read_file("/proc/" + std::to_string(pid) + "/syscall");
        if (call.rfind(waiting, 0) == 0 || call.rfind(waiting_p, 0) == 0)
            break;
        usleep(10000);
    }
    EXPECT_TRUE(call.rfind(waiting, 0) == 0 || call.rfind(waiting_p, 0) == 0) << call;
    kill(pid, SIGTERM);
    int status = 0, ended = 0;
    for (int tries = 0; tries < 500 && !(ended = waitpid(pid, &status, WNOHANG)); tries++)
        usleep(10000);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(reader);
    ASSERT_TRUE(ended) << "still running 5 s after SIGTERM";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 143);
    EXPECT_EQ(::without_elapsed(read_file(out)), expand(log_creating_a()));
    EXPECT_EQ(read_file(err), expand("Summary file $R/summary.fifo: interrupted by SIGTERM\n"
                                     "Metrics file $R/run.prom: interrupted by SIGTERM\n"));
    EXPECT_EQ(read_file(root + "/run.prom"), "old\n");
    EXPECT_EQ(names_starting(root, ".run.prom"), std::vector<std::string>{});
    expect_mirrored();
}

// Runs a program, its output to stdout, and returns its exit status.
int run_tool(const std::vector<std::string> &argv, const std::string &input_file, std::string *output)
{
    std::string line;
    for (const std::string &a : argv)
        line += "'" + a + "' ";
    line += "<'" + input_file + "' 2>&1";
    FILE *p = popen(line.c_str(), "r");
    if (p == nullptr)
        return -1;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, p)) > 0)
        output->append(buffer, got);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The metrics pass promtool's check; a failed run keeps the last success
// time of the file it replaces.
TEST_F(report_files, metrics_checked_and_last_success_kept)
{
    make_tree(src, "f a x\nd \"q\\\"uote\"\nf \"q\\\"uote/b\" y");
    std::string prom = root + "/tolvern.prom";
    run_result ok = run({"-q", "-e", "none", "--metrics=" + prom, "$S", "$T"});
    EXPECT_EQ(ok.status, 1) << ok.err;
    std::string first = read_file(prom);
    std::string labels = "{source=\"" + src + "\",target=\"" + dst + "\"}";
    EXPECT_EQ(sample(first, "tolvern_last_run_exit_status"), "1");
    EXPECT_EQ(sample(first, "tolvern_last_success_timestamp_seconds"),
              sample(first, "tolvern_last_run_timestamp_seconds"));
    EXPECT_EQ(sample(first, "tolvern_pair_rc" + labels), "1");
    EXPECT_EQ(sample(first, "tolvern_pair_compared" + labels), "4");
    EXPECT_EQ(sample(first, "tolvern_pair_created" + labels), "3");
    EXPECT_EQ(sample(first, "tolvern_pair_written_bytes" + labels), "2");

    usleep(20000);  // the next run ends at a later millisecond
    run_result failed = run({"-q", "-e", "none", "--metrics=" + prom, "$S", "$T", "$R/none", "$R/t2"});
    EXPECT_EQ(failed.status, 2) << failed.err;
    std::string second = read_file(prom);
    EXPECT_EQ(sample(second, "tolvern_last_run_exit_status"), "2");
    EXPECT_NE(sample(second, "tolvern_last_run_timestamp_seconds"),
              sample(first, "tolvern_last_run_timestamp_seconds"));
    EXPECT_EQ(sample(second, "tolvern_last_success_timestamp_seconds"),
              sample(first, "tolvern_last_success_timestamp_seconds"));
    EXPECT_EQ(sample(second, "tolvern_pair_rc" + labels), "0");
    EXPECT_EQ(sample(second, "tolvern_pair_rc{source=\"" + root + "/none\",target=\"" + root + "/t2\"}"), "-1");

    // A value that is not a plain number is not taken over.
    write_file(prom, "tolvern_last_success_timestamp_seconds 1e9\n");
    EXPECT_EQ(run({"-q", "-e", "none", "--metrics=" + prom, "$S", "$T", "$R/none", "$R/t2"}).status, 2);
    EXPECT_EQ(sample(read_file(prom), "tolvern_last_success_timestamp_seconds"), "");

    if (access("/usr/bin/promtool", X_OK) != 0)
        GTEST_SKIP() << "promtool not installed (Debian: prometheus)";
    std::string said;
    EXPECT_EQ(run_tool({"/usr/bin/promtool", "check", "metrics"}, prom, &said), 0) << said;
    EXPECT_EQ(said, "");
}

// The response to GET /metrics on 127.0.0.1:port, or "" when none came.
std::string http_get_metrics(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return "";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (connect(fd, (sockaddr *)&addr, sizeof addr) == 0) {
        const char request[] = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (write(fd, request, sizeof request - 1) == (ssize_t)(sizeof request - 1)) {
            char buffer[65536];
            ssize_t n;
            while ((n = read(fd, buffer, sizeof buffer)) > 0)
                got.append(buffer, (size_t)n);
        }
    }
    close(fd);
    return got;
}

// A port on 127.0.0.1 free a moment ago.
int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    int port = -1;
    if (bind(fd, (sockaddr *)&addr, sizeof addr) == 0 && getsockname(fd, (sockaddr *)&addr, &length) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

// node_exporter with only its textfile collector serves the run's values
// and finds nothing wrong with the file.
TEST_F(report_files, node_exporter_serves_the_metrics)
{
    const char *exporter = "/usr/bin/prometheus-node-exporter";
    if (access(exporter, X_OK) != 0)
        GTEST_SKIP() << "node_exporter not installed (Debian: prometheus-node-exporter)";
    std::string dir = root + "/textfile";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    make_tree(src, "f a x");
    EXPECT_EQ(run({"-q", "-e", "none", "--metrics=" + dir + "/tolvern.prom", "$S", "$T"}).status, 1);

    int port = free_port();
    ASSERT_GT(port, 0);
    std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port);
    std::string textfile = "--collector.textfile.directory=" + dir;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(exporter, exporter, "--collector.disable-defaults", "--collector.textfile", textfile.c_str(),
              listen.c_str(), (char *)nullptr);
        _exit(127);
    }
    std::string got;
    for (int tries = 0; tries < 100 && got.find("\r\n\r\n") == std::string::npos; tries++) {
        usleep(50000);
        got = http_get_metrics(port);
    }
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    EXPECT_NE(got.find("\nnode_textfile_scrape_error 0\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\ntolvern_last_run_exit_status 1\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\ntolvern_pair_created{source=\"" + src + "\",target=\"" + dst + "\"} 1\n"),
              std::string::npos)
        << got;
}

}  // namespace

namespace {

// The counts of deletions, moves and links, in the summary and the metrics
// alike: a directory removed or moved whole is one deletion, an old copy
// kept in the backup directory one move, a file linked to the link
// directory one link; the totals as the log's statistics give them.
TEST_F(report_files, deletions_moves_and_links_counted)
{
    struct counted {
        long removed, moved, created, linked, deleted;
    };
    auto check_reports = [this](counted w, const std::string &log) {
        return [this, w, log] {
            json j = read_json(root + "/run.json");
            expect_run_fields(j, 1, "completed", expand(log));
            for (const json &counts : {j["pairs"][0], j["totals"]}) {
                EXPECT_EQ(counts["removed"], w.removed);
                EXPECT_EQ(counts["moved_to_backup"], w.moved);
                EXPECT_EQ(counts["created"], w.created);
                EXPECT_EQ(counts["replaced"], 1);
                EXPECT_EQ(counts["linked"], w.linked);
                EXPECT_EQ(counts["deleted"], w.deleted);
            }
            std::string metrics = read_file(root + "/run.prom");
            std::string labels = "{source=\"" + src + "\",target=\"" + dst + "\"}";
            EXPECT_EQ(sample(metrics, "tolvern_pair_deleted" + labels), std::to_string(w.deleted));
            EXPECT_EQ(sample(metrics, "tolvern_pair_moved_to_backup" + labels), std::to_string(w.moved));
            EXPECT_EQ(sample(metrics, "tolvern_pair_linked" + labels), std::to_string(w.linked));
            EXPECT_EQ(sample(metrics, "tolvern_last_run_deleted"), std::to_string(w.deleted));
            EXPECT_EQ(sample(metrics, "tolvern_last_run_moved_to_backup"), std::to_string(w.moved));
            EXPECT_EQ(sample(metrics, "tolvern_last_run_linked"), std::to_string(w.linked));
            if (access("/usr/bin/promtool", X_OK) == 0) {
                std::string said;
                EXPECT_EQ(run_tool({"/usr/bin/promtool", "check", "metrics"}, root + "/run.prom", &said), 0)
                    << said;
                EXPECT_EQ(said, "");
            }
        };
    };
    auto row = [&](const char *name, std::vector<std::string> args, counted w, const std::string &out) {
        args.insert(args.end(), {"-q", "-e", "none", "--summary=$R/run.json", "--metrics=$R/run.prom", "$S", "$T"});
        std::string target = "f r old t=1000\nf x x\nd old\nf old/1 1\nf old/2 2\n";
        if (!w.linked)
            target += "f same 1\n";
        e2e_row r{name, "f r new\nf same 1\n", target, args, 1, out, ""};
        r.prepare = [this] {
            ASSERT_EQ(mkdir((root + "/snap").c_str(), 0755), 0);
            make_tree(root + "/snap", "f same 1\n");
        };
        r.check = check_reports(w, out);
        return r;
    };
    const std::string bytes_replaced = "Statistics: files/directories replaced: 1\n"
                                       "Statistics: source read: 0 Kbytes\n"
                                       "Statistics: written: 0 Kbytes\n";
    run_rows({
        row("removed", {}, {5, 0, 0, 0, 2},
            banner() + "Elapsed time 0:00:00, rc 1\n"
                       "Statistics: files/directories compared: 7\n"
                       "Statistics: files/directories removed: 5\n" +
                bytes_replaced),
        row("moved to the backup directory", {"--backup-dir=$R/bk"}, {0, 3, 0, 0, 2},
            banner() + "Elapsed time 0:00:00, rc 1\n"
                       "Statistics: files/directories compared: 5\n"
                       "Statistics: files/directories moved to backup: 3\n" +
                bytes_replaced),
        row("linked", {"--link-dest=$R/snap"}, {5, 0, 1, 1, 2},
            banner() + "Elapsed time 0:00:00, rc 1\n"
                       "Statistics: files/directories compared: 7\n"
                       "Statistics: files/directories removed: 5\n"
                       "Statistics: files/directories created: 1\n"
                       "Statistics: files linked to the link directory: 1\n" +
                bytes_replaced),
    });
}

}  // namespace
