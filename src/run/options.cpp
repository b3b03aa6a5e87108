// options.cpp - turns the command line into the run's settings with the
// standard option scanner, options and operands interleaved. Besides the
// letters, --help and --version are known, as on every GNU system, and the
// filter rules: --exclude=PATTERN, --exclude-from=FILE, --include=PATTERN,
// --include-from=FILE and --filter=RULE (or the value as the next word) and
// -F, kept in command-line order; --delete-excluded and --prune-empty-dirs; the options that name a
// second directory: --backup-dir and --link-dest; --inplace, --max-delete; and --shard
// and --shard-depth, whose values shard_options.cpp reads; and
// --watch with its --watch-delay and --watch-full.
#include "options.h"
#include "watch.h"

#include <getopt.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct option_row {
    char letter;
    const char *value;  // the value's name in the format line; nullptr for a flag
};

// Every option letter, in the order of the help text's format line. A new
// option is a row here, a case in parse_options and a line of the help text;
// the scanner's option string and the format line are made from this table.
static const option_row option_table[] = {
    {'h', nullptr}, {'V', nullptr}, {'v', nullptr}, {'q', nullptr}, {'i', nullptr},
    {'s', nullptr}, {'o', nullptr}, {'a', nullptr}, {'l', nullptr}, {'d', nullptr},
    {'H', nullptr}, {'X', nullptr}, {'x', nullptr}, {'P', nullptr}, {'F', nullptr}, {'t', "count"}, {'j', "workers"},
    {'m', "marker"}, {'e', "exceptfile"},
};

// Above every letter, so that they cannot be mistaken for one.
enum { LONG_HELP = 256, LONG_VERSION, LONG_EXCLUDE, LONG_EXCLUDE_FROM, LONG_BACKUP_DIR, LONG_LINK_DEST,
       LONG_SUMMARY, LONG_METRICS, LONG_INPLACE, LONG_INCLUDE, LONG_INCLUDE_FROM, LONG_FILTER,
       LONG_DELETE_EXCLUDED, LONG_PRUNE_EMPTY_DIRS, LONG_MAX_DELETE,
       LONG_SHARD, LONG_SHARD_DEPTH, LONG_WATCH, LONG_WATCH_DELAY, LONG_WATCH_FULL };

static const struct option long_options[] = {
    {"help", no_argument, nullptr, LONG_HELP},
    {"version", no_argument, nullptr, LONG_VERSION},
    {"exclude", required_argument, nullptr, LONG_EXCLUDE},
    {"exclude-from", required_argument, nullptr, LONG_EXCLUDE_FROM},
    {"include", required_argument, nullptr, LONG_INCLUDE},
    {"include-from", required_argument, nullptr, LONG_INCLUDE_FROM},
    {"filter", required_argument, nullptr, LONG_FILTER},
    {"delete-excluded", no_argument, nullptr, LONG_DELETE_EXCLUDED},
    {"prune-empty-dirs", no_argument, nullptr, LONG_PRUNE_EMPTY_DIRS},
    {"backup-dir", required_argument, nullptr, LONG_BACKUP_DIR},
    {"link-dest", required_argument, nullptr, LONG_LINK_DEST},
    {"summary", required_argument, nullptr, LONG_SUMMARY},
    {"metrics", required_argument, nullptr, LONG_METRICS},
    {"inplace", no_argument, nullptr, LONG_INPLACE},
    {"max-delete", required_argument, nullptr, LONG_MAX_DELETE},
    {"shard", required_argument, nullptr, LONG_SHARD},
    {"shard-depth", required_argument, nullptr, LONG_SHARD_DEPTH},
    {"watch", no_argument, nullptr, LONG_WATCH},
    {"watch-delay", required_argument, nullptr, LONG_WATCH_DELAY},
    {"watch-full", required_argument, nullptr, LONG_WATCH_FULL},
    {nullptr, 0, nullptr, 0},
};

// The exclude options of the last parse; reused by the next one. Written
// by the parse, on the main thread alone (or a unit test's).
static struct exclude_option_list {
    exclude_option *items;
    int capacity;
} exclude_list;

