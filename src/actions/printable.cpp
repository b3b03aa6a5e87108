// printable.cpp - escapes the bytes of names that would break the log's
// one-entry-per-line form.
#include "printable.h"

#include <cstdlib>
#include <cstring>

enum { ROTATING = 4 };

// Each thread's own, kept for the thread's life and freed when it ends.
struct rotating_buffers {
    char *buffers[ROTATING];
    size_t capacities[ROTATING];
    int next;
    ~rotating_buffers()
    {
        for (char *b : buffers)
            free(b);
    }
};
static thread_local rotating_buffers slots;

static int needs_escape(const unsigned char *p)
{
    return (*p >= 1 && *p <= 31) || *p == 127 || (*p == '\\' && p[1] == '#');
}

const char *printable(const char *text)
{
    const unsigned char *p = (const unsigned char *)text;
    size_t escapes = 0, length = 0;
    for (; p[length]; length++)
        escapes += needs_escape(p + length);
    if (escapes == 0)
        return text;

    int slot = slots.next;
    slots.next = (slots.next + 1) % ROTATING;
    size_t need = length + 4 * escapes + 1;
    if (slots.capacities[slot] < need) {
        char *grown = (char *)realloc(slots.buffers[slot], need);
        if (grown == nullptr)
            return "(unprintable name: out of memory)";
        slots.buffers[slot] = grown;
        slots.capacities[slot] = need;
    }
    char *out = slots.buffers[slot];
    for (size_t i = 0; i < length; i++) {
        if (!needs_escape(p + i)) {
            *out++ = (char)p[i];
            continue;
        }
        *out++ = '\\';
        *out++ = '#';
        *out++ = (char)('0' + (p[i] >> 6));
        *out++ = (char)('0' + ((p[i] >> 3) & 7));
        *out++ = (char)('0' + (p[i] & 7));
    }
    *out = '\0';
    return slots.buffers[slot];
}
