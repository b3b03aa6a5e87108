// pairs.cpp - the run driver: checks the command line, reads the exception
// file once, then mirrors one pair of directories after another and reports
// each pair's time, result and statistics.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "actions.h"
#include "backup_dir.h"
#include "dir_levels.h"
#include "exceptions.h"
#include "exclude_pattern.h"
#include "filter_rules.h"
#include "fatal_hook.h"
#include "hard_links.h"
#include "link_dest.h"
#include "max_delete.h"
#include "options.h"
#include "pair_roots.h"
#include "printable.h"
#include "removal_count.h"
#include "report.h"
#include "run.h"
#include "status_line.h"
#include "stop.h"
#include "task_queue.h"
#include "totals.h"
#include "walk.h"
#include "watch.h"
#include "worker_pool.h"

run_settings settings;

static char start_dir[PATH_BUFFER];
// -m: the entry that every pair's source root must hold, or nullptr.
static const char *marker_name;
// Worker threads of a parallel walk; 0 when the walk runs on this thread.
static int workers_started;
// The error lines the pairs wrote, summed as each ends (the report files
// give each pair's own): any one makes the exit status at least 2.
static long errors_written;
// A pair could not be entered or was refused: the run ends, a watch too.
static int pair_refused;

// The processors this process may run on (taskset, a cgroup's cpuset).
static int usable_processors()
{
    long usable = sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        usable = CPU_COUNT(&set);
    return usable < 1 ? 1 : usable > 4096 ? 4096 : (int)usable;
}

// The default number of threads that walk: the processors, at most 8.
static int default_jobs()
{
    int usable = usable_processors();
    return usable > 8 ? 8 : usable;
}

// The most threads of the default, while the walk waits on the disk: past
// twice the processors a cold walk gained nothing more.
static int grown_jobs()
{
    return 2 * usable_processors();
}

// A pair that could not be entered or was refused ends the run there.
enum { PAIR_NOT_ENTERED = PAIR_FAILED };
// A pair refused for what it would remove (--max-delete): a failure, after
// which the other pairs go on.
enum { PAIR_REFUSED = PAIR_FAILED + 1 };
// --max-delete as given (nullptr: none) and its limit, and each pair's
// target entries as its last full count found them, which a pass of
// --watch takes a percentage of. The driver thread's alone.
static const char *max_delete_given;
static max_delete_limit deletion_limit;
static std::vector<long> pair_entries;

// Enters dir and reads the working directory into path, then goes back to
// the start directory: an absolute path with links resolved. 0, or -1 after
// the report.
static int resolve_operand(const char *dir, char *path)
{
    if (chdir(dir) != 0 || getcwd(path, PATH_BUFFER) == nullptr) {
        report_path_error(dir);
        return -1;
    }
    if (chdir(start_dir) != 0) {
        report_path_error(start_dir);
        return -1;
    }
    return 0;
}

// -m: a source without its marker (an unmounted disk, say) would empty the
// target. 0 when it is there; -1 after the report.
static int check_marker()
{
    if (marker_name == nullptr)
        return 0;
    char marker[2 * PATH_BUFFER];
    snprintf(marker, sizeof marker, "%.*s/%s", join_point((int)strlen(walker.source_path)), walker.source_path,
             marker_name);
    struct stat sb;
    if (lstat(marker, &sb) == 0)
        return 0;
    if (errno != ENOENT)
        report_path_error(marker);
    log_err("Source %s lacks its marker %s: not mirrored\n", printable(walker.source_path),
            printable(marker_name));
    return -1;
}

// The target operands resolved, as far as they can be now (one that cannot
// fails at its own turn); they live for the whole run.
static char **target_roots;
static int target_root_count;

static void resolve_target_roots(int argc, char **argv, int first_operand)
{
    target_roots = (char **)calloc(argc, sizeof *target_roots);
    if (target_roots == nullptr)
        fatal("Out of memory");
    for (int i = first_operand + 1; i < argc; i += 2) {
        target_roots[target_root_count] = realpath(argv[i], nullptr);
        if (target_roots[target_root_count] != nullptr)
            target_root_count++;
    }
}

// Before the first pair: the exception entries that lie in none of the
// targets.
static void check_exceptions_reach()
{
    if (exception_count == 0)
        return;
    fflush(stdout);  // the listing before the lines about its entries
    warn_outside_targets(target_roots, target_root_count);
}

