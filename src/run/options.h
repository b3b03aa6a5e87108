// options.h - the command line as the option scanner leaves it.
#pragma once

#include <string>

#include "settings.h"

// A rule option: --exclude or --include (a pattern, or with from_file the
// file of an --exclude-from or --include-from), --filter or -F (a rule).
enum { OPTION_EXCLUDE = 0, OPTION_INCLUDE, OPTION_FILTER };
struct exclude_option {
    int from_file;
    const char *value;  // points into argv, or a constant for -F
    int kind;           // OPTION_*
};

// --max-delete: a pair that would remove more entries than this is refused.
struct max_delete_limit {
    int percent;      // the limit is a share of the target's entries
    long long value;  // entries; with percent, hundredths of a percent (0 to 10000)
};

struct command_line {
    int want_version;            // -V
    int print;                   // the print flag after parsing (0 with -q)
    const char *exception_file;  // -e value, or nullptr when none was given
    int first_operand;           // index in argv of the first operand
    const char *bad_value;       // with OPTIONS_BAD_*: the value refused
    int jobs;                    // -j: threads that walk; 0 when not given
    const char *marker;          // -m: the entry each source root must hold, or nullptr
    const exclude_option *excludes;  // in command-line order; valid until the next parse
    int exclude_count;
    const char *backup_dir;      // --backup-dir value, or nullptr
    const char *link_dest;       // --link-dest value, or nullptr
    const char *summary_file;    // --summary value, or nullptr
    const char *metrics_file;    // --metrics value, or nullptr
    int status_line;             // -P
    const char *max_delete;      // --max-delete value as given, or nullptr
    max_delete_limit deletion_limit;  // --max-delete, read from that value
    const char *shard;           // --shard value, or nullptr
    const char *shard_depth;     // --shard-depth value, or nullptr
    int watch;                   // --watch
    long long watch_delay_ms;    // --watch-delay, or -1 when not given
    long long watch_full_seconds;  // --watch-full, or -1 when not given
};

// The most threads -j may ask for.
enum { WORKERS_MAX = 256 };

// What parse_options found. OPTIONS_HELP: -h, an unknown letter or a
// missing value, which the scanner has complained about already.
enum {
    OPTIONS_OK = 0,
    OPTIONS_HELP = 8,
    OPTIONS_BAD_COUNT,     // -t with something other than decimal digits
    OPTIONS_LONG_HELP,     // --help: the help text on standard output, status 0
    OPTIONS_LONG_VERSION,  // --version: the version line alone, status 0
    OPTIONS_BAD_WORKERS,   // -j with anything but a whole number from 1 to WORKERS_MAX
    OPTIONS_BAD_MARKER,    // -m with an empty name, ".", ".." or a "/"
    OPTIONS_NO_MEMORY,     // no room for the exclude options
    OPTIONS_BAD_MAX_DELETE,  // --max-delete with anything but N or P% (P up to 100)
    OPTIONS_BAD_WATCH_DELAY,  // --watch-delay not a whole number of ms from 1 to WATCH_DELAY_MOST
    OPTIONS_BAD_WATCH_FULL,   // --watch-full not a whole number of seconds from 1
};

// Fills settings and the command line from argv, resetting both first.
// --help and --version end the parsing where they stand.
int parse_options(int argc, char **argv, run_settings *s, command_line *cl);

// The value of -t: decimal digits only, saturating; -1 when it is not a count.
long long parse_count(const char *text);

// The value of --max-delete: a whole number of entries, or a percentage
// from 0 to 100 with at most two decimals and a final "%". 0, or -1 when it
// is neither.
int parse_max_delete(const char *text, max_delete_limit *out);

// The option letters in the scanner's notation ("hVv...t:e:"), and the
// options as the help text's format line shows them ("-hVv... -t count
// -e exceptfile"), both made from the one table of options.
const char *option_string();
const char *option_synopsis();

// Compiles the rule options in command-line order, the files they name read
// in place; a refused rule is a usage error, a file that cannot be read is
// fatal.
void load_excludes(const char *program_name, const command_line *cl);

// The long options as they are typed, in the help text's order: "--help",
// or "--backup-dir=" for one that takes a value; nullptr past the last.
const char *long_option_word(int i);

// --shard=K/N's value: 0 with 0 <= K < N, else -1.
int parse_shard_pair(const char *text, unsigned long long *k, unsigned long long *n);
// --shard=auto: K and N from the first launcher's variables that are set
// (a Slurm job array, srun, Open MPI, MPICH): 0, or -1 when none are set or
// they make no shard K of N. read: the variables read, "NAME=value" or
// "NAME unset", comma-separated.
int shard_from_environment(unsigned long long *k, unsigned long long *n, std::string *read);
// Sets the walk's shard plan from --shard and --shard-depth; a value
// refused, --shard-depth alone, or -H with --shard is a usage error.
void read_shard_options(const char *program_name, const command_line *cl,
                        const run_settings *s);
// A --summary or --metrics FILE with --shard: %K the shard's number, or
// "top"; %% one "%". Without --shard, given itself.
const char *shard_file_name(const char *given);
