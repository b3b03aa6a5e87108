// exclude_pattern.cpp - checks and compiles one exclude pattern, and matches
// a compiled pattern against an entry's path relative to the pair's root.
//
// The rules are the ones rsync users know: "/" first anchors at the root,
// else the pattern matches at the end of the path on a name boundary; "/"
// last matches directories only; without a "/" (a last one aside) and
// without "**" only the last name is matched; "*" and "?" never match "/",
// "**" does; a pattern with none of "*", "?", "[" is a plain comparison, in
// which "\" is an ordinary byte.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "exclude_pattern.h"

// The "]" that closes the class opened at p ("["), or nullptr when none
// does. A "]" first (after a "!" or "^") belongs to the class, "\" makes
// the next byte literal, "[:name:]" is a named class.
static const char *class_end(const char *p)
{
    p++;
    if (*p == '!' || *p == '^')
        p++;
    if (*p == ']')
        p++;
    for (; *p != ']'; p++) {
        if (*p == '\0')
            return nullptr;
        if (*p == '\\' && p[1] != '\0') {
            p++;
        } else if (*p == '[' && p[1] == ':') {
            const char *close = strstr(p + 2, ":]");
            if (close != nullptr)
                p = close + 1;
        }
    }
    return p;
}

static int in_named_class(const char *name, size_t n, unsigned char c)
{
    struct named {
        const char *name;
        int (*test)(int);
    } static const classes[] = {
        {"alnum", isalnum}, {"alpha", isalpha}, {"blank", isblank}, {"cntrl", iscntrl},
        {"digit", isdigit}, {"graph", isgraph}, {"lower", islower}, {"print", isprint},
        {"punct", ispunct}, {"space", isspace}, {"upper", isupper}, {"xdigit", isxdigit},
    };
    for (const named &k : classes)
        if (strlen(k.name) == n && memcmp(k.name, name, n) == 0)
            return k.test(c) != 0;
    return 0;
}

// Whether c is in the class from p ("[") to end (its "]").
static int in_class(const char *p, const char *end, unsigned char c)
{
    p++;
    int negated = *p == '!' || *p == '^';
    if (negated)
        p++;
    int found = 0;
    while (p < end) {
        if (*p == '[' && p[1] == ':') {
            const char *close = strstr(p + 2, ":]");
            if (close != nullptr && close < end) {
                found |= in_named_class(p + 2, close - p - 2, c);
                p = close + 2;
                continue;
            }
        }
        unsigned char low = *p == '\\' ? *++p : *p;
        p++;
        if (*p == '-' && p + 1 < end) {
            p++;
            unsigned char high = *p == '\\' ? *++p : *p;
            p++;
            found |= low <= c && c <= high;
        } else {
            found |= low == c;
        }
    }
    return found != negated;
}

enum { NO_MATCH = 0, MATCH = 1, ABORT_ALL = -1, ABORT_TO_DOUBLE_STAR = -2 };

// Matches the wildcard pattern p against the whole of text. A run of text
// left short ends every try (ABORT_ALL), and a "*" stopped by a "/" every
// try short of a "**" (ABORT_TO_DOUBLE_STAR): no later start could do
// better, which keeps patterns of many stars from taking exponential time.
static int wild_match(const char *p, const char *text)
{
    const char *t = text;
    for (; *p; p++) {
        switch (*p) {
        case '*': {
            int any = p[1] == '*';  // "**": across "/" too
            while (*p == '*')
                p++;
            if (*p == '\0')
                return any || strchr(t, '/') == nullptr ? MATCH : ABORT_TO_DOUBLE_STAR;
            for (;; t++) {
                int r = wild_match(p, t);
                if (r != NO_MATCH && (!any || r != ABORT_TO_DOUBLE_STAR))
                    return r;
                if (*t == '\0')
                    return ABORT_ALL;
                if (!any && *t == '/')
                    return ABORT_TO_DOUBLE_STAR;
            }
        }
        case '?':
            if (*t == '\0')
                return ABORT_ALL;
            if (*t == '/')
                return NO_MATCH;
            t++;
            break;
        case '[': {
            if (*t == '\0')
                return ABORT_ALL;
            const char *end = class_end(p);  // closed: compile_pattern checked
            if (*t == '/' || !in_class(p, end, (unsigned char)*t))
                return NO_MATCH;
            p = end;
            t++;
            break;
        }
        case '\\':
            p++;  // never the last byte: compile_pattern checked
            [[fallthrough]];
        default:
            if (*t == '\0')
                return ABORT_ALL;
            if (*p != *t)
                return NO_MATCH;
            t++;
        }
    }
    return *t == '\0' ? MATCH : NO_MATCH;
}

// Whether the pattern's body matches text, which ends at end.
static int body_matches(const exclude_pattern *p, const char *text, const char *end)
{
    if (!p->wild)
        return end - text == p->length && memcmp(text, p->body, p->length) == 0;
    if (end - text < p->tail_length ||
        memcmp(end - p->tail_length, p->body + p->length - p->tail_length, p->tail_length) != 0)
        return 0;
    if (p->star_width >= 0) {
        // "*" and then a fixed width: the "*" takes all but the last bytes.
        const char *from = end - p->star_width;
        if (from < text || memchr(text, '/', from - text) != nullptr)
            return 0;
        return wild_match(p->body + 1, from) == MATCH;
    }
    return wild_match(p->body, text) == MATCH;
}

