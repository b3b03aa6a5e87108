// exclude_options.cpp - turns the rule options (--exclude, --exclude-from,
// --include, --include-from, --filter, -F) into the rules in force, once,
// before the first pair, in command-line order, each file read where it is
// named. A refused rule is a usage error naming its text and where it came
// from; a rule file that cannot be read to its end is fatal, since running
// with part of its rules would change what the rest protects.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "filter_rules.h"
#include "options.h"
#include "printable.h"
#include "run.h"

// Room for a message naming a file, escaped.
enum { MESSAGE_ROOM = 4 * 4096 + 256 };
// Merge files naming merge files: deeper than this is a loop.
enum { MERGE_DEPTH_LIMIT = 16 };

struct rule_source {
    const char *program_name;
    int depth;  // merge files being read around this one
};

static const char *const file_roles[] = {"Exclude file", "Include file", "Merge file"};
static const char *const line_roles[] = {"Wrong pattern on line %d of exclude file %s (%s): ",
                                         "Wrong pattern on line %d of include file %s (%s): ",
                                         "Wrong rule on line %d of merge file %s (%s): "};

static void file_failed(int role, const char *file_name)
{
    char message[MESSAGE_ROOM];
    snprintf(message, sizeof message, "%s %s: %s", file_roles[role], printable(file_name),
             strerror(errno));
    fatal(message);
}

static void read_rule_file(const rule_source *source, const char *file_name, int role);

// A rule of an option or a file: a merge file is read in its place.
static int take_rule(const parsed_rule *rule, void *context, const char **why)
{
    const rule_source *source = (const rule_source *)context;
    if (rule->kind != RULE_MERGE)
        return add_rule(rule, why);
    if (source->depth >= MERGE_DEPTH_LIMIT) {
        *why = "merge files nested too deep";
        return -1;
    }
    rule_source inner{source->program_name, source->depth + 1};
    read_rule_file(&inner, rule->text, OPTION_FILTER);
    return 0;
}

// role: OPTION_EXCLUDE or OPTION_INCLUDE for an --exclude-from or
// --include-from file, OPTION_FILTER for a merge file.
static void read_rule_file(const rule_source *source, const char *file_name, int role)
{
    FILE *in = fopen(file_name, "r");
    if (in == nullptr)
        file_failed(role, file_name);
    int line_number;
    const char *why;
    char *refused = nullptr;
    int syntax = role == OPTION_FILTER ? RULES_FULL : RULES_PREFIXED;
    int kind = role == OPTION_INCLUDE ? RULE_INCLUDE : RULE_EXCLUDE;
    int rc = read_rule_lines(in, syntax, kind, take_rule, (void *)source, &line_number, &why,
                             &refused);
    int saved = errno;
    fclose(in);  // read only: nothing of ours to lose
    errno = saved;
    if (rc != 0 && why == nullptr)
        file_failed(role, file_name);
    if (rc != 0) {
        char message[MESSAGE_ROOM];
        snprintf(message, sizeof message, line_roles[role], line_number, printable(file_name),
                 why);
        usage_error(source->program_name, message, refused);
    }
}

void load_excludes(const char *program_name, const command_line *cl)
{
    static const char *const option_names[] = {"--exclude", "--include", "--filter"};
    char message[MESSAGE_ROOM];
    rule_source source{program_name, 0};
    const char *why;
    for (int i = 0; i < cl->exclude_count; i++) {
        const exclude_option *option = &cl->excludes[i];
        if (option->from_file) {
            read_rule_file(&source, option->value, option->kind);
            continue;
        }
        int syntax = option->kind == OPTION_FILTER ? RULES_FULL : RULES_PATTERN;
        parsed_rule rule;
        if (parse_rule(option->value, syntax, option->kind == OPTION_INCLUDE ? RULE_INCLUDE : RULE_EXCLUDE,
                       &rule, &why) != 0 ||
            take_rule(&rule, &source, &why) != 0) {
            snprintf(message, sizeof message, "Wrong %s for option %s (%s): ",
                     syntax == RULES_FULL ? "rule" : "pattern", option_names[option->kind], why);
            usage_error(program_name, message, option->value);
        }
    }
    if (finish_rules(&why) != 0)
        fatal(why);
}
