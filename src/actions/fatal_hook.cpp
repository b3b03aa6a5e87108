// fatal_hook.cpp - the hook of the fatal end. Installed once, before any
// thread but the main one runs, and read by any of them after.
#include "fatal_hook.h"

#include <unistd.h>

#include <cstdio>

// Until the run driver installs its own (unit tests): the message alone.
static void plain_fatal(const char *message, const char *argument)
{
    fprintf(stderr, "%s%s\n", message, argument);
}

static fatal_handler fatal_end = plain_fatal;

void install_fatal_hook(fatal_handler handler)
{
    fatal_end = handler;
}

void walk_fatal(const char *message, const char *argument)
{
    fatal_end(message, argument);
    _exit(16);  // the run driver's hook has ended the run already
}
