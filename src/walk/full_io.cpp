// full_io.cpp - reads and writes of a whole buffer: a short or interrupted
// call goes on for the rest. The copy, the comparison and the block update
// share them. Every byte written is counted in the statistics.
#include <unistd.h>

#include <cerrno>

#include "actions.h"
#include "walk.h"

ssize_t read_fully(int fd, char *buffer, ssize_t n, off_t at)
{
    ssize_t done = 0;
    while (done < n) {
        ssize_t got = at < 0 ? read(fd, buffer + done, n - done) : pread(fd, buffer + done, n - done, at + done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

int write_fully(int fd, const char *buffer, ssize_t n, off_t at)
{
    for (ssize_t done = 0; done < n;) {
        ssize_t put = at < 0 ? write(fd, buffer + done, n - done) : pwrite(fd, buffer + done, n - done, at + done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            if (put == 0)
                errno = ENOSPC;  // a short write's reason, which a retry would give
            return -1;
        }
        count_bytes(BYTES_WRITTEN, put);
        done += put;
    }
    return 0;
}
