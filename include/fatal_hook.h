// fatal_hook.h - the fatal end (status 16) as the walk and the actions reach
// it: through a hook the run driver installs before any walk, so that those
// layers call nothing above them. The hook writes "message argument" the
// way the run ends fatally (after the log before it, the status line gone,
// the report files written) and never returns.
#pragma once

typedef void (*fatal_handler)(const char *message, const char *argument);
void install_fatal_hook(fatal_handler handler);

[[noreturn]] void walk_fatal(const char *message, const char *argument = "");
