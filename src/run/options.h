// options.h - the command line as the option scanner leaves it.
#pragma once

#include "settings.h"

struct command_line {
    int want_version;            // -V
    int print;                   // the print flag after parsing (0 with -q)
    const char *exception_file;  // -e value, or nullptr when none was given
    int first_operand;           // index in argv of the first operand
};

enum { OPTIONS_OK = 0, OPTIONS_HELP = 8 };

// Fills settings and the command line from argv, resetting both first.
// Returns OPTIONS_HELP when the help text must follow (-h, an unknown
// letter, a missing value, a bad -t value).
int parse_options(int argc, char **argv, run_settings *s, command_line *cl);

// The value of -t: decimal digits only, saturating; -1 when it is not a count.
long long parse_count(const char *text);
