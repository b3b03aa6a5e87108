// exclude_pattern.h - the exclude patterns of --exclude and --exclude-from:
// each compiled once, before the first pair, into a record that the test of
// every walked entry reads.
#pragma once

#include <cstdio>

// One step of a wildcard body: a byte, "?", a class, "*" or "**" (a run of
// stars is one step), or a lone "\" at the end, which matches no byte. The
// stars come last: the matcher tests kind >= STEP_STAR.
enum step_kind : unsigned char {
    STEP_BYTE, STEP_ANY, STEP_CLASS, STEP_NONE, STEP_STAR, STEP_DOUBLE_STAR
};
struct pattern_step {
    step_kind kind;
    unsigned char byte;        // STEP_BYTE's
    int set;                   // STEP_CLASS's bytes: classes[set]
};

// One compiled pattern. body is what is matched: the text without the
// leading "/" of an anchored pattern, the trailing "/" of a directory
// pattern, or a leading "**/" of an unanchored one (which matches at every
// name boundary anyway).
struct exclude_pattern {
    char *body;                // own copy, NUL-terminated
    int length;                // strlen(body)
    pattern_step *steps;       // a wild body, compiled; else nullptr
    int step_count;
    unsigned char (*classes)[32];  // each class's bytes, a bit each ("/" never)
    int names;                 // names every match spans; 0 when "**" makes it vary
    int tail_length;           // body's last bytes are literal: every match ends so
    int star_width;            // "*" and then parts of this fixed width; else -1
    int needle_at;             // the longest run of literal bytes: every match
    int needle_length;         // holds it
    unsigned char anchored;    // matched against the whole path from the root
    unsigned char whole_path;  // against the path, not the last name alone
    unsigned char wild;        // has "*", "?" or "[", and "\" escapes
    unsigned char dir_only;    // matches directories only
};

// Checks text and compiles it into out[0], and a trailing "dir/***" into
// "dir/" and "dir/**" (out[0] and out[1]). Returns the records made (1 or
// 2), or -1 with *why set to the reason the pattern is refused.
int compile_pattern(const char *text, exclude_pattern out[2], const char **why);
void free_pattern(exclude_pattern *p);

// Whether p matches the entry whose path relative to the pair's root is
// path (NUL-terminated, at most PATH_LIMIT bytes), its last name of
// name_length bytes starting at name; is_dir: the entry is a directory.
// Takes time proportional to the path's length times the pattern's, and
// allocates nothing: the walk's threads share the records read-only.
int pattern_matches(const exclude_pattern *p, const char *path, const char *name,
                    size_t name_length, int is_dir);

// The patterns in force, added in command-line order. Returns 0, or -1 with
// *why set. Called by the main thread alone, before any walk; the counts
// below and the records are read-only after.
int add_exclude(const char *text, const char **why);
extern int exclude_count;      // patterns given (a "dir/***" is one)
extern int exclude_dir_count;  // records that match directories only

// Whether the entry at path (relative to the root, NUL-terminated, last name
// at name) is excluded: with dirs 0 by the patterns for every kind of entry,
// with dirs 1 by those for directories only (asked when it is a directory
// on either side). Plain names are a hash lookup, "*.ext" a suffix test,
// and only the rest runs the matcher.
int excluded_entry(const char *path, const char *name, int dirs);

// Where the entries' paths relative to the pair's root start in
// target_path; set by the pair driver for each pair.
extern int exclude_root_at;

// Adds the patterns of in, one a line; blank lines and lines starting with
// "#" are skipped. 0; -1 with *why set, *line_number the refused line's
// number and *refused its text (the caller frees it); or -1 with *why
// nullptr and errno set when the file could not be read.
int load_exclude_file(FILE *in, int *line_number, const char **why, char **refused);

// The listing on out, after the exceptions': one line per pattern.
void print_excludes(FILE *out);
void free_excludes();