static void print_statistics()
{
    totals t = totals_of(&walker.stats, compared.load());
    if (t.compared != 0)
        printf("Statistics: files/directories compared: %ld\n", t.compared);
    if (t.removed != 0)
        printf("Statistics: files/directories removed: %ld\n", t.removed);
    if (t.moved != 0)
        printf("Statistics: files/directories moved to backup: %ld\n", t.moved);
    if (t.created != 0)
        printf("Statistics: files/directories created: %ld\n", t.created);
    if (t.linked != 0)
        printf("Statistics: files linked to the link directory: %ld\n", t.linked);
    if (t.replaced != 0)
        printf("Statistics: files/directories replaced: %ld\n", t.replaced);
    if (t.excluded != 0)
        printf("Statistics: files/directories excluded: %ld\n", t.excluded);
    // Whole KiB; a line for any bytes at all.
    if (t.source_read != 0)
        printf("Statistics: source read: %lld Kbytes\n", t.source_read / 1024);
    if (t.target_read != 0)
        printf("Statistics: target read: %lld Kbytes\n", t.target_read / 1024);
    if (t.written != 0)
        printf("Statistics: written: %lld Kbytes\n", t.written / 1024);
}

// Walks the pair from root, on the workers when there are.
static int walk_from(walk_node *root)
{
    return workers_started > 0 ? parallel_walk(root) : sync_entry(root, 0, 0);
}

// A pass of --watch: each marked directory synced in turn, reached from
// the root as a run reaches it. The last error, or 0.
static int walk_marked(const walk_node *root, watch_pass *pass)
{
    int last_error = 0;
    const char *dir;
    while (!stop_signal && (dir = next_marked(pass)) != nullptr) {
        walk_node node = *root;
        int fell_short = -1;
        node.toward = dir;
        node.fell_short = &fell_short;
        // Each way starts at the root, where the exception table does.
        walker.exception_cursor = 0;
        set_except(&node, 0);
        // On this thread: a marked directory is little work, and a walk on
        // the workers for each would cost more in handing over than it saves.
        int rc = sync_entry(&node, 0, 0);
        if (fell_short >= 0)
            mark_instead(pass, dir, fell_short);
        if (rc != 0)
            last_error = rc;
    }
    return last_error;
}

// --max-delete's count before a run of the pair: its walk.
static int count_whole(walk_node *root, void *)
{
    return walk_from(root);
}

// --max-delete's count before a pass: the pass's walk over a copy of its
// marks, which the pass itself then uses.
static int count_marked(walk_node *root, void *pass)
{
    watch_pass *copy = copy_pass((const watch_pass *)pass);
    int rc = walk_marked(root, copy);
    free_pass(copy);
    return rc;
}

// Mirrors one pair, or with pass its marked directories, and returns its
// rc: 0 nothing done, 1 something done, or the negative code of the last
// error the walk reported; PAIR_NOT_ENTERED when its directories could not
// be entered or overlap.
static int mirror_pair(const char *source, const char *target, int parsed_print,
                       watch_pass *pass, long *entries)
{
    time_t started = time(nullptr);
    walker.stats.errors = 0;  // those met before the pair are not its own
    begin_pair_report(source, target);
    if (resolve_operand(source, walker.source_path) != 0 ||
        resolve_operand(target, walker.target_path) != 0 || check_overlap() != 0 ||
        check_marker() != 0) {
        // The failure, as an error's rc would show it.
        end_pair_report(-1, &walker.stats);
        return PAIR_NOT_ENTERED;
    }
    name_pair_report(walker.source_path, walker.target_path);

    forget_hard_links();  // names are linked within a pair only
    walk_node root{};
    root.src_len = (int)strlen(walker.source_path);
    root.tgt_len = (int)strlen(walker.target_path);
    root.quiet = !parsed_print;
    root.depth = 0;
    exclude_root_at = join_point(root.tgt_len) + 1;
    walker.exception_cursor = 0;
    set_except(&root, 0);
    // A pass is counted over its own marked directories, on a copy of them.
    int refused = pass != nullptr ? refuse_mass_deletion(&root, count_marked, pass, 0,
                                                         max_delete_given, &deletion_limit, entries)
                                  : refuse_mass_deletion(&root, count_whole, nullptr, 1,
                                                         max_delete_given, &deletion_limit, entries);
    if (refused) {
        // Nothing in the pair changed; it failed, as an error's rc shows.
        forget_counted_listings();
        end_pair_report(-1, &walker.stats);
        walker.stats = statistics{};
        return PAIR_REFUSED;
    }

    // A pass's banner is a run's, so that a script reading the log sees runs.
    printf("\n\nMirroring %s to %s%s\n", printable(walker.source_path), printable(walker.target_path),
           settings.execute ? "" : ", inspect mode");
    flush_log();

    acted = 0;
    int rc = pass != nullptr ? walk_marked(&root, pass) : walk_from(&root);
    forget_counted_listings();
    if (stop_signal) {
        gather_stats();
        end_pair_report(REPORT_NO_RC, &walker.stats);
        return rc;  // no report: the walk did not end
    }
    if (rc == 0 && acted)
        rc = 1;
    gather_stats();
    errors_written += walker.stats.errors;

    long elapsed = (long)(time(nullptr) - started);
    printf("Elapsed time %lu:%02ld:%02ld, rc %d\n", (unsigned long)(elapsed / 3600),
           (elapsed % 3600) / 60, elapsed % 60, rc);
    print_statistics();
    end_pair_report(rc, &walker.stats);
    walker.stats = statistics{};
    return rc;
}

