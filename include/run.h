// run.h - the program's entry and its early ends.
#pragma once

#include <cstdio>

int run_program(int argc, char **argv);

// The help text, naming the program in its format line.
void print_help(FILE *out, const char *program_name);
// The help text on standard error, then exit status 8; usage_error first
// says what was wrong in one line, the message followed by the argument.
[[noreturn]] void usage(const char *program_name);
[[noreturn]] void usage_error(const char *program_name, const char *message,
                              const char *argument = "");
[[noreturn]] void fatal(const char *message);
[[noreturn]] void fatal_with(const char *message, const char *argument);
// The message and path on one line, then "PATH: " and the system's reason
// for error; exit status 16. Before the walk only.
[[noreturn]] void fatal_reason(const char *message, const char *path, int error);
// "ROLE path: reason" on standard error, for a file the run was given beside
// its pairs ("Summary file"); exit status 16.
[[noreturn]] void fatal_role(const char *role, const char *path, int error);
