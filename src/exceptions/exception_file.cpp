// exception_file.cpp - reads the exception file into the table, resolves the
// links in each path's directories, sorts it in walk order and lists it. The
// table lives for the whole run; read_exceptions fills it once, before the
// first pair.
//
// A line is taken as a C string: a NUL byte ends the line's text, and what
// follows it up to the newline is ignored, so a NUL inside the path ends the
// path there and a NUL before the option drops the option. A path in double
// quotes may hold blanks, tabs and commas, and \" for a quote; in every path
// the log's escape \#ooo stands for the byte it shows.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exceptions.h"
#include "printable.h"
#include "run.h"
#include "settings.h"

exception_entry exceptions[EXCEPTION_LIMIT];
int exception_count;
exception_entry empty_exception;

static const char path_delimiters[] = "\n\t ";
static const char byte_order_mark[] = "\xef\xbb\xbf";
static const char option_delimiters[] = "\n\t ,";

static int fail(exception_error *err, int code, const char *message, const char *argument)
{
    err->code = code;
    err->message = message;
    err->argument = nullptr;
    if (argument != nullptr) {
        err->argument = strdup(argument);
        if (err->argument == nullptr) {
            err->code = EXCEPTION_NO_MEMORY;
            err->message = "Out of memory";
        }
    }
    return err->code;
}

// Cuts the next word out of *at: leading delimiters are skipped, the word
// ends at the next delimiter, which is overwritten with a NUL and consumed.
static char *next_word(char **at, const char *delimiters)
{
    char *word = *at + strspn(*at, delimiters);
    if (*word == '\0') {
        *at = word;
        return nullptr;
    }
    char *end = word + strcspn(word, delimiters);
    *at = end;
    if (*end != '\0') {
        *end = '\0';
        *at = end + 1;
    }
    return word;
}

const char *unmatchable_path(const char *path, size_t length)
{
    if (length > 0 && path[length - 1] == '\r')
        return "it ends with a carriage return";
    if (path[0] != '/')
        return "it is not absolute";
    if (length > 1 && path[length - 1] == '/')
        return "it ends with \"/\"";
    for (size_t i = 1; i <= length; i++) {
        if (i < length && path[i] != '/')
            continue;
        // path[start, i) is one name
        size_t start = i;
        while (start > 0 && path[start - 1] != '/')
            start--;
        size_t n = i - start;
        if (n == 0 && length > 1)
            return "it has an empty name";
        if ((n == 1 && path[start] == '.') || (n == 2 && path[start] == '.' && path[start + 1] == '.'))
            return "it has a \".\" or \"..\" name";
    }
    return nullptr;
}

// The byte that an escape "\#ooo" at p stands for, or -1 when p holds none.
static int octal_escape(const char *p)
{
    if (p[0] != '\\' || p[1] != '#')
        return -1;
    int value = 0;
    for (int i = 2; i < 5; i++) {
        if (p[i] < '0' || p[i] > '7')
            return -1;
        value = value * 8 + (p[i] - '0');
    }
    return value > 0377 ? -1 : value;
}

enum { PATH_TAKEN, PATH_HOLDS_NUL, PATH_QUOTE_OPEN, PATH_TEXT_AFTER_QUOTE };

// Decodes the path that starts at *at, quoted or not, into out (which the
// decoding never makes longer than the text) and moves *at past it and its
// delimiter; *length gets its length in bytes.
static int take_path(char **at, char *out, size_t *length)
{
    char *p = *at;
    int quoted = *p == '"';
    int result = PATH_TAKEN;
    size_t n = 0;
    p += quoted;
    for (;;) {
        int ends = quoted ? *p == '"' || *p == '\n' : strchr(path_delimiters, *p) != nullptr;
        if (*p == '\0' || ends)
            break;
        int byte = octal_escape(p);
        if (byte >= 0) {
            if (byte == 0)
                result = PATH_HOLDS_NUL;
            out[n++] = (char)byte;
            p += 5;
        } else if (quoted && p[0] == '\\' && p[1] == '"') {
            out[n++] = '"';
            p += 2;
        } else {
            out[n++] = *p++;
        }
    }
    out[n] = '\0';
    *length = n;
    if (quoted && *p != '"')
        result = PATH_QUOTE_OPEN;
    else if (quoted && *++p != '\0' && !strchr(path_delimiters, *p))
        result = PATH_TEXT_AFTER_QUOTE;
    if (*p != '\0')
        p++;
    *at = p;
    return result;
}

// Fails with a message that names the line: format holds one %d.
static int fail_on_line(exception_error *err, int code, const char *format, int line_number,
                        const char *argument)
{
    snprintf(err->text, sizeof err->text, format, line_number);
    return fail(err, code, err->text, argument);
}

