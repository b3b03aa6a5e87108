// exclude_pattern_fuzz.cpp - compiles an arbitrary exclude pattern and
// matches it against an arbitrary path: the compiled record must hold what
// its header says, the walk's table (hash lookup, suffix test, matcher) must
// agree with the matcher, and both with a memoised recursive matcher
// written from the rules alone.
//   input: a flags byte (bit 0: the entry is a directory), the pattern, a
//   newline, the path (empty names are dropped, so "a//b/" is "a/b").
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exclude_pattern.h"
#include "settings.h"

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

// The rules, read off the text each time.
struct reference {
    std::string pattern, text;
    std::vector<signed char> memo;  // (pattern position, text position): -1 unknown

    // The "]" that closes the class at p: one first (after "!" or "^") is
    // its own, "\" takes the next byte, "[:" jumps to the next ":]".
    size_t class_close(size_t p)
    {
        size_t q = p + 1;
        if (pattern[q] == '!' || pattern[q] == '^')
            q++;
        if (pattern[q] == ']')
            q++;
        for (; pattern[q] != ']'; q++) {
            if (pattern[q] == '\\' && q + 1 < pattern.size()) {
                q++;
            } else if (pattern.compare(q, 2, "[:") == 0) {
                size_t close = pattern.find(":]", q + 2);
                if (close != std::string::npos)
                    q = close + 1;
            }
        }
        return q;
    }

    // Which bytes a class takes is the class's own business: asked of the
    // class alone, anchored, against a one-byte path.
    static bool in_class(const std::string &set, unsigned char b)
    {
        if (b == '/')
            return false;
        exclude_pattern made[2];
        const char *why;
        std::string alone = "/" + set;
        check(compile_pattern(alone.c_str(), made, &why) == 1);
        char path[2] = {(char)b, '\0'};
        bool in = pattern_matches(&made[0], path, path, 1, 0);
        free_pattern(&made[0]);
        return in;
    }

    bool match(size_t p, size_t t)
    {
        signed char &known = memo[p * (text.size() + 1) + t];
        if (known < 0)
            known = compute(p, t);
        return known;
    }

    bool compute(size_t p, size_t t)
    {
        if (p == pattern.size())
            return t == text.size();
        char c = pattern[p];
        if (c == '*') {
            size_t after = p;
            while (after < pattern.size() && pattern[after] == '*')
                after++;
            bool across = after - p > 1;
            for (size_t u = t;; u++) {
                if (match(after, u))
                    return true;
                if (u == text.size() || (!across && text[u] == '/'))
                    return false;
            }
        }
        if (t == text.size())
            return false;
        unsigned char b = (unsigned char)text[t];
        if (c == '?')
            return b != '/' && match(p + 1, t + 1);
        if (c == '[') {
            size_t close = class_close(p);
            return in_class(pattern.substr(p, close + 1 - p), b) && match(close + 1, t + 1);
        }
        if (c == '\\') {
            if (p + 1 == pattern.size())
                return false;  // a lone "\" at the end takes no byte
            c = pattern[++p];
        }
        return (unsigned char)c == b && match(p + 1, t + 1);
    }

    bool glob(const std::string &body, const std::string &whole)
    {
        pattern = body;
        text = whole;
        memo.assign((pattern.size() + 1) * (text.size() + 1), -1);
        return match(0, 0);
    }
};

// What the rules say of a body (the pattern without its "/" first and
// last) and path.
bool body_rule(const std::string &body, bool wild, bool anchored, const std::string &path)
{
    reference r;
    auto matches = [&](const std::string &text) {
        return wild ? r.glob(body, text) : body == text;
    };
    bool whole_path = anchored || body.find('/') != std::string::npos ||
                      (wild && body.find("**") != std::string::npos);
    if (!whole_path)
        return matches(path.substr(path.rfind('/') + 1));
    if (anchored)
        return matches(path);
    std::vector<size_t> names = {0};  // where each name starts
    for (size_t i = 0; i < path.size(); i++)
        if (path[i] == '/')
            names.push_back(i + 1);
    if (!wild || body.find("**") == std::string::npos) {
        // The path's last names, as many as the body has "/" (a class's
        // own too) and one.
        size_t want = std::count(body.begin(), body.end(), '/') + 1;
        return want <= names.size() && matches(path.substr(names[names.size() - want]));
    }
    // Else at the end of the path, from any name boundary.
    for (size_t start : names)
        if (matches(path.substr(start)))
            return true;
    return false;
}

