// filter_rules.cpp - the filter rules in force and the answer for each
// entry. The list is made by the main thread before the first pair and read
// by every walking thread after, unchanged. When every rule is an exclude,
// order cannot matter: the patterns go to the exclude list, whose hash and
// suffix tests answer for them; otherwise the rules are tried in order and
// the first one that matches decides, a dir-merge rule standing for the
// rules of the filter files of the entry's directory and those above it,
// the deepest first.
#include "filter_rules.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "printable.h"

int filter_count;
int dir_merge_count;

struct list_item {
    int kind;           // RULE_EXCLUDE, RULE_INCLUDE or RULE_DIR_MERGE
    filter_rule rule;   // an include's or exclude's
    int slot;           // a dir-merge's: its place among the dir-merge rules
    char *text;         // the text after the rule word, own copy
};

// Written by the main thread alone, before any walk; read-only after.
static struct rule_list {
    list_item *items;
    int count;
    int ordered;  // 1 once finished with an include or a dir-merge among them
} rules;

static const struct rule_word {
    const char *word;
    int kind;
} rule_words[] = {
    {"-", RULE_EXCLUDE}, {"exclude", RULE_EXCLUDE}, {"+", RULE_INCLUDE}, {"include", RULE_INCLUDE},
    {".", RULE_MERGE},   {"merge", RULE_MERGE},     {":", RULE_DIR_MERGE}, {"dir-merge", RULE_DIR_MERGE},
    {"!", RULE_CLEAR},   {"clear", RULE_CLEAR},
};

int parse_rule(const char *line, int syntax, int file_kind, parsed_rule *out, const char **why)
{
    *out = parsed_rule{file_kind, line};
    if (syntax == RULES_PATTERN)
        return 0;
    if (syntax == RULES_PREFIXED) {
        if ((line[0] == '-' || line[0] == '+') && line[1] == ' ')
            *out = parsed_rule{line[0] == '-' ? RULE_EXCLUDE : RULE_INCLUDE, line + 2};
        else if (strcmp(line, "!") == 0)
            *out = parsed_rule{RULE_CLEAR, line + 1};
        return 0;
    }
    size_t word = strcspn(line, " ");
    for (const rule_word &w : rule_words) {
        if (strlen(w.word) != word || memcmp(line, w.word, word) != 0)
            continue;
        *out = parsed_rule{w.kind, line + word + (line[word] == ' ')};
        if (w.kind == RULE_CLEAR && line[word] != '\0') {
            *why = "a clearing rule takes nothing after it";
            return -1;
        }
        if (w.kind != RULE_CLEAR && (line[word] == '\0' || out->text[0] == '\0')) {
            *why = w.kind == RULE_MERGE || w.kind == RULE_DIR_MERGE ? "it names no file"
                                                                   : "it has no pattern";
            return -1;
        }
        return 0;
    }
    *why = "unknown rule word or modifier";
    return -1;
}

static int compile_rule(filter_rule *rule, const char *text, int include, const char **why)
{
    int n = compile_pattern(text, rule->records, why);
    if (n < 0)
        return -1;
    rule->record_count = n;
    rule->include = include;
    return 0;
}

static void free_rule(filter_rule *rule)
{
    for (int i = 0; i < rule->record_count; i++)
        free_pattern(&rule->records[i]);
    rule->record_count = 0;
}

static void clear_list()
{
    for (int i = 0; i < rules.count; i++) {
        free_rule(&rules.items[i].rule);
        free(rules.items[i].text);
    }
    free(rules.items);
    rules.items = nullptr;
    rules.count = filter_count = dir_merge_count = 0;
}

// A per-directory file is one name, looked for in each directory.
static const char *refused_file_name(const char *name)
{
    if (strchr(name, '/') != nullptr)
        return "a per-directory file is a name without \"/\"";
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return "a per-directory file cannot be \".\" or \"..\"";
    return nullptr;
}

