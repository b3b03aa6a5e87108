// event_reads.cpp - the read loop both event sources share.
#include <unistd.h>

#include <cerrno>

#include "actions.h"
#include "event_source.h"

// The buffers one call reads at most.
enum { READS_PER_CALL = 16 };

int read_events(int fd, const char *what, char *buffer, size_t size,
                void (*take)(int fd, const char *events, ssize_t n, long long now_ms),
                long long now_ms)
{
    for (int reads = 0; reads < READS_PER_CALL; reads++) {
        ssize_t n = read(fd, buffer, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return 0;
        if (n <= 0) {
            report_path_error(what);
            return -1;
        }
        take(fd, buffer, n, now_ms);
    }
    return 0;
}
