// options.cpp - turns the command line into the run's settings with the
// standard option scanner, options and operands interleaved.
#include "options.h"

#include <unistd.h>

#include <climits>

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

int parse_options(int argc, char **argv, run_settings *s, command_line *cl)
{
    *s = run_settings{1, 0, 0, 0, 0, 07777, 0};
    *cl = command_line{0, 1, nullptr, 0};
    optind = 0;  // a full rescan, so that the scanner can be used again in tests
    int letter;
    while ((letter = getopt(argc, argv, "hvqit:soaldVe:")) != -1) {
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
        case 'e': cl->exception_file = optarg; break;
        case 't': {
            long long count = parse_count(optarg);
            if (count < 0)
                return OPTIONS_HELP;
            // -s wins over -t whichever comes first
            if (s->compare_bytes >= 0)
                s->compare_bytes = count;
            break;
        }
        default: return OPTIONS_HELP;  // -h, an unknown letter or a missing value
        }
    }
    cl->first_operand = optind;
    return OPTIONS_OK;
}