static int add_exclude_option(command_line *cl, int from_file, const char *value, int kind)
{
    if (cl->exclude_count == exclude_list.capacity) {
        int grown = exclude_list.capacity ? 2 * exclude_list.capacity : 16;
        exclude_option *more =
            (exclude_option *)realloc(exclude_list.items, grown * sizeof *exclude_list.items);
        if (more == nullptr)
            return -1;
        exclude_list.items = more;
        exclude_list.capacity = grown;
    }
    exclude_list.items[cl->exclude_count++] = exclude_option{from_file, value, kind};
    cl->excludes = exclude_list.items;
    return 0;
}

const char *long_option_word(int i)
{
    static char words[sizeof long_options / sizeof long_options[0]][32];
    if (i < 0 || long_options[i].name == nullptr)
        return nullptr;
    if (words[i][0] == '\0')
        snprintf(words[i], sizeof words[i], "--%s%s", long_options[i].name,
                 long_options[i].has_arg == required_argument ? "=" : "");
    return words[i];
}

const char *option_string()
{
    static char text[2 * sizeof option_table / sizeof option_table[0] + 1];
    if (text[0] == '\0') {
        char *p = text;
        for (const option_row &row : option_table) {
            *p++ = row.letter;
            if (row.value)
                *p++ = ':';
        }
        *p = '\0';
    }
    return text;
}

const char *option_synopsis()
{
    static char text[256];
    if (text[0] == '\0') {
        // The flags grouped behind one dash, then each option with a value.
        char *p = text;
        *p++ = '-';
        for (const option_row &row : option_table)
            if (!row.value)
                *p++ = row.letter;
        for (const option_row &row : option_table)
            if (row.value)
                p += snprintf(p, text + sizeof text - p, " -%c %s", row.letter, row.value);
    }
    return text;
}

long long parse_count(const char *text)
{
    long long value = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        int digit = *p - '0';
        if (value > (LLONG_MAX - digit) / 10)
            value = LLONG_MAX;  // saturate, but keep checking the digits
        else
            value = value * 10 + digit;
    }
    return value;
}

int parse_max_delete(const char *text, max_delete_limit *out)
{
    size_t len = strlen(text);
    int percent = len > 0 && text[len - 1] == '%';
    char digits[32];
    if (len == 0 || len - percent >= sizeof digits)
        return -1;
    // The whole part, then up to two decimals of a percentage, as digits
    // alone so that parse_count checks them.
    memcpy(digits, text, len - percent);
    digits[len - percent] = '\0';
    char *point = percent ? strchr(digits, '.') : nullptr;
    long long hundredths = 0;
    if (point != nullptr) {
        *point = '\0';
        size_t decimals = strlen(point + 1);
        long long fraction = parse_count(point + 1);
        if (decimals == 0 || decimals > 2 || fraction < 0)
            return -1;
        hundredths = decimals == 1 ? fraction * 10 : fraction;
    }
    long long whole = parse_count(digits);
    if (digits[0] == '\0' || whole < 0)
        return -1;
    if (!percent) {
        *out = max_delete_limit{0, whole};
        return 0;
    }
    if (whole > 100 || (whole == 100 && hundredths != 0))
        return -1;
    *out = max_delete_limit{1, whole * 100 + hundredths};
    return 0;
}

