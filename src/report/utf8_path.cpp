// utf8_path.cpp - a path as the summary and metrics files show it: as the
// log prints it, and every byte that is not part of valid UTF-8 escaped in
// the log's own form, since both formats hold UTF-8 text only; and the
// UTF-8 decoder the status line measures its text with.
#include <cstdio>

#include "printable.h"
#include "report.h"

size_t utf8_sequence(const unsigned char *p, size_t n, unsigned *code_point)
{
    if (p[0] < 0x80) {
        *code_point = p[0];
        return 1;
    }
    size_t length;
    unsigned min;
    unsigned code;
    if ((p[0] & 0xe0) == 0xc0) {
        length = 2, min = 0x80, code = p[0] & 0x1f;
    } else if ((p[0] & 0xf0) == 0xe0) {
        length = 3, min = 0x800, code = p[0] & 0x0f;
    } else if ((p[0] & 0xf8) == 0xf0) {
        length = 4, min = 0x10000, code = p[0] & 0x07;
    } else {
        return 0;
    }
    if (length > n)
        return 0;
    for (size_t i = 1; i < length; i++) {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        code = code << 6 | (p[i] & 0x3f);
    }
    // Overlong forms, surrogates and code points past Unicode are not UTF-8.
    if (code < min || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff)
        return 0;
    *code_point = code;
    return length;
}

std::string utf8_path(const char *path)
{
    const unsigned char *p = (const unsigned char *)printable(path);
    std::string out;
    size_t n = 0;
    while (p[n])
        n++;
    for (size_t i = 0; i < n;) {
        unsigned code;
        size_t length = utf8_sequence(p + i, n - i, &code);
        if (length > 0) {
            out.append((const char *)p + i, length);
            i += length;
            continue;
        }
        char escape[8];
        snprintf(escape, sizeof escape, "\\#%03o", p[i]);
        out += escape;
        i++;
    }
    return out;
}