// Mirrors the pairs of operands from first on, until a stop; the largest rc
// in *largest, and whether any pair failed or wrote an error line.
static int mirror_pairs(int argc, char **argv, int first, int parsed_print, int *largest)
{
    int any_error = 0;
    pair_entries.resize((argc - first) / 2);
    for (int i = first; i + 1 < argc && !stop_signal; i += 2) {
        status_pair((i - first) / 2 + 1);
        int rc = mirror_pair(argv[i], argv[i + 1], parsed_print, nullptr, &pair_entries[(i - first) / 2]);
        if (rc == PAIR_NOT_ENTERED) {
            pair_refused = 1;
            return 1;  // a failure, and the end of the run
        }
        if (rc == PAIR_REFUSED) {
            any_error = 1;
            continue;
        }
        if (rc > *largest)
            *largest = rc;
        if (rc < 0)
            any_error = 1;
    }
    return any_error || errors_written > 0;
}

// The exit status of a run whose largest pair rc was largest, once its log
// is written.
static int run_status(int largest, int any_error)
{
    flush_log();
    if (ferror(stdout) && log_error == 0)
        log_error = EIO;
    // An error in a walk must not look like success to a script.
    int status = stop_signal ? report_stop() : any_error ? 2 : largest;
    // A reader that went away stopped the run, which said so: the lost log
    // is that stop, not another failure.
    if (log_error != 0 && !(stop_signal == SIGPIPE && log_error == EPIPE)) {
        // The mirror went on; the log that says what it did is gone.
        fprintf(stderr, "The log could not be written: %s\n", strerror(log_error));
        if (status < 2)
            status = 2;
    }
    return status;
}

static void print_version()
{
    printf("$Id: %s 2004/11/12 15:00:00 trevik Exp $\n", "tolvern " TOLVERN_VERSION);
}

// The options read: -1 to go on, else the exit status of a run that ends
// here (--help, --version alone); a usage error ends the run itself.
static int read_command_line(int argc, char **argv, command_line *cl)
{
    switch (parse_options(argc, argv, &settings, cl)) {
    case OPTIONS_OK:
        break;
    case OPTIONS_LONG_HELP:
        print_help(stdout, argv[0]);
        fflush(stdout);
        return 0;
    case OPTIONS_LONG_VERSION:
        print_version();
        fflush(stdout);
        return 0;
    case OPTIONS_BAD_COUNT:
        usage_error(argv[0], "Wrong count for option -t (decimal digits only): ", cl->bad_value);
    case OPTIONS_NO_MEMORY:
        fatal("Out of memory");
    case OPTIONS_BAD_WORKERS:
        usage_error(argv[0], "Wrong number for option -j (a whole number from 1 to 256): ",
                    cl->bad_value);
    case OPTIONS_BAD_MARKER:
        usage_error(argv[0], "Wrong name for option -m (one name, without \"/\"): ", cl->bad_value);
    case OPTIONS_BAD_MAX_DELETE:
        usage_error(argv[0],
                    "Wrong limit for option --max-delete (a whole number, or a percentage "
                    "from 0 to 100 with at most two decimals and \"%\"): ",
                    cl->bad_value);
    case OPTIONS_BAD_WATCH_DELAY:
        usage_error(argv[0], "Wrong delay for option --watch-delay (milliseconds, 1 to 600000): ",
                    cl->bad_value);
    case OPTIONS_BAD_WATCH_FULL:
        usage_error(argv[0], "Wrong interval for option --watch-full (seconds, at least 1): ",
                    cl->bad_value);
    default:
        usage(argv[0]);  // -h, or the scanner has said what was wrong
    }
    progress = cl->print;
    if (cl->want_version) {
        print_version();
        if (argc == cl->first_operand) {
            fflush(stdout);
            return 0;
        }
    }
    return -1;
}

