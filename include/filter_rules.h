// filter_rules.h - the filter rules in force: excludes, includes and
// dir-merge rules in command-line order, the first rule that matches an
// entry deciding; and the rules each directory's filter files add below
// it, as an immutable chain that the walk hands down.
#pragma once

#include <cstdio>

#include "exclude_pattern.h"

enum rule_kind { RULE_EXCLUDE, RULE_INCLUDE, RULE_DIR_MERGE, RULE_MERGE, RULE_CLEAR };

// One rule as read: its kind and the text after the rule word (the
// pattern, or the file's name).
struct parsed_rule {
    int kind;
    const char *text;  // points into the line parsed
};

// How a line is read: as the pattern of an --exclude or --include option
// (kind given, no prefixes), as a line of an --exclude-from or
// --include-from file ("- ", "+ " and "!" allowed, else a pattern of the
// file's kind), or as a full rule (--filter, merge and per-directory files).
enum { RULES_PATTERN, RULES_PREFIXED, RULES_FULL };
// Parses line into *out: 0, or -1 with *why set.
int parse_rule(const char *line, int syntax, int file_kind, parsed_rule *out, const char **why);

// One compiled include or exclude: one record, or two for "dir/***".
struct filter_rule {
    exclude_pattern records[2];
    int record_count;
    int include;
};

// The rules one directory's file of one dir-merge rule adds.
struct rule_set {
    filter_rule *rules;
    int count;
    int cleared;  // the file held "!": the enclosing directories' rules end here
};

// The rules of a directory and every directory above it, one set per
// dir-merge rule of the list. Made whole before the directory's entries
// are walked and never changed after, so that every thread walking below
// reads it without a lock; the walk of the directory owns it and frees it
// once everything below is done.
struct rule_chain {
    const rule_chain *up;  // the enclosing directories'; nullptr at the top
    rule_set sets[];       // dir_merge_count of them
};

// Adds one rule to the list in force, main thread only, before any walk;
// RULE_MERGE is read by the caller and RULE_CLEAR drops the list so far.
// 0, or -1 with *why set.
int add_rule(const parsed_rule *rule, const char **why);
// Ends the list: when every rule is an exclude, they go to the exclude
// list's fast paths. 0, or -1 with *why set.
int finish_rules(const char **why);
extern int filter_count;      // rules in force (excludes, includes, dir-merges)
extern int dir_merge_count;   // dir-merge rules among them
// The file name of each dir-merge rule, in the list's order.
const char *dir_merge_name(int slot);

// The answer for an entry whose path relative to the pair's root is path,
// last name at name: FILTER_KEPT, FILTER_LEFT_OUT, or with is_dir -1 (kind
// not yet known) FILTER_BY_KIND when the answer depends on whether it is a
// directory. chain: the rules of its directory's filter files, or nullptr.
enum { FILTER_KEPT = 0, FILTER_LEFT_OUT = 1, FILTER_BY_KIND = 2 };
int rule_verdict(const rule_chain *chain, const char *path, const char *name, int is_dir);

// A chain of dir_merge_count empty sets above up, or nullptr without memory.
rule_chain *new_chain(const rule_chain *up);
// Adds a rule of slot's file in the directory at dir (relative to the
// pair's root, "" for the root) to chain: a "/" pattern is anchored there.
// 0, or -1 with *why set.
int add_chain_rule(rule_chain *chain, int slot, const parsed_rule *rule, const char *dir,
                   const char **why);
void free_chain(rule_chain *chain);

// Reads the rule lines of in, calling take for each rule (blank lines and
// those starting with "#" skipped); take returns 0 or -1 with *why set.
// 0; -1 with *why set, *line_number and *refused (the caller frees it); or
// -1 with *why nullptr and errno set when in could not be read to its end.
int read_rule_lines(FILE *in, int syntax, int file_kind,
                    int (*take)(const parsed_rule *rule, void *context, const char **why),
                    void *context, int *line_number, const char **why, char **refused);

// The listing on out: the rules in force, or the exclude patterns'.
void print_rules(FILE *out);
void free_rules();
