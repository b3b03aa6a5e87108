// options.h - the command line as the option scanner leaves it.
#pragma once

#include "settings.h"

// An --exclude pattern, or the file of an --exclude-from.
struct exclude_option {
    int from_file;
    const char *value;  // points into argv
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
    OPTIONS_BAD_WATCH_DELAY,  // --watch-delay not a whole number of ms from 1 to WATCH_DELAY_MOST
    OPTIONS_BAD_WATCH_FULL,   // --watch-full not a whole number of seconds from 1
};

// Fills settings and the command line from argv, resetting both first.
// --help and --version end the parsing where they stand.
int parse_options(int argc, char **argv, run_settings *s, command_line *cl);

// The value of -t: decimal digits only, saturating; -1 when it is not a count.
long long parse_count(const char *text);

// The option letters in the scanner's notation ("hVv...t:e:"), and the
// options as the help text's format line shows them ("-hVv... -t count
// -e exceptfile"), both made from the one table of options.
const char *option_string();
const char *option_synopsis();

// Compiles the patterns of --exclude and --exclude-from; a refused one is a
// usage error, an exclude file that cannot be read is fatal.
void load_excludes(const char *program_name, const command_line *cl);

// The long options as they are typed, in the help text's order: "--help",
// or "--backup-dir=" for one that takes a value; nullptr past the last.
const char *long_option_word(int i);
