// exclude_options.cpp - turns the --exclude and --exclude-from options into
// the patterns in force, once, before the first pair. A refused pattern is
// a usage error; an exclude file that cannot be read to its end is fatal,
// since running with part of its patterns would change what the rest
// protects.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "exclude_pattern.h"
#include "options.h"
#include "printable.h"
#include "run.h"

// Room for a message naming a file, escaped.
enum { MESSAGE_ROOM = 4 * 4096 + 256 };

static void file_failed(const char *file_name)
{
    char message[MESSAGE_ROOM];
    snprintf(message, sizeof message, "Exclude file %s: %s", printable(file_name), strerror(errno));
    fatal(message);
}

void load_excludes(const char *program_name, const command_line *cl)
{
    char message[MESSAGE_ROOM];
    for (int i = 0; i < cl->exclude_count; i++) {
        const exclude_option *option = &cl->excludes[i];
        const char *why;
        if (!option->from_file) {
            if (add_exclude(option->value, &why) != 0) {
                snprintf(message, sizeof message, "Wrong pattern for option --exclude (%s): ", why);
                usage_error(program_name, message, option->value);
            }
            continue;
        }
        FILE *in = fopen(option->value, "r");
        if (in == nullptr)
            file_failed(option->value);
        int line_number;
        char *refused = nullptr;
        int rc = load_exclude_file(in, &line_number, &why, &refused);
        int saved = errno;
        fclose(in);  // read only: nothing of ours to lose
        errno = saved;
        if (rc != 0 && why == nullptr)
            file_failed(option->value);
        if (rc != 0) {
            snprintf(message, sizeof message, "Wrong pattern on line %d of exclude file %s (%s): ",
                     line_number, printable(option->value), why);
            usage_error(program_name, message, refused);
        }
    }
}