int parse_options(int argc, char **argv, run_settings *s, command_line *cl)
{
    *s = run_settings{1, 0, 0, 0, 0, 07777, 0, 0, 0, 0, 0, 0, 0};
    *cl = command_line{0, 1, nullptr, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0,
                       nullptr, max_delete_limit{0, 0}, nullptr, nullptr, 0, -1, -1};
    optind = 0;  // a full rescan, so that the scanner can be used again in tests
    const char *letters = option_string();
    int letter;
    while ((letter = getopt_long(argc, argv, letters, long_options, nullptr)) != -1) {
        switch (letter) {
        case 'V': cl->want_version = 1; break;
        case 'v': s->verbose = 1; break;
        case 'q': cl->print = 0; break;
        case 'i': s->execute = 0; break;
        case 's': s->compare_bytes = -1; break;
        case 'o': s->no_owner = 1; break;
        case 'a': s->keep_access = 1; break;
        case 'l': s->access_mask = 0777; break;
        case 'd': s->no_time = 1; break;
        case 'x': s->one_file_system = 1; break;
        case 'X': s->xattrs = 1; break;
        case 'H': s->hard_links = 1; break;
        case 'P': cl->status_line = 1; break;
        case 'e': cl->exception_file = optarg; break;
        case 't': {
            long long count = parse_count(optarg);
            if (count < 0) {
                cl->bad_value = optarg;
                return OPTIONS_BAD_COUNT;
            }
            // -s wins over -t whichever comes first
            if (s->compare_bytes >= 0)
                s->compare_bytes = count;
            break;
        }
        case 'j': {
            long long count = parse_count(optarg);
            if (count < 1 || count > WORKERS_MAX) {
                cl->bad_value = optarg;
                return OPTIONS_BAD_WORKERS;
            }
            cl->jobs = (int)count;
            break;
        }
        case 'm':
            // One name in the source root, so that it cannot lie elsewhere.
            if (optarg[0] == '\0' || strchr(optarg, '/') != nullptr || strcmp(optarg, ".") == 0 ||
                strcmp(optarg, "..") == 0) {
                cl->bad_value = optarg;
                return OPTIONS_BAD_MARKER;
            }
            cl->marker = optarg;
            break;
        case LONG_EXCLUDE:
        case LONG_EXCLUDE_FROM:
            if (add_exclude_option(cl, letter == LONG_EXCLUDE_FROM, optarg, OPTION_EXCLUDE) != 0)
                return OPTIONS_NO_MEMORY;
            break;
        case LONG_INCLUDE:
        case LONG_INCLUDE_FROM:
            if (add_exclude_option(cl, letter == LONG_INCLUDE_FROM, optarg, OPTION_INCLUDE) != 0)
                return OPTIONS_NO_MEMORY;
            break;
        case LONG_FILTER:
        case 'F':
            if (add_exclude_option(cl, 0, letter == 'F' ? "dir-merge .tolvern-filter" : optarg,
                                   OPTION_FILTER) != 0)
                return OPTIONS_NO_MEMORY;
            break;
        case LONG_DELETE_EXCLUDED: s->delete_excluded = 1; break;
        case LONG_PRUNE_EMPTY_DIRS: s->prune_empty_dirs = 1; break;
        case LONG_BACKUP_DIR: cl->backup_dir = optarg; break;
        case LONG_LINK_DEST: cl->link_dest = optarg; break;
        case LONG_SUMMARY: cl->summary_file = optarg; break;
        case LONG_METRICS: cl->metrics_file = optarg; break;
        case LONG_INPLACE: s->in_place = 1; break;
        case LONG_MAX_DELETE:
            if (parse_max_delete(optarg, &cl->deletion_limit) != 0) {
                cl->bad_value = optarg;
                return OPTIONS_BAD_MAX_DELETE;
            }
            cl->max_delete = optarg;
            break;
        case LONG_SHARD: cl->shard = optarg; break;
        case LONG_SHARD_DEPTH: cl->shard_depth = optarg; break;
        case LONG_WATCH: cl->watch = 1; break;
        case LONG_WATCH_DELAY:
            cl->watch_delay_ms = parse_count(optarg);
            if (cl->watch_delay_ms < 1 || cl->watch_delay_ms > WATCH_DELAY_MOST) {
                cl->bad_value = optarg;
                return OPTIONS_BAD_WATCH_DELAY;
            }
            break;
        case LONG_WATCH_FULL:
            cl->watch_full_seconds = parse_count(optarg);
            if (cl->watch_full_seconds < 1 || cl->watch_full_seconds > 100LL * 365 * 86400) {
                cl->bad_value = optarg;
                return OPTIONS_BAD_WATCH_FULL;
            }
            break;
        case LONG_HELP: return OPTIONS_LONG_HELP;
        case LONG_VERSION: return OPTIONS_LONG_VERSION;
        default: return OPTIONS_HELP;  // -h, an unknown letter or a missing value
        }
    }
    cl->first_operand = optind;
    return OPTIONS_OK;
}
