// core_dump.cpp - tells an ELF core dump from any other file named core, by
// the first bytes of its header.
#include "core_dump.h"

#include <elf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "walk.h"

int is_core_dump(int side, const walk_node *node, const entry_status *st)
{
    int fd = open_file(side, node, st);
    if (fd < 0)
        return 0;
    unsigned char head[64];
    size_t got = 0;
    while (got < sizeof head) {
        ssize_t n = read(fd, head + got, sizeof head - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    (void)close(fd);  // read-only: nothing to lose
    if (got < 18 || memcmp(head, ELFMAG, SELFMAG) != 0)
        return 0;
    if (head[EI_DATA] == ELFDATA2LSB)
        return (head[16] | head[17] << 8) == ET_CORE;
    return head[EI_DATA] == ELFDATA2MSB && (head[16] << 8 | head[17]) == ET_CORE;
}