// What the rules say of text (a pattern compile_pattern took) and path.
bool expected(const char *text, const std::string &path, bool is_dir)
{
    std::string body = text;
    bool wild = body.find_first_of("*?[") != std::string::npos;
    bool anchored = body[0] == '/';
    if (anchored)
        body.erase(0, 1);
    bool dir_only = body.back() == '/';
    if (dir_only)
        body.pop_back();
    // "dir/***": the directory and what is below it.
    bool and_below = wild && body.size() > 4 && body.compare(body.size() - 4, 4, "/***") == 0;
    if (and_below)
        body.resize(body.size() - 4);
    while (!anchored && wild && body.size() > 3 && body.compare(0, 3, "**/") == 0)
        body.erase(0, 3);
    if (and_below)
        return (is_dir && body_rule(body, wild, anchored, path)) ||
               ((!dir_only || is_dir) && body_rule(body + "/**", wild, anchored, path));
    return (!dir_only || is_dir) && body_rule(body, wild, anchored, path);
}

void check_record(const exclude_pattern *p)
{
    check(p->body != nullptr && (int)strlen(p->body) == p->length && p->length > 0);
    check(p->tail_length >= 0 && p->tail_length <= p->length);
    check(p->needle_length >= 0 && p->needle_at + p->needle_length <= p->length);
    if (!p->wild) {
        check(p->steps == nullptr && p->tail_length == p->length);
        return;
    }
    check(p->steps != nullptr && p->step_count > 0 && p->step_count <= p->length);
    for (int i = 1; i < p->step_count; i++)
        check(p->steps[i - 1].kind < STEP_STAR || p->steps[i].kind < STEP_STAR);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    bool is_dir = data[0] & 1;
    const char *begin = (const char *)data + 1, *end = (const char *)data + size;
    const char *newline = (const char *)memchr(begin, '\n', end - begin);
    std::string text(begin, newline ? newline : end);
    text.resize(strlen(text.c_str()));  // a C string, as the command line gives
    std::string path;
    for (const char *q = newline ? newline + 1 : end; q < end && path.size() < PATH_LIMIT; q++) {
        if (*q == '\0' || (*q == '/' && (path.empty() || path.back() == '/')))
            continue;
        path += *q;
    }
    if (!path.empty() && path.back() == '/')
        path.pop_back();

    exclude_pattern made[2];
    const char *why = nullptr;
    int n = compile_pattern(text.c_str(), made, &why);
    if (n < 0) {
        check(why != nullptr);
        free_excludes();
        check(add_exclude(text.c_str(), &why) == -1 && exclude_count == 0);
        return 0;
    }
    check(n == 1 || n == 2);
    if (path.empty()) {
        for (int i = 0; i < n; i++)
            free_pattern(&made[i]);
        return 0;
    }
    size_t slash = path.rfind('/');
    const char *name = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    bool matched = false;
    for (int i = 0; i < n; i++) {
        check_record(&made[i]);
        matched = matched || pattern_matches(&made[i], path.c_str(), name, strlen(name), is_dir);
        free_pattern(&made[i]);
    }
    // The table the walk asks, with its shortcuts, says the same.
    free_excludes();
    check(add_exclude(text.c_str(), &why) == 0);
    bool table = excluded_entry(path.c_str(), name, 0) ||
                 (is_dir && excluded_entry(path.c_str(), name, 1));
    check(table == matched);
    free_excludes();
    // The memoised matcher takes time and memory quadratic in its input.
    if (text.size() <= 64 && path.size() <= 256)
        check(matched == expected(text.c_str(), path, is_dir));
    return 0;
}
