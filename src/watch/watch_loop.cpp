// watch_loop.cpp - --watch: sets up the event source before the first run,
// then waits for changes and, after a quiet interval, mirrors the marked
// directories of each pair in a pass, with a full run where the events
// cannot be trusted to have said everything. Signals only set flags and
// wake the wait through a pipe; a pass, once begun, is completed.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "actions.h"
#include "event_source.h"
#include "pending.h"
#include "printable.h"
#include "report.h"
#include "service_notify.h"
#include "status_line.h"
#include "stop.h"
#include "watch.h"

// The watch's own state, on the main thread; the flags are set by the
// handlers, on whatever thread takes the signal.
static struct watch_state {
    const watch_driver *driver;
    int use_fanotify;
    int events_fd = -1;
    int mounts_fd = -1;  // /proc/self/mountinfo, polled for a mount change
    int wake[2] = {-1, -1};  // the handlers' pipe
    std::vector<unsigned long long> mount_ids;  // each source root's mount, and
    std::vector<dev_t> devices;                 // its file system
    long passes;
    long full_runs[FULL_REASONS];
    long long lag_ms;
    int errors;  // lines the watch itself wrote on standard error
} watch;

enum { EVENT_GATHER_MS = 10 };

static std::atomic<int> end_asked;     // SIGTERM or SIGINT: the signal
static std::atomic<int> reload_asked;  // SIGHUP

static void wake_loop()
{
    int saved = errno;
    char byte = 0;
    ssize_t n = write(watch.wake[1], &byte, 1);  // full: a wake is pending anyway
    (void)n;
    errno = saved;
}

static void note_end(int signal_number)
{
    // A second request stops the pass in progress, as a run's stop does.
    if (end_asked != 0)
        stop_signal = signal_number;
    end_asked = signal_number;
    wake_loop();
}

static void note_reload(int)
{
    reload_asked = 1;
    wake_loop();
}

static void install_watch_handlers()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    action.sa_handler = note_end;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    action.sa_handler = note_reload;
    sigaction(SIGHUP, &action, nullptr);
}

static void watch_error(const char *what)
{
    flush_log();
    report_path_error(what);
    watch.errors++;
}

// Each source root's mount and file system as they are now.
static void read_mounts(std::vector<unsigned long long> *ids, std::vector<dev_t> *devices)
{
    ids->clear();
    devices->clear();
    for (const pending_pair &p : pending.pairs) {
        struct statx sx;
        if (statx(AT_FDCWD, p.source.c_str(), 0, STATX_MNT_ID, &sx) != 0) {
            ids->push_back(0);
            devices->push_back(0);
            continue;
        }
        ids->push_back(sx.stx_mnt_id);
        devices->push_back(makedev(sx.stx_dev_major, sx.stx_dev_minor));
    }
}