// The usage errors of the operands, and of the options that need them.
static void check_operands(int argc, char **argv, const command_line *cl)
{
    int operands = argc - cl->first_operand;
    if (operands == 0)
        usage_error(argv[0], "No source and target directories");
    if (operands % 2 != 0)
        usage_error(argv[0], "No target directory for source directory ", argv[argc - 1]);
    if (cl->link_dest != nullptr && operands != 2)
        usage_error(argv[0], "Option --link-dest takes one source and target directory: ",
                    cl->link_dest);
    if (cl->exception_file == nullptr)
        usage_error(argv[0], "No exception file: give -e exceptfile, or -e none");
    read_shard_options(argv[0], cl, &settings);
    // A watch changes the targets as the sources change; inspect mode
    // changes nothing and would show the same passes again and again.
    if (cl->watch && !settings.execute)
        usage_error(argv[0], "Option --watch cannot be used in inspect mode (-i)");
    if (!cl->watch && (cl->watch_delay_ms >= 0 || cl->watch_full_seconds >= 0))
        usage_error(argv[0], "Options --watch-delay and --watch-full need --watch");
    // A shard's part is a share of the directories at one depth; a watch
    // follows every change of the whole source.
    if (cl->watch && cl->shard != nullptr)
        usage_error(argv[0], "Option --watch cannot be used with --shard");
}

// The exception file and the exclude patterns, each listed: read before
// the first pair, and again by a watch on SIGHUP, the old ones dropped.
static void read_filters(const char *program_name, const command_line *cl)
{
    free_rules();
    free_exceptions();
    load_excludes(program_name, cl);
    if (strcmp(cl->exception_file, "none") != 0)
        read_exceptions(cl->exception_file);
    print_rules(stdout);
    check_exceptions_reach();
}

// What the run reads before its first pair: the start directory, the report
// files' places, the exclude patterns and the exception file, each listed.
// -1 to go on, else the exit status.
static int read_run_inputs(int argc, char **argv, command_line *cl)
{
    if (getcwd(start_dir, sizeof start_dir) == nullptr) {
        report_path_error("getcwd");
        return 2;
    }
    std::string refusal;
    if (check_report_files(shard_file_name(cl->summary_file), shard_file_name(cl->metrics_file),
                           &refusal) != 0)
        usage_error(argv[0], refusal.c_str());
    if (strcmp(cl->exception_file, "none") != 0) {
        // Exception paths are resolved up to the target roots, never below.
        resolve_target_roots(argc, argv, cl->first_operand);
        set_target_roots(target_roots, target_root_count);
    }
    read_filters(argv[0], cl);
    marker_name = cl->marker;
    max_delete_given = cl->max_delete;
    deletion_limit = cl->deletion_limit;
    return -1;
}

// The status line and the workers, before the first pair.
static void start_threads(const command_line *cl, long long started_ms, int pair_count)
{
    // With one thread the walk runs here, as it always has; with more, the
    // workers walk and this thread writes the log. -j N is N threads; only
    // the default grows.
    int jobs = cl->jobs > 0 ? cl->jobs : default_jobs();
    int most = cl->jobs > 0 ? jobs : grown_jobs();
    // Before any other thread runs: they read whether the line is kept.
    status_start(cl->status_line, started_ms, pair_count, jobs > 1);
    if (jobs > 1) {
        workers_started = start_workers(jobs, cl->jobs > 0 ? jobs : usable_processors(), most);
        // Each thread's share of descriptors is set once, for the most
        // there may be.
        if (workers_started > 0)
            share_dir_levels(most);
    }
}

// The exit status once the pairs are done, written to the report files.
// watch_ended: the signal that ended a watch after a pass, or 0.
static int end_run(int largest, int any_error, int watched_sources, int watch_ended)
{
    int status = run_status(largest, any_error);
    char ended_by[40] = "completed";
    int by = stop_signal > 0 ? (int)stop_signal : watch_ended;
    if (by > 0) {
        const char *name = sigabbrev_np(by);
        snprintf(ended_by, sizeof ended_by, "signal SIG%s", name ? name : "?");
    }
    return write_reports(status, ended_by, watched_sources ? watch_metrics() : "");
}

