// exclude_list.cpp - the exclude patterns in force, read once before the
// first pair and unchanged while the walk reads them (on any thread), and
// the test of each entry against them.
//
// The records fall into two groups, for every kind of entry and for
// directories only, and within a group into three kinds by cost: plain names
// in a hash table, "*.ext" as a suffix test, and the rest for the matcher.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "exclude_pattern.h"
#include "filter_rules.h"
#include "printable.h"

int exclude_count;
int exclude_dir_count;
int exclude_root_at;

struct index_list {
    int *items;
    int count;
};

struct pattern_group {
    int *slots;        // record index + 1 of a plain name, 0 for a free slot
    unsigned mask;     // slots - 1, a power of two less one
    int names;         // slots in use
    index_list suffixes;
    index_list rest;
};
// Written by the main thread alone as it reads the options, before any
// walk; read-only (by every walking thread) from then on.
static struct exclude_state {
    char **texts;               // the texts as given, for the listing
    exclude_pattern *records;   // every compiled record; the groups index it
    int record_count;
    pattern_group groups[2];    // for every kind of entry, for directories only
} patterns;

static uint32_t name_hash(const char *name, size_t n)
{
    uint32_t h = 2166136261u;  // FNV-1a
    for (size_t i = 0; i < n; i++)
        h = (h ^ (unsigned char)name[i]) * 16777619u;
    return h;
}

// The slot holding name, or the free slot where it would go.
static int *find_slot(const pattern_group *g, const char *name, size_t n)
{
    for (uint32_t i = name_hash(name, n);; i++) {
        int *slot = &g->slots[i & g->mask];
        if (*slot == 0)
            return slot;
        const exclude_pattern *p = &patterns.records[*slot - 1];
        if ((size_t)p->length == n && memcmp(p->body, name, n) == 0)
            return slot;
    }
}

static int add_name(pattern_group *g, int index)
{
    // At most half full, so that a lookup ends soon at a free slot.
    if (2 * (g->names + 1) > (int)g->mask + 1 || g->slots == nullptr) {
        unsigned size = g->slots ? 2 * (g->mask + 1) : 16;
        int *old = g->slots;
        unsigned old_size = old ? g->mask + 1 : 0;
        g->slots = (int *)calloc(size, sizeof(int));
        if (g->slots == nullptr) {
            g->slots = old;
            return -1;
        }
        g->mask = size - 1;
        for (unsigned i = 0; i < old_size; i++)
            if (old[i] != 0) {
                const exclude_pattern *p = &patterns.records[old[i] - 1];
                *find_slot(g, p->body, p->length) = old[i];
            }
        free(old);
    }
    int *slot = find_slot(g, patterns.records[index].body, patterns.records[index].length);
    if (*slot == 0) {  // a name given twice is one lookup
        *slot = index + 1;
        g->names++;
    }
    return 0;
}

static int append(index_list *list, int index)
{
    int *items = (int *)realloc(list->items, (list->count + 1) * sizeof(int));
    if (items == nullptr)
        return -1;
    list->items = items;
    list->items[list->count++] = index;
    return 0;
}

// A "*" and then literal bytes, matched against the last name.
static int is_suffix(const exclude_pattern *p)
{
    return !p->whole_path && p->wild && p->body[0] == '*' && p->tail_length == p->length - 1;
}

static int file_record(int index)
{
    const exclude_pattern *p = &patterns.records[index];
    pattern_group *g = &patterns.groups[p->dir_only];
    if (p->dir_only)
        exclude_dir_count++;
    if (!p->whole_path && !p->wild)
        return add_name(g, index);
    return append(is_suffix(p) ? &g->suffixes : &g->rest, index);
}

int add_exclude(const char *text, const char **why)
{
    exclude_pattern made[2];
    int n = compile_pattern(text, made, why);
    if (n < 0)
        return -1;
    *why = "out of memory";
    char **more_texts = (char **)realloc(patterns.texts, (exclude_count + 1) * sizeof(char *));
    if (more_texts != nullptr)
        patterns.texts = more_texts;
    exclude_pattern *more = (exclude_pattern *)realloc(patterns.records, (patterns.record_count + n) * sizeof *more);
    if (more != nullptr)
        patterns.records = more;
    char *copy = strdup(text);
    if (more_texts == nullptr || more == nullptr || copy == nullptr) {
        free(copy);
        for (int i = 0; i < n; i++)
            free_pattern(&made[i]);
        return -1;
    }
    patterns.texts[exclude_count++] = copy;
    for (int i = 0; i < n; i++) {
        patterns.records[patterns.record_count] = made[i];
        if (file_record(patterns.record_count++) != 0)
            return -1;
    }
    return 0;
}

int excluded_entry(const char *path, const char *name, int dirs)
{
    const pattern_group *g = &patterns.groups[dirs];
    size_t n = strlen(name);
    if (g->names > 0 && *find_slot(g, name, n) != 0)
        return 1;
    for (int i = 0; i < g->suffixes.count; i++) {
        const exclude_pattern *p = &patterns.records[g->suffixes.items[i]];
        size_t tail = p->tail_length;
        if (n >= tail && memcmp(name + n - tail, p->body + 1, tail) == 0)
            return 1;
    }
    for (int i = 0; i < g->rest.count; i++)
        if (pattern_matches(&patterns.records[g->rest.items[i]], path, name, n, dirs))
            return 1;
    return 0;
}

static int take_exclude(const parsed_rule *rule, void *, const char **why)
{
    return add_exclude(rule->text, why);
}

int load_exclude_file(FILE *in, int *line_number, const char **why, char **refused)
{
    return read_rule_lines(in, RULES_PATTERN, RULE_EXCLUDE, take_exclude, nullptr, line_number,
                           why, refused);
}

void print_excludes(FILE *out)
{
    if (exclude_count == 0)
        return;
    fprintf(out, "\nExcluded by pattern:\n");
    for (int i = 0; i < exclude_count; i++)
        fprintf(out, " %s\n", printable(patterns.texts[i]));
    fprintf(out, "Excluded by pattern end\n");
}

void free_excludes()
{
    for (int i = 0; i < exclude_count; i++)
        free(patterns.texts[i]);
    for (int i = 0; i < patterns.record_count; i++)
        free_pattern(&patterns.records[i]);
    for (pattern_group &g : patterns.groups) {
        free(g.slots);
        free(g.suffixes.items);
        free(g.rest.items);
        g = pattern_group{};
    }
    free(patterns.texts);
    free(patterns.records);
    patterns.texts = nullptr;
    patterns.records = nullptr;
    exclude_count = patterns.record_count = exclude_dir_count = 0;
}
