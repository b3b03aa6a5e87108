// exceptions.h - the exception table read from the exception file, and the
// lookup that finds the exception of each walked target path.
#pragma once

#include <cstdio>

struct walk_node;

enum { EXCEPTION_LIMIT = 1000 };

struct exception_entry {
    char *path;                  // own copy, NUL-terminated, its directories' links resolved
    int length;                  // strlen(path)
    char *written;               // the path as written (escapes decoded), for the listing
    int line;                    // its line in the file
    unsigned char excluded;      // no option: neither compared nor changed
    unsigned char keep_listing;  // "dir"
    unsigned char keep_owner;    // "owner"
    unsigned char keep_mode;     // "access"
};

// Sorted so that "/" orders below every other byte, which is the order in
// which the walk reaches target paths (names compared alone, parents first).
// Written by the main thread as it reads the file, before any walk;
// read-only, by every walking thread, after.
extern exception_entry exceptions[EXCEPTION_LIMIT];
extern int exception_count;
extern exception_entry empty_exception;  // all flags clear

// Reads, checks, sorts and lists the exception file; every error is fatal
// (exit status 16).
void read_exceptions(const char *file_name);

// The reading itself, without the exits, for read_exceptions and the tests.
enum {
    EXCEPTION_OK = 0,
    EXCEPTION_UNREADABLE,     // "Cannot open exceptions file " and the name, errno set
    EXCEPTION_TOO_MANY,       // "Too many exceptions in exception file"
    EXCEPTION_TOO_LONG,       // "Exception name too long:" and the path
    EXCEPTION_NO_MEMORY,      // "Out of memory"
    EXCEPTION_WRONG_OPTION,   // "Wrong option in exception file on line N: " and the word
    EXCEPTION_DUPLICATE,      // "Duplicated name in exception file on lines N and M: ", path
    EXCEPTION_BAD_PATH,       // a path that can never match, its line and why
    EXCEPTION_BAD_QUOTE,      // a quoted path without its closing quote, or with text after it
};

struct exception_error {
    int code;             // EXCEPTION_*
    const char *message;  // the fatal message for code, or nullptr
    char *argument;       // malloc'd word the message names, or nullptr
    char text[128];       // the message, when it names a line
    int error;            // with EXCEPTION_UNREADABLE: the errno of the read
};

// Why a path can never be a target path the walk forms, or nullptr when it
// can: absolute, no empty, "." or ".." name, no trailing "/" (but "/"
// itself), no carriage return at its end.
const char *unmatchable_path(const char *path, size_t length);

// Appends the entries of in to the table, resolves the links in their
// directories, then sorts and checks it. Returns
// 0, or an EXCEPTION_* code with err filled; the table then holds what was
// read so far and is freed by free_exceptions.
int load_exceptions(FILE *in, exception_error *err);
// Sorts the table in walk order and refuses equal neighbours.
int sort_exceptions(exception_error *err);
// The listing on stdout: heading, one line per entry in table order (each
// path as written), end line.
void print_exceptions(FILE *out);
// The run's resolved target roots, before the file is read: the links of an
// exception path are resolved up to the first of them, never inside a tree.
void set_target_roots(const char *const *roots, int count);
// One line on stderr for each entry that lies in none of the count resolved
// target roots: it can protect nothing in this run.
void warn_outside_targets(const char *const *roots, int count);
// Frees every path and empties the table.
void free_exceptions();
void free_exception_error(exception_error *err);

// Orders two paths as the walk reaches them: bytewise, with "/" lowest.
int compare_walk_order(const char *a, int a_len, const char *b, int b_len);

// Sets node->exception, exception_below and no_more_exceptions for the
// node's target path (target_path[0 .. node->tgt_len)).
void set_except(walk_node *node, int inherited);
