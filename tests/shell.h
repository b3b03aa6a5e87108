// shell.h - runs a command line with sh, for the tests that check what other
// programs make of ours (the manual page's renderer, bash's completion).
#pragma once

#include <string>

struct shell_result {
    std::string out;  // standard output; standard error is left to the command
    int status;       // exit status, -1 when it did not exit
};
shell_result shell(const std::string &command);
