// exceptions.h - the exception table read from the exception file, and the
// lookup that finds the exception of each walked target path.
#pragma once

struct walk_node;

enum { EXCEPTION_LIMIT = 1000 };

struct exception_entry {
    char *path;                  // own copy, NUL-terminated
    int length;                  // strlen(path)
    unsigned char excluded;      // no option: neither compared nor changed
    unsigned char keep_listing;  // "dir"
    unsigned char keep_owner;    // "owner"
    unsigned char keep_mode;     // "access"
};

// Sorted so that "/" orders below every other byte, which is the order in
// which the walk reaches target paths (names compared alone, parents first).
extern exception_entry exceptions[EXCEPTION_LIMIT];
extern int exception_count;
extern exception_entry empty_exception;  // all flags clear
extern int exception_cursor;             // moves forward only, reset per pair

// Reads, checks, sorts and lists the exception file; every error is fatal
// (exit status 16).
void read_exceptions(const char *file_name);

// Orders two paths as the walk reaches them: bytewise, with "/" lowest.
int compare_walk_order(const char *a, int a_len, const char *b, int b_len);

// Sets node->exception, exception_below and no_more_exceptions for the
// node's target path (target_path[0 .. node->tgt_len)).
void set_except(walk_node *node, int inherited);
