// exclude_pattern.cpp - checks and compiles one exclude pattern, and matches
// a compiled pattern against an entry's path relative to the pair's root.
//
// The rules are the ones rsync users know: "/" first anchors at the root,
// else the pattern matches at the end of the path on a name boundary; "/"
// last matches directories only; without a "/" (a last one aside) and
// without "**" only the last name is matched; "*" and "?" never match "/",
// "**" does; a pattern with none of "*", "?", "[" is a plain comparison, in
// which "\" is an ordinary byte, and in a wildcard pattern a "\" left last
// by the "/" of a directory pattern ("*\/") matches nothing.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "exclude_pattern.h"
#include "settings.h"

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

// The matcher follows at once every way in which the steps can have matched
// the text read so far, a bit per state (bit i: the first i steps have), so
// a match takes time proportional to the text times the steps, whatever the
// stars: no try is made twice. A body with more steps that take a byte than
// a path has bytes can match nothing and is compiled to one STEP_NONE,
// which bounds the states, kept on the stack.
enum { STEP_LIMIT = 2 * PATH_LIMIT + 1, STATE_WORDS = (STEP_LIMIT + 1 + 63) / 64 };

static void set_state(uint64_t *on, int i)
{
    on[i / 64] |= uint64_t{1} << (i % 64);
}

// Enters state i, and the one past it when step i is a star, which may
// match nothing (no two stars are neighbours).
static void enter(uint64_t *on, const pattern_step *steps, int count, int i)
{
    set_state(on, i);
    if (i < count && steps[i].kind >= STEP_STAR)
        set_state(on, i + 1);
}

static int takes(const exclude_pattern *p, const pattern_step *s, unsigned char c)
{
    switch (s->kind) {
    case STEP_BYTE: return c == s->byte;
    case STEP_ANY: return c != '/';
    case STEP_CLASS: return (p->classes[s->set][c / 8] >> (c % 8)) & 1;
    default: return 0;
    }
}

// Whether the steps from first on match the whole of text..end; with
// every_name, a match may also start just after any "/" of it.
static int steps_match(const exclude_pattern *p, int first, const char *text, const char *end,
                       int every_name)
{
    const pattern_step *steps = p->steps + first;
    int count = p->step_count - first;
    int words = count / 64 + 1;
    uint64_t states[2][STATE_WORDS];
    uint64_t *now = states[0], *next = states[1];
    memset(now, 0, words * sizeof *now);
    enter(now, steps, count, 0);
    for (const char *t = text; t < end; t++) {
        unsigned char c = (unsigned char)*t;
        memset(next, 0, words * sizeof *next);
        int any = 0;
        for (int w = 0; w < words; w++) {
            for (uint64_t bits = now[w]; bits != 0; bits &= bits - 1) {
                int i = w * 64 + __builtin_ctzll(bits);
                if (i == count)
                    continue;  // all steps matched, and text is left
                const pattern_step *s = &steps[i];
                if (s->kind == STEP_DOUBLE_STAR || (s->kind == STEP_STAR && c != '/'))
                    enter(next, steps, count, i);
                else if (takes(p, s, c))
                    enter(next, steps, count, i + 1);
                else
                    continue;
                any = 1;
            }
        }
        if (every_name && c == '/') {
            enter(next, steps, count, 0);
            any = 1;
        }
        if (!any) {
            if (!every_name)
                return 0;
            // Nothing can match before the next name starts.
            const char *slash = (const char *)memchr(t + 1, '/', end - t - 1);
            if (slash == nullptr)
                return 0;
            t = slash - 1;
        }
        uint64_t *was = now;
        now = next;
        next = was;
    }
    return (now[count / 64] >> (count % 64)) & 1;
}

