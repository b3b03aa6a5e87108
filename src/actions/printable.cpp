// printable.cpp - escapes the bytes of names that would break the log's
// one-entry-per-line form.
#include "printable.h"

#include <cstdlib>
#include <cstring>

#include "walk_state.h"

static int needs_escape(const unsigned char *p)
{
    // A backslash counts only before '#', so text that already looks like an escape stays
    // distinguishable; p[1] is at worst the terminating NUL.
    return (*p >= 1 && *p <= 31) || *p == 127 || (*p == '\\' && p[1] == '#');
}

// An escaped result lasts until PRINTABLE_SLOTS more calls have escaped something; an unescaped
// one is the caller's own pointer.
const char *printable(const char *text)
{
    const unsigned char *p = (const unsigned char *)text;
    size_t escapes = 0, length = 0;
    for (; p[length]; length++)
        escapes += needs_escape(p + length);
    if (escapes == 0)
        return text;

    int slot = walker.printable_next;
    walker.printable_next = (walker.printable_next + 1) % PRINTABLE_SLOTS;
    // One byte becomes five, hence four extra each: "a\nb" needs 3 + 4 + 1 = 8.
    size_t need = length + 4 * escapes + 1;
    if (walker.printable_sizes[slot] < need) {
        char *grown = (char *)realloc(walker.printable_buffers[slot], need);
        // A failed realloc leaves the slot's old buffer and size valid.
        if (grown == nullptr)
            return "(unprintable name: out of memory)";
        walker.printable_buffers[slot] = grown;
        walker.printable_sizes[slot] = need;
    }
    char *out = walker.printable_buffers[slot];
    for (size_t i = 0; i < length; i++) {
        // Newline (10) gives octal digits 0, 1, 2.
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
    return walker.printable_buffers[slot];
}