int add_rule(const parsed_rule *rule, const char **why)
{
    if (rule->kind == RULE_CLEAR) {
        clear_list();
        return 0;
    }
    list_item item{rule->kind, filter_rule{}, -1, nullptr};
    if (rule->kind == RULE_DIR_MERGE) {
        if ((*why = refused_file_name(rule->text)) != nullptr)
            return -1;
        item.slot = dir_merge_count;
    } else if (rule->kind == RULE_MERGE) {
        *why = "a merge file is read where it is named";  // the caller's to read
        return -1;
    } else if (compile_rule(&item.rule, rule->text, rule->kind == RULE_INCLUDE, why) != 0) {
        return -1;
    }
    *why = "out of memory";
    item.text = strdup(rule->text);
    list_item *more = (list_item *)realloc(rules.items, (rules.count + 1) * sizeof *more);
    if (item.text == nullptr || more == nullptr) {
        free(item.text);
        free_rule(&item.rule);
        if (more != nullptr)
            rules.items = more;
        return -1;
    }
    rules.items = more;
    rules.items[rules.count++] = item;
    filter_count = rules.count;
    if (rule->kind == RULE_DIR_MERGE)
        dir_merge_count++;
    return 0;
}

int finish_rules(const char **why)
{
    for (int i = 0; i < rules.count; i++)
        if (rules.items[i].kind != RULE_EXCLUDE) {
            rules.ordered = 1;
            return 0;
        }
    // Excludes alone: the exclude list's fast paths answer for them.
    for (int i = 0; i < rules.count; i++)
        if (add_exclude(rules.items[i].text, why) != 0)
            return -1;
    int count = rules.count;
    clear_list();
    filter_count = count;
    return 0;
}

const char *dir_merge_name(int slot)
{
    for (int i = 0; i < rules.count; i++)
        if (rules.items[i].kind == RULE_DIR_MERGE && rules.items[i].slot == slot)
            return rules.items[i].text;
    return nullptr;
}

// Whether p matches, a directory-only p as if the entry were a directory;
// plain names and "*.ext" without the matcher.
static int record_matches(const exclude_pattern *p, const char *path, const char *name, size_t n)
{
    if (!p->whole_path && !p->wild)
        return (size_t)p->length == n && memcmp(p->body, name, n) == 0;
    if (!p->whole_path && p->body[0] == '*' && p->tail_length == p->length - 1) {
        size_t tail = p->tail_length;
        return n >= tail && memcmp(name + n - tail, p->body + 1, tail) == 0;
    }
    return pattern_matches(p, path, name, n, 1);
}

// The rule's answer, or -1 when it does not match.
static int rule_answer(const filter_rule *rule, const char *path, const char *name, size_t n,
                       int is_dir)
{
    for (int i = 0; i < rule->record_count; i++) {
        const exclude_pattern *p = &rule->records[i];
        if (p->dir_only && is_dir == 0)
            continue;
        if (!record_matches(p, path, name, n))
            continue;
        if (p->dir_only && is_dir < 0)
            return FILTER_BY_KIND;
        return rule->include ? FILTER_KEPT : FILTER_LEFT_OUT;
    }
    return -1;
}

int rule_verdict(const rule_chain *chain, const char *path, const char *name, int is_dir)
{
    if (!rules.ordered) {
        if (exclude_count == 0)
            return FILTER_KEPT;
        if (excluded_entry(path, name, 0))
            return FILTER_LEFT_OUT;
        if (exclude_dir_count == 0 || is_dir == 0)
            return FILTER_KEPT;
        if (is_dir < 0)
            return FILTER_BY_KIND;
        return excluded_entry(path, name, 1) ? FILTER_LEFT_OUT : FILTER_KEPT;
    }
    size_t n = strlen(name);
    for (int i = 0; i < rules.count; i++) {
        const list_item *item = &rules.items[i];
        if (item->kind != RULE_DIR_MERGE) {
            int r = rule_answer(&item->rule, path, name, n, is_dir);
            if (r >= 0)
                return r;
            continue;
        }
        for (const rule_chain *c = chain; c != nullptr; c = c->up) {
            const rule_set *set = &c->sets[item->slot];
            for (int k = 0; k < set->count; k++) {
                int r = rule_answer(&set->rules[k], path, name, n, is_dir);
                if (r >= 0)
                    return r;
            }
            if (set->cleared)
                break;
        }
    }
    return FILTER_KEPT;
}