// Whether the pattern's body matches text, which ends at end; with
// every_name, the end of text from any name boundary on.
static int body_matches(const exclude_pattern *p, const char *text, const char *end,
                        int every_name)
{
    if (!p->wild)
        return end - text == p->length && memcmp(text, p->body, p->length) == 0;
    if (end - text < p->tail_length ||
        memcmp(end - p->tail_length, p->body + p->length - p->tail_length, p->tail_length) != 0)
        return 0;
    if (p->star_width >= 0 && !every_name) {
        // "*" and then a fixed width: the "*" takes all but the last bytes.
        // Not from every name: that is a single "*" with "**" in a class.
        const char *from = end - p->star_width;
        if (from < text || memchr(text, '/', from - text) != nullptr)
            return 0;
        return steps_match(p, 1, from, end, 0);
    }
    return steps_match(p, 0, text, end, every_name);
}

int pattern_matches(const exclude_pattern *p, const char *path, const char *name,
                    size_t name_length, int is_dir)
{
    if (p->dir_only && !is_dir)
        return 0;
    const char *end = name + name_length;
    if (!p->whole_path)
        return body_matches(p, name, end, 0);
    if (p->anchored)
        return body_matches(p, path, end, 0);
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
        return body_matches(p, start, end, 0);
    }
    // A "**" pattern may match from any name boundary, all tried in one
    // pass; a literal run of it that is nowhere in the path spares it.
    if (p->needle_length > 0 &&
        memmem(path, end - path, p->body + p->needle_at, p->needle_length) == nullptr)
        return 0;
    return body_matches(p, path, end, 1);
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

// Compiles the wild body of p into its steps, and finds the longest run of
// literal bytes (an escaped byte or a class ends a run) and whether the
// body is "*" and then parts of a fixed width.
static int compile_steps(exclude_pattern *p)
{
    const char *body = p->body, *end = body + p->length;
    int brackets = 0;
    for (const char *q = body; q < end; q++)
        brackets += *q == '[';
    p->steps = (pattern_step *)malloc(p->length * sizeof *p->steps);
    if (brackets > 0)
        p->classes = (unsigned char(*)[32])calloc(brackets, sizeof *p->classes);
    if (p->steps == nullptr || (brackets > 0 && p->classes == nullptr))
        return -1;
    int count = 0, sets = 0, width = 0, run = 0, stars = 0;
    for (const char *q = body; q < end; q++) {
        pattern_step *s = &p->steps[count++];
        *s = pattern_step{};
        if (*q == '*') {
            s->kind = q + 1 < end && q[1] == '*' ? STEP_DOUBLE_STAR : STEP_STAR;
            while (q + 1 < end && q[1] == '*')
                q++;
            stars++;
            run = 0;
            continue;
        }
        width++;
        if (*q == '?' || *q == '[' || *q == '\\')
            run = 0;
        if (*q == '?') {
            s->kind = STEP_ANY;
        } else if (*q == '[') {
            const char *close = class_end(q);  // closed: compile_pattern checked
            s->kind = STEP_CLASS;
            s->set = sets++;
            for (int c = 1; c < 256; c++)
                if (c != '/' && in_class(q, close, (unsigned char)c))
                    p->classes[s->set][c / 8] |= (unsigned char)(1 << (c % 8));
            q = close;
        } else if (*q == '\\' && q + 1 == end) {
            // What the slash of "*\/" leaves: rsync matches nothing with it.
            s->kind = STEP_NONE;
        } else {
            s->kind = STEP_BYTE;
            if (*q == '\\') {
                s->byte = (unsigned char)*++q;
                continue;
            }
            s->byte = (unsigned char)*q;
            if (++run > p->needle_length) {
                p->needle_length = run;
                p->needle_at = (int)(q + 1 - run - body);
            }
        }
    }
    if (width > PATH_LIMIT) {
        // Longer than any path: nothing to match.
        p->steps[0] = pattern_step{STEP_NONE, 0, 0};
        count = 1;
    }
    p->step_count = count;
    if (body[0] == '*' && p->steps[0].kind == STEP_STAR && stars == 1)
        p->star_width = width;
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
    if (compile_steps(out) != 0) {
        free_pattern(out);
        return -1;
    }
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
    free(p->steps);
    free(p->classes);
    *p = exclude_pattern{};
}
