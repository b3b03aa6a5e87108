// exception_file.cpp - reads the exception file into the table, sorts it in
// walk order and lists it. The table lives for the whole run; read_exceptions
// fills it once, before the first pair.
//
// A line is taken as a C string: a NUL byte ends the line's text, and what
// follows it up to the newline is ignored, so a NUL inside the path ends the
// path there and a NUL before the option drops the option.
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

static int take_line(char *line, int line_number, exception_error *err)
{
    char *at = line;
    char *path = next_word(&at, path_delimiters);
    if (path == nullptr || path[0] == '#')
        return 0;
    if (exception_count == EXCEPTION_LIMIT)
        return fail(err, EXCEPTION_TOO_MANY, "Too many exceptions in exception file", nullptr);
    size_t length = strlen(path);
    if (length > PATH_LIMIT)
        return fail(err, EXCEPTION_TOO_LONG, "Exception name too long:", path);
    // Such a path would protect nothing, and the entry meant is removed.
    if (const char *why = unmatchable_path(path, length)) {
        snprintf(err->text, sizeof err->text, "Exception path on line %d can never match (%s): ",
                 line_number, why);
        return fail(err, EXCEPTION_BAD_PATH, err->text, path);
    }
    exception_entry *entry = &exceptions[exception_count];
    *entry = exception_entry{};
    entry->path = strdup(path);
    if (entry->path == nullptr)
        return fail(err, EXCEPTION_NO_MEMORY, "Out of memory", nullptr);
    entry->length = (int)length;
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
        return fail(err, EXCEPTION_WRONG_OPTION, "Wrong option in exception file: ", option);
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
        if (a->length == b->length && memcmp(a->path, b->path, a->length) == 0)
            return fail(err, EXCEPTION_DUPLICATE, "Duplicated name in exception file: ", a->path);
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
        rc = take_line(line, line_number, err);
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
    if (ferror(in))
        return fail(err, EXCEPTION_UNREADABLE, "Cannot open exceptions file ", nullptr);
    return sort_exceptions(err);
}

// The listing follows the table, so it shows the entries in the order the
// walk will meet them ("/" before every other byte), not in plain byte order.
void print_exceptions(FILE *out)
{
    fprintf(out, "\nExceptions:\n");
    for (int i = 0; i < exception_count; i++) {
        const exception_entry *e = &exceptions[i];
        fprintf(out, " %s %s %s %s\n", printable(e->path), e->keep_mode ? "access" : "",
                e->keep_listing ? "dir" : "", e->keep_owner ? "owner" : "");
    }
    fprintf(out, "Exceptions end\n");
}

void free_exceptions()
{
    for (int i = 0; i < exception_count; i++)
        free(exceptions[i].path);
    exception_count = 0;
}

void free_exception_error(exception_error *err)
{
    free(err->argument);
    *err = exception_error{};
}

void read_exceptions(const char *file_name)
{
    FILE *in = fopen(file_name, "r");
    if (in == nullptr)
        fatal_with("Cannot open exceptions file ", file_name);
    exception_error err;
    int rc = load_exceptions(in, &err);
    fclose(in);
    if (rc == EXCEPTION_UNREADABLE)
        fatal_with(err.message, file_name);
    if (rc != 0 && err.argument != nullptr)
        fatal_with(err.message, err.argument);
    if (rc != 0)
        fatal(err.message);
    print_exceptions(stdout);
}
