// run.h - the program's entry and its early ends.
#pragma once

int run_program(int argc, char **argv);

[[noreturn]] void usage(const char *program_name);
[[noreturn]] void fatal(const char *message);
[[noreturn]] void fatal_with(const char *message, const char *argument);