int prepare_watch(const watch_driver *driver)
{
    watch.driver = driver;
    pending.pairs.clear();
    for (int i = 0; i < driver->pair_count; i++)
        pending.pairs.push_back(pending_pair{driver->source_root(i), {}, 0, 0});
    if (pipe2(watch.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        report_path_error("pipe");
        return 2;
    }
    std::string why;
    watch.events_fd = fanotify_start(&why);
    watch.use_fanotify = watch.events_fd >= 0;
    if (!watch.use_fanotify) {
        printf("Watching every source directory with inotify: fanotify cannot watch %s\n",
               why.c_str());
        fflush(stdout);
        int refused, unwatched;
        watch.events_fd = inotify_start(&refused, &unwatched);
        if (watch.events_fd < 0)
            return refused ? 8 : 2;
        watch.errors += unwatched;
    }
    watch.mounts_fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    read_mounts(&watch.mount_ids, &watch.devices);
    return 0;
}

// The mount table changed: a source root on another mount or file system
// than before has a full run due, and its file system is watched anew.
static void check_mounts(long long now_ms)
{
    char buffer[8192];
    lseek(watch.mounts_fd, 0, SEEK_SET);
    while (read(watch.mounts_fd, buffer, sizeof buffer) > 0) {
    }
    std::vector<unsigned long long> ids;
    std::vector<dev_t> devices;
    read_mounts(&ids, &devices);
    int changed = 0;
    for (size_t i = 0; i < ids.size(); i++)
        if (ids[i] != watch.mount_ids[i] || devices[i] != watch.devices[i]) {
            note_full((int)i, FULL_REMOUNT, now_ms);
            changed = 1;
        }
    watch.mount_ids = ids;
    watch.devices = devices;
    if (!changed)
        return;
    std::string why;
    if (watch.use_fanotify ? fanotify_remark(watch.events_fd, &why) != 0
                           : inotify_rewatch(watch.events_fd) != 0) {
        flush_log();
        fprintf(stderr, "--watch: %s\n", why.empty() ? "a source cannot be watched" : why.c_str());
        watch.errors++;
    }
}

std::string watch_metrics()
{
    char text[256];
    std::string out =
        "# HELP tolvern_watch_lag_seconds From the oldest change the last pass mirrored to the end of that pass.\n"
        "# TYPE tolvern_watch_lag_seconds gauge\n";
    snprintf(text, sizeof text, "tolvern_watch_lag_seconds %lld.%03lld\n", watch.lag_ms / 1000,
             watch.lag_ms % 1000);
    out += text;
    out += "# HELP tolvern_watch_passes_total Passes made since the watch began, after its first run.\n"
           "# TYPE tolvern_watch_passes_total counter\n";
    out += "tolvern_watch_passes_total " + std::to_string(watch.passes) + "\n";
    out += "# HELP tolvern_watch_full_runs_total Full runs of a pair the watch made, by why.\n"
           "# TYPE tolvern_watch_full_runs_total counter\n";
    for (int r = 0; r < FULL_REASONS; r++)
        out += std::string("tolvern_watch_full_runs_total{reason=\"") + full_reason_names[r] +
               "\"} " + std::to_string(watch.full_runs[r]) + "\n";
    return out;
}

// One pass: every pair with something pending, in order, a full run where
// one is due. The exit status a run of it would have.
static int run_pass(long long now_ms, int *largest, int *any_error)
{
    long long first_ms = pending.first_ms;
    // A pass counts its entries as a run does, from none.
    compared = 0;
    pending.first_ms = pending.last_ms = 0;
    pending.due_now = 0;
    int pass_largest = 0, pass_error = 0;
    for (int i = 0; i < (int)pending.pairs.size() && !stop_signal; i++) {
        pending_pair &p = pending.pairs[i];
        if (p.full == 0 && p.dirs.empty())
            continue;
        watch_pass pass{&p, {}, {}};
        pass.dirs.swap(p.dirs);
        unsigned full = p.full;
        p.full = 0;
        for (int r = 0; r < FULL_REASONS; r++)
            if (full & (1u << r))
                watch.full_runs[r]++;
        int rc = watch.driver->mirror(i, full ? nullptr : &pass);
        if (full)
            p.last_full_ms = now_ms;
        if (rc == PAIR_FAILED || rc < 0)
            pass_error = 1;
        else if (rc > pass_largest)
            pass_largest = rc;
    }
    watch.passes++;
    watch.lag_ms = clock_ms(CLOCK_MONOTONIC) - first_ms;
    if (pass_largest > *largest)
        *largest = pass_largest;
    if (pass_error)
        *any_error = 1;
    int status = pass_error ? 2 : pass_largest;
    if (watch.driver->pass_done(status, watch_metrics()) != 0)
        *any_error = 1;
    return status;
}

// The periodic full runs that are due at now_ms; the time of the next one.
static long long note_periodic(long long now_ms, long full_seconds)
{
    long long next = -1;
    for (int i = 0; i < (int)pending.pairs.size(); i++) {
        pending_pair &p = pending.pairs[i];
        long long due = p.last_full_ms + full_seconds * 1000LL;
        if (due <= now_ms && !(p.full & (1u << FULL_PERIODIC))) {
            note_full(i, FULL_PERIODIC, now_ms);
            pending.due_now = 1;
        }
        if (next < 0 || due < next)
            next = due;
    }
    return next;
}

// -P: the directories waiting for the next pass, on the status line.
static void show_pending()
{
    if (!status_on)
        return;
    size_t dirs = 0;
    const char *one = nullptr;
    for (const pending_pair &p : pending.pairs) {
        dirs += p.dirs.size();
        if (!p.dirs.empty())
            one = p.dirs.begin()->c_str();
    }
    char text[PATH_BUFFER + 64];
    if (dirs == 0)
        snprintf(text, sizeof text, "watching");
    else
        snprintf(text, sizeof text, "%zu pending: %s", dirs, one[0] ? printable(one) : ".");
    status_waiting(text);
}

static void drain(int fd)
{
    char buffer[256];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
}

int watch_sources(const watch_driver *driver, const watch_options *options, int *largest,
                  int *any_error)
{
    watch.driver = driver;
    install_watch_handlers();
    long long now = clock_ms(CLOCK_MONOTONIC);
    for (pending_pair &p : pending.pairs)
        p.last_full_ms = now;
    // The first run is reported as each pass will be; what changed while it
    // ran is pending and goes to the first pass.
    if (driver->pass_done(*any_error ? 2 : *largest, watch_metrics()) != 0)
        *any_error = 1;
    if (notify_service("READY=1") != 0)
        watch_error("NOTIFY_SOCKET");
    while (end_asked == 0 && !stop_signal) {
        if (reload_asked.exchange(0)) {
            driver->reread();
            note_full_all(FULL_RELOAD, now);
            pending.due_now = 1;
        }
        long long next_full = note_periodic(now, options->full_seconds);
        long long due = pass_due_ms(&pending, options->delay_ms);
        if (due >= 0 && due <= now) {
            run_pass(now, largest, any_error);
            now = clock_ms(CLOCK_MONOTONIC);
            continue;
        }
        long long until = due >= 0 && due < next_full ? due : next_full;
        show_pending();
        struct pollfd fds[3] = {{watch.events_fd, POLLIN, 0},
                                {watch.wake[0], POLLIN, 0},
                                {watch.mounts_fd, POLLPRI, 0}};
        int timeout = until - now > 3600000 ? 3600000 : (int)(until - now);
        int n = poll(fds, watch.mounts_fd >= 0 ? 3 : 2, timeout < 0 ? 0 : timeout);
        now = clock_ms(CLOCK_MONOTONIC);
        if (n < 0 && errno != EINTR) {
            watch_error("poll");
            break;
        }
        if (n <= 0)
            continue;
        if (fds[1].revents)
            drain(watch.wake[0]);
        if (fds[0].revents) {
            int r = watch.use_fanotify ? fanotify_read(watch.events_fd, now)
                                       : inotify_read(watch.events_fd, now);
            if (r != 0) {
                watch.errors++;
                break;
            }
            // On a busy file system events come one at a time: a short
            // pause lets them gather, so that each read takes many and the
            // loop wakes a hundred times a second at most.
            struct pollfd gather = {watch.wake[0], POLLIN, 0};
            (void)poll(&gather, 1, EVENT_GATHER_MS);
        }
        if (watch.mounts_fd >= 0 && (fds[2].revents & (POLLPRI | POLLERR)))
            check_mounts(now);
    }
    flush_log();
    if (notify_service("STOPPING=1") != 0)
        watch_error("NOTIFY_SOCKET");
    if (watch.errors > 0)
        *any_error = 1;
    return end_asked;
}
