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

// Written by the main thread alone, before any other runs; read by all.
static struct fatal_hook_state {
    fatal_handler end = plain_fatal;
} hook;

void install_fatal_hook(fatal_handler handler)
{
    hook.end = handler;
}

void walk_fatal(const char *message, const char *argument)
{
    hook.end(message, argument);
    _exit(16);  // the run driver's hook has ended the run already
}