rule_chain *new_chain(const rule_chain *up)
{
    rule_chain *chain =
        (rule_chain *)calloc(1, sizeof(rule_chain) + dir_merge_count * sizeof(rule_set));
    if (chain != nullptr)
        chain->up = up;
    return chain;
}

// "/" + dir + text: anchored at dir. The directory's own "*", "?", "[" and
// "\" are escaped when the result is wild, so that they match only
// themselves.
static std::string anchored_at(const char *dir, const char *text)
{
    std::string out = "/";
    int wild = strpbrk(dir, "*?[") != nullptr || strpbrk(text, "*?[") != nullptr;
    for (const char *p = dir; *p; p++) {
        if (wild && strchr("*?[\\", *p) != nullptr)
            out += '\\';
        out += *p;
    }
    return out + "/" + text;
}

int add_chain_rule(rule_chain *chain, int slot, const parsed_rule *rule, const char *dir,
                   const char **why)
{
    rule_set *set = &chain->sets[slot];
    if (rule->kind == RULE_CLEAR) {
        for (int i = 0; i < set->count; i++)
            free_rule(&set->rules[i]);
        set->count = 0;
        set->cleared = 1;
        return 0;
    }
    if (rule->kind != RULE_EXCLUDE && rule->kind != RULE_INCLUDE) {
        *why = "a per-directory file holds no merge rules";
        return -1;
    }
    filter_rule made;
    std::string text = rule->text[0] == '/' && dir[0] != '\0' ? anchored_at(dir, rule->text + 1)
                                                               : std::string(rule->text);
    if (compile_rule(&made, text.c_str(), rule->kind == RULE_INCLUDE, why) != 0)
        return -1;
    filter_rule *more = (filter_rule *)realloc(set->rules, (set->count + 1) * sizeof *more);
    if (more == nullptr) {
        free_rule(&made);
        *why = "out of memory";
        return -1;
    }
    set->rules = more;
    set->rules[set->count++] = made;
    return 0;
}

void free_chain(rule_chain *chain)
{
    if (chain == nullptr)
        return;
    for (int s = 0; s < dir_merge_count; s++) {
        for (int i = 0; i < chain->sets[s].count; i++)
            free_rule(&chain->sets[s].rules[i]);
        free(chain->sets[s].rules);
    }
    free(chain);
}

int read_rule_lines(FILE *in, int syntax, int file_kind,
                    int (*take)(const parsed_rule *rule, void *context, const char **why),
                    void *context, int *line_number, const char **why, char **refused)
{
    char *line = nullptr;
    size_t capacity = 0;
    int rc = 0;
    *why = nullptr;
    *line_number = 0;
    for (;;) {
        errno = 0;
        ssize_t got = getline(&line, &capacity, in);
        if (got < 0)
            break;
        ++*line_number;
        // Taken whole, blanks included; only the newline is not the rule's.
        if (got > 0 && line[got - 1] == '\n')
            line[got - 1] = '\0';
        if (line[0] == '\0' || line[0] == '#')
            continue;
        parsed_rule rule;
        rc = parse_rule(line, syntax, file_kind, &rule, why);
        if (rc == 0)
            rc = take(&rule, context, why);
        if (rc != 0)
            break;
    }
    int saved = errno;
    if (rc != 0) {
        *refused = line;
        return rc;
    }
    free(line);
    // Part of the rules would mirror, or remove, what the rest protects.
    if (ferror(in) || saved == ENOMEM) {
        errno = saved ? saved : EIO;
        return -1;
    }
    return 0;
}

void print_rules(FILE *out)
{
    if (!rules.ordered) {
        print_excludes(out);
        return;
    }
    fprintf(out, "\nFilter rules:\n");
    for (int i = 0; i < rules.count; i++) {
        const list_item *item = &rules.items[i];
        const char *word = item->kind == RULE_DIR_MERGE ? "dir-merge"
                           : item->kind == RULE_INCLUDE ? "+"
                                                        : "-";
        fprintf(out, " %s %s\n", word, printable(item->text));
    }
    fprintf(out, "Filter rules end\n");
}

void free_rules()
{
    clear_list();
    rules.ordered = 0;
    free_excludes();
}
