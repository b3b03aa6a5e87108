// stop.cpp - the signal handlers of a clean stop.
#include "actions.h"
#include "stop.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

std::atomic<int> stop_signal;

static void note_signal(int signal_number)
{
    stop_signal = signal_number;
}

void install_stop_handlers()
{
    signal(SIGXFSZ, SIG_IGN);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    // Restarted, so that a write of the log interrupted by the signal is not
    // lost; the walk looks at the flag itself.
    action.sa_flags = SA_RESTART;
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaction(s, &action, nullptr);
}

int report_stop()
{
    int s = stop_signal;
    flush_log();
    const char *name = sigabbrev_np(s);
    fprintf(stderr, "Run interrupted by SIG%s; a later run completes the mirror\n", name ? name : "?");
    return 128 + s;
}