static int take_path_line(char *line, char *path, int line_number, exception_error *err)
{
    char *at = line + strspn(line, path_delimiters);
    if (*at == '\0' || *at == '#')
        return 0;
    size_t length;
    int taken = take_path(&at, path, &length);
    if (taken == PATH_QUOTE_OPEN)
        return fail_on_line(err, EXCEPTION_BAD_QUOTE,
                            "Exception path on line %d lacks its closing quote: ", line_number, path);
    if (taken == PATH_TEXT_AFTER_QUOTE)
        return fail_on_line(err, EXCEPTION_BAD_QUOTE,
                            "Exception path on line %d has text after its closing quote: ",
                            line_number, path);
    if (exception_count == EXCEPTION_LIMIT)
        return fail(err, EXCEPTION_TOO_MANY, "Too many exceptions in exception file", nullptr);
    if (length > PATH_LIMIT)
        return fail(err, EXCEPTION_TOO_LONG, "Exception name too long:", path);
    // Such a path would protect nothing, and the entry meant is removed.
    const char *why = taken == PATH_HOLDS_NUL ? "it holds a NUL byte" : unmatchable_path(path, length);
    if (why != nullptr) {
        snprintf(err->text, sizeof err->text, "Exception path on line %d can never match (%s): ",
                 line_number, why);
        return fail(err, EXCEPTION_BAD_PATH, err->text, path);
    }
    exception_entry *entry = &exceptions[exception_count];
    *entry = exception_entry{};
    entry->written = strdup(path);
    if (entry->written == nullptr)
        return fail(err, EXCEPTION_NO_MEMORY, "Out of memory", nullptr);
    entry->length = (int)length;
    entry->line = line_number;
    entry->excluded = 1;
    exception_count++;

    // Only one option is read; words after it are ignored.
    char *option = next_word(&at, option_delimiters);
    if (option == nullptr)
        return 0;
    entry->excluded = 0;
    if (strcmp(option, "dir") == 0)
        entry->keep_listing = 1;
    else if (strcmp(option, "owner") == 0)
        entry->keep_owner = 1;
    else if (strcmp(option, "access") == 0)
        entry->keep_mode = 1;
    else
        return fail_on_line(err, EXCEPTION_WRONG_OPTION, "Wrong option in exception file on line %d: ",
                            line_number, option);
    return 0;
}

static int take_line(char *line, int line_number, exception_error *err)
{
    // The decoded path is never longer than the line it is written on.
    char *path = (char *)malloc(strlen(line) + 1);
    if (path == nullptr)
        return fail(err, EXCEPTION_NO_MEMORY, "Out of memory", nullptr);
    int rc = take_path_line(line, path, line_number, err);
    free(path);
    return rc;
}

// The run's target roots, resolved; none in the unit tests. Set by the run
// driver before it reads the exception file, on the main thread alone.
static struct target_root_list {
    const char *const *roots;
    int count;
} targets;

void set_target_roots(const char *const *roots, int count)
{
    targets.roots = roots;
    targets.count = count;
}

static int is_target_root(const char *real)
{
    for (int i = 0; i < targets.count; i++)
        if (strcmp(real, targets.roots[i]) == 0)
            return 1;
    return 0;
}

// The path's leading cut bytes resolved, followed by the rest as written.
// Malloc'd in *joined (nullptr when memory ran out); 0, or -1 with errno set
// when the leading part cannot be resolved.
static int join_resolved(const char *path, int cut, char **joined)
{
    *joined = nullptr;
    char *leading = strndup(path, cut);
    if (leading == nullptr)
        return 0;
    char *real = realpath(leading, nullptr);
    int saved = errno;
    free(leading);
    if (real == nullptr) {
        errno = saved;
        return saved == ENOMEM ? 0 : -1;
    }
    size_t real_len = strcmp(real, "/") == 0 ? 0 : strlen(real);
    size_t rest_len = strlen(path + cut);
    *joined = (char *)malloc(real_len + rest_len + 1);
    if (*joined != nullptr) {
        memcpy(*joined, real, real_len);
        memcpy(*joined + real_len, path + cut, rest_len + 1);
    }
    free(real);
    return 0;
}

// The path as the walk forms it: the links in its directories resolved up
// to the first that is a target root of the run, and never below it, since
// the walk follows no link inside a tree; with no such root on the way, the
// links of its longest existing leading directory. The last name is never
// resolved. Malloc'd; nullptr when memory ran out.
static char *resolve_directories(const char *path)
{
    if (is_target_root("/"))
        return strdup(path);  // every directory lies inside that tree
    int last = (int)(strrchr(path, '/') - path);
    for (int cut = 1; cut <= last && targets.count > 0; cut++) {
        if (path[cut] != '/')
            continue;
        char *joined;
        if (join_resolved(path, cut, &joined) != 0)
            break;  // nothing longer exists either
        if (joined == nullptr)
            return nullptr;
        size_t root_len = strlen(joined) - strlen(path + cut);
        if (root_len > 0 && joined[root_len] == '/') {
            joined[root_len] = '\0';
            int root = is_target_root(joined);
            joined[root_len] = '/';
            if (root)
                return joined;
        }
        free(joined);
    }
    for (int cut = last; cut > 0;) {
        char *joined;
        if (join_resolved(path, cut, &joined) == 0)
            return joined;
        do
            cut--;
        while (cut > 0 && path[cut] != '/');
    }
    return strdup(path);
}