// --watch: what its hooks need of the command line, set before the first
// run, on the main thread.
static struct watched_run {
    char **argv;
    const command_line *cl;
    int parsed_print;
    char **sources, **targets;  // the operands resolved, or as given where they cannot be
} watched;

static const char *watched_source(int pair)
{
    return watched.sources[pair];
}

static const char *watched_target(int pair)
{
    return watched.targets[pair];
}

// A pair of a pass: its rc, and an error line it wrote counts as an error.
static int mirror_watched(int pair, watch_pass *pass)
{
    int at = watched.cl->first_operand + 2 * pair;
    long before = errors_written;
    status_pair(pair + 1);
    int rc = mirror_pair(watched.argv[at], watched.argv[at + 1], watched.parsed_print, pass,
                         &pair_entries[pair]);
    if (rc == PAIR_REFUSED)
        return -1;  // a failure of this pass; the watch goes on
    if (rc != PAIR_NOT_ENTERED && rc >= 0 && errors_written > before)
        rc = -1;
    return rc;
}

static void reread_watched()
{
    read_filters(watched.argv[0], watched.cl);
    flush_log();
}

static int watched_pass_done(int status, const std::string &watch_lines)
{
    flush_log();
    return write_pass_metrics(status, watch_lines);
}

static char *resolved_or_given(char *operand)
{
    char *path = realpath(operand, nullptr);
    return path != nullptr ? path : strdup(operand);
}

static watch_driver watch_hooks(int argc, char **argv, const command_line *cl, int parsed_print)
{
    int pairs = (argc - cl->first_operand) / 2;
    watched = watched_run{argv, cl, parsed_print, (char **)calloc(pairs, sizeof(char *)),
                          (char **)calloc(pairs, sizeof(char *))};
    if (watched.sources == nullptr || watched.targets == nullptr)
        fatal("Out of memory");
    for (int i = 0; i < pairs; i++) {
        watched.sources[i] = resolved_or_given(argv[cl->first_operand + 2 * i]);
        watched.targets[i] = resolved_or_given(argv[cl->first_operand + 2 * i + 1]);
        if (watched.sources[i] == nullptr || watched.targets[i] == nullptr)
            fatal("Out of memory");
    }
    return watch_driver{pairs, watched_source, watched_target, mirror_watched, reread_watched,
                        watched_pass_done};
}

int run_program(int argc, char **argv)
{
    install_fatal_hook(fatal_with);
    long long started_ms = clock_ms(CLOCK_MONOTONIC);
    command_line cl;
    int status = read_command_line(argc, argv, &cl);
    if (status >= 0)
        return status;
    int parsed_print = cl.print;
    check_operands(argc, argv, &cl);
    status = read_run_inputs(argc, argv, &cl);
    if (status >= 0)
        return status;
    mode_t old_mask = umask(0);
    if ((cl.backup_dir != nullptr &&
         prepare_backup_dir(cl.backup_dir, argc, argv, cl.first_operand) != 0) ||
        (cl.link_dest != nullptr &&
         prepare_link_dest(cl.link_dest, argv[cl.first_operand], argv[cl.first_operand + 1]) != 0)) {
        umask(old_mask);
        return write_reports(2, "completed");
    }
    watch_driver driver{};
    if (cl.watch) {
        // Before the first run, so that what changes during it is seen.
        driver = watch_hooks(argc, argv, &cl, parsed_print);
        status = prepare_watch(&driver);
        if (status != 0) {
            umask(old_mask);
            return status;
        }
    }
    init_dir_levels();
    install_stop_handlers();
    start_threads(&cl, started_ms, (argc - cl.first_operand) / 2);

    int largest = 0, watch_ended = 0;
    int any_error = mirror_pairs(argc, argv, cl.first_operand, parsed_print, &largest);
    if (cl.watch && !stop_signal && !pair_refused) {
        watch_options options{cl.watch_delay_ms > 0 ? (int)cl.watch_delay_ms : WATCH_DELAY_DEFAULT,
                              cl.watch_full_seconds > 0 ? (long)cl.watch_full_seconds
                                                        : WATCH_FULL_DEFAULT};
        watch_ended = watch_sources(&driver, &options, &largest, &any_error);
    }
    if (workers_started > 0)
        stop_workers();
    status_stop();
    umask(old_mask);
    return end_run(largest, any_error, cl.watch, watch_ended);
}
