// events.cpp - the counting of what happened: which statistic and which live
// count of the status line each event adds to, said once in a table.
#include "events.h"

#include <cstddef>

#include "actions.h"
#include "status_line.h"

static const struct {
    long statistics::*counter;
    int live;  // the status line's count, or -1: none
} event_counts[EVENTS] = {
    {&statistics::unlinks, live_removed},
    {&statistics::rmdirs, live_removed},
    {&statistics::mkdirs, live_created},
    {&statistics::mkfifos, live_created},
    {&statistics::symlinks, live_created},
    {&statistics::created_files, live_created},
    {&statistics::replaced_files, live_replaced},
    {&statistics::moved, live_moved},
    {&statistics::linked, -1},
    {&statistics::excluded, -1},
    {&statistics::deleted, -1},
    {&statistics::errors, -1},
};

void count_event(int event)
{
    walker.stats.*event_counts[event].counter += 1;
    if (event_counts[event].live >= 0 && !counting_removals)
        live_add((live_count)event_counts[event].live, 1);
}

// Bytes as whole KiB and a remainder below 1024, so that a long run never
// overflows the count.
static void add_bytes(long *kib, long *rest, long n)
{
    *rest += n;
    *kib += *rest >> 10;
    *rest &= 1023;
}

void count_bytes(int which, long n)
{
    statistics &st = walker.stats;
    switch (which) {
    case BYTES_SOURCE: add_bytes(&st.source_kib, &st.source_rest, n); break;
    case BYTES_TARGET: add_bytes(&st.target_kib, &st.target_rest, n); break;
    default:
        add_bytes(&st.written_kib, &st.written_rest, n);
        live_add(live_written, n);
    }
}

void add_statistics(statistics *to, const statistics *from)
{
    long *t = &to->source_kib;
    const long *f = &from->source_kib;
    for (size_t i = 0; i < sizeof(statistics) / sizeof(long); i++)
        t[i] += f[i];
    // The remainders added up may make more whole KiB.
    add_bytes(&to->source_kib, &to->source_rest, 0);
    add_bytes(&to->target_kib, &to->target_rest, 0);
    add_bytes(&to->written_kib, &to->written_rest, 0);
}