int pattern_matches(const exclude_pattern *p, const char *path, const char *name,
                    size_t name_length, int is_dir)
{
    if (p->dir_only && !is_dir)
        return 0;
    const char *end = name + name_length;
    if (!p->whole_path)
        return body_matches(p, name, end);
    if (p->anchored)
        return body_matches(p, path, end);
    if (p->names > 0) {
        // Without "**" a match spans a fixed number of names: only the
        // path's last ones can match.
        const char *start = end;
        for (int n = 0; n < p->names; n++) {
            while (start > path && start[-1] != '/')
                start--;
            if (n + 1 < p->names) {
                if (start == path)
                    return 0;
                start--;
            }
        }
        return body_matches(p, start, end);
    }
    // A "**" pattern tries every name boundary; a literal run of it that
    // is nowhere in the path spares them all.
    if (p->needle_length > 0 &&
        memmem(path, end - path, p->body + p->needle_at, p->needle_length) == nullptr)
        return 0;
    for (const char *start = path;; start++) {
        if (body_matches(p, start, end))
            return 1;
        start = strchr(start, '/');
        if (start == nullptr)
            return 0;
    }
}

// Refuses what can never be meant: what the user typed must be matchable.
static const char *refusal(const char *text, size_t length, int wild)
{
    if (length == 0)
        return "it is empty";
    if (text[length - 1] == '\r')
        return "it ends with a carriage return";
    size_t backslashes = 0;
    while (backslashes < length && text[length - 1 - backslashes] == '\\')
        backslashes++;
    if (backslashes % 2 != 0)
        return "it ends with a lone \"\\\"";
    if (wild) {
        for (const char *p = text; *p; p++) {
            if (*p == '\\') {
                p++;
            } else if (*p == '[') {
                p = class_end(p);
                if (p == nullptr)
                    return "it has an unclosed \"[\"";
            }
        }
    }
    return nullptr;
}

static int memchr_any(const char *text, size_t length, const char *bytes)
{
    for (size_t i = 0; i < length; i++)
        if (strchr(bytes, text[i]) != nullptr)
            return 1;
    return 0;
}

static int make_record(exclude_pattern *out, const char *body, size_t length, const char *more,
                       int anchored, int dir_only, int wild)
{
    size_t extra = strlen(more);
    char *copy = (char *)malloc(length + extra + 1);
    if (copy == nullptr)
        return -1;
    memcpy(copy, body, length);
    memcpy(copy + length, more, extra + 1);
    *out = exclude_pattern{};
    out->body = copy;
    out->length = (int)(length + extra);
    out->anchored = (unsigned char)anchored;
    out->dir_only = (unsigned char)dir_only;
    out->wild = (unsigned char)wild;
    int double_star = wild && strstr(copy, "**") != nullptr;
    out->whole_path = anchored || double_star || strchr(copy, '/') != nullptr;
    if (!double_star) {
        out->names = 1;
        for (const char *p = copy; *p; p++)
            out->names += *p == '/';
    }
    out->star_width = -1;
    if (!wild) {
        out->tail_length = out->length;
        return 0;
    }
    while (out->tail_length < out->length &&
           !strchr("*?[]\\", copy[out->length - 1 - out->tail_length]))
        out->tail_length++;
    // The widths the parts after a first "*" match, and the longest run of
    // literal bytes: an escaped byte or a class ends a run.
    int width = 0, run = 0, fixed = copy[0] == '*' && copy[1] != '*';
    for (const char *p = copy; *p; p++) {
        if (*p == '*') {
            fixed = fixed && p == copy;
            run = 0;
            continue;
        }
        width++;
        if (*p == '[' || *p == '?' || *p == '\\') {
            if (*p == '[')
                p = class_end(p);
            else if (*p == '\\')
                p++;
            run = 0;
            continue;
        }
        if (++run > out->needle_length) {
            out->needle_length = run;
            out->needle_at = (int)(p + 1 - run - copy);
        }
    }
    if (fixed)
        out->star_width = width;
    return 0;
}

int compile_pattern(const char *text, exclude_pattern out[2], const char **why)
{
    size_t length = strlen(text);
    int wild = strpbrk(text, "*?[") != nullptr;
    if ((*why = refusal(text, length, wild)) != nullptr)
        return -1;
    const char *body = text;
    int anchored = body[0] == '/';
    if (anchored) {
        body++;
        length--;
    }
    int dir_only = length > 0 && body[length - 1] == '/';
    if (dir_only)
        length--;
    // "dir/***": the directory, as "dir/", and all below it, as "dir/**".
    int and_below = wild && length > 4 && memcmp(body + length - 4, "/***", 4) == 0;
    if (and_below)
        length -= 4;
    while (!anchored && wild && length > 3 && memcmp(body, "**/", 3) == 0) {
        body += 3;
        length -= 3;
    }
    if (length == 0) {
        *why = "it names no entry";
        return -1;
    }
    // What is left may be plain, as "node_modules" of "**/node_modules".
    if (wild && !memchr_any(body, length, "*?[\\"))
        wild = 0;
    *why = "out of memory";
    if (make_record(&out[0], body, length, "", anchored, dir_only || and_below, wild) != 0)
        return -1;
    if (!and_below)
        return 1;
    if (make_record(&out[1], body, length, "/**", anchored, dir_only, 1) != 0) {
        free_pattern(&out[0]);
        return -1;
    }
    return 2;
}

void free_pattern(exclude_pattern *p)
{
    free(p->body);
    *p = exclude_pattern{};
}