static int resolve_exceptions(exception_error *err)
{
    for (int i = 0; i < exception_count; i++) {
        exception_entry *e = &exceptions[i];
        e->path = resolve_directories(e->written);
        if (e->path == nullptr)
            return fail(err, EXCEPTION_NO_MEMORY, "Out of memory", nullptr);
        size_t length = strlen(e->path);
        if (length > PATH_LIMIT)
            return fail(err, EXCEPTION_TOO_LONG, "Exception name too long:", e->path);
        e->length = (int)length;
    }
    return 0;
}

static int compare_entries(const void *a, const void *b)
{
    const exception_entry *x = (const exception_entry *)a;
    const exception_entry *y = (const exception_entry *)b;
    return compare_walk_order(x->path, x->length, y->path, y->length);
}

int sort_exceptions(exception_error *err)
{
    qsort(exceptions, exception_count, sizeof exceptions[0], compare_entries);
    // After the sort, so that of several duplicated paths the first in table
    // order is named.
    for (int i = 1; i < exception_count; i++) {
        const exception_entry *a = &exceptions[i - 1];
        const exception_entry *b = &exceptions[i];
        if (a->length == b->length && memcmp(a->path, b->path, a->length) == 0) {
            snprintf(err->text, sizeof err->text,
                     "Duplicated name in exception file on lines %d and %d: ",
                     a->line < b->line ? a->line : b->line, a->line < b->line ? b->line : a->line);
            return fail(err, EXCEPTION_DUPLICATE, err->text, a->path);
        }
    }
    return 0;
}

int load_exceptions(FILE *in, exception_error *err)
{
    *err = exception_error{};
    char *line = nullptr;
    size_t capacity = 0;
    int rc = 0;
    for (int line_number = 1;; line_number++) {
        errno = 0;
        if (getline(&line, &capacity, in) < 0)
            break;
        int skip = line_number == 1 && strncmp(line, byte_order_mark, 3) == 0 ? 3 : 0;
        rc = take_line(line + skip, line_number, err);
        if (rc != 0)
            break;
    }
    int saved = errno;
    free(line);
    if (rc != 0)
        return rc;
    // A file that cannot be read to its end is taken as one that cannot be
    // opened: running with part of the exceptions could remove protected data.
    if (saved == ENOMEM)
        return fail(err, EXCEPTION_NO_MEMORY, "Out of memory", nullptr);
    if (ferror(in)) {
        fail(err, EXCEPTION_UNREADABLE, "Cannot open exceptions file ", nullptr);
        err->error = saved;
        return err->code;
    }
    rc = resolve_exceptions(err);
    return rc != 0 ? rc : sort_exceptions(err);
}

// The listing follows the table, so it shows the entries in the order the
// walk will meet them ("/" before every other byte), not in plain byte order.
void print_exceptions(FILE *out)
{
    fprintf(out, "\nExceptions:\n");
    for (int i = 0; i < exception_count; i++) {
        const exception_entry *e = &exceptions[i];
        fprintf(out, " %s %s %s %s\n", printable(e->written), e->keep_mode ? "access" : "",
                e->keep_listing ? "dir" : "", e->keep_owner ? "owner" : "");
    }
    fprintf(out, "Exceptions end\n");
}

void free_exceptions()
{
    for (int i = 0; i < exception_count; i++) {
        free(exceptions[i].path);
        free(exceptions[i].written);
    }
    exception_count = 0;
}

void free_exception_error(exception_error *err)
{
    free(err->argument);
    *err = exception_error{};
}

static int compare_lines(const void *a, const void *b)
{
    return (*(const exception_entry *const *)a)->line - (*(const exception_entry *const *)b)->line;
}

// An entry in none of the run's targets protects nothing: a typo, or a
// source path written for a target one.
void warn_outside_targets(const char *const *roots, int count)
{
    // In the file's order, which is the order the user reads it in.
    static const exception_entry *by_line[EXCEPTION_LIMIT];
    for (int i = 0; i < exception_count; i++)
        by_line[i] = &exceptions[i];
    qsort(by_line, exception_count, sizeof by_line[0], compare_lines);
    for (int i = 0; i < exception_count; i++) {
        const exception_entry *e = by_line[i];
        int inside = 0;
        for (int r = 0; r < count && !inside; r++) {
            size_t n = strlen(roots[r]);
            inside = n == 1 || (strncmp(e->path, roots[r], n) == 0 &&
                                (e->path[n] == '\0' || e->path[n] == '/'));
        }
        if (!inside)
            fprintf(stderr, "Exception path on line %d lies in no target of this run: %s\n",
                    e->line, printable(e->written));
    }
}

void read_exceptions(const char *file_name)
{
    FILE *in = fopen(file_name, "r");
    if (in == nullptr)
        fatal_reason("Cannot open exceptions file ", file_name, errno);
    exception_error err;
    int rc = load_exceptions(in, &err);
    fclose(in);
    if (rc == EXCEPTION_UNREADABLE)
        fatal_reason(err.message, file_name, err.error);
    if (rc != 0 && err.argument != nullptr)
        fatal_with(err.message, err.argument);
    if (rc != 0)
        fatal(err.message);
    print_exceptions(stdout);
}
