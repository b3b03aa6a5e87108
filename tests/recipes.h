// recipes.h - the scripts, cron files and units that the README and the
// manual page give, read from them as a user copies them, and runs of them
// as cron and systemd would make, under a temporary root.
//
// The one substitution: every path a recipe works on, one that starts with
// /srv, /backup, /home, /etc, /var, /run/lock or /usr/local/sbin, or is
// /usr/bin/tolvern or /usr/local/bin/tolvern, gets the root in front; and
// a PATH, whether the recipe sets it or cron or systemd gives it, lists the
// root's copies of its directories first, then the directories themselves.
// The test installs the built binary in the root where the Debian package
// or `cmake --install` would, so that a recipe finds it, or fails to, as it
// would on a machine.
#pragma once

#include <string>
#include <vector>

struct recipe {
    std::string where;  // "README.md:185", where its text starts
    std::string text;   // as written, roff escapes read
    std::string path;   // where it is installed, from a first comment line
                        // "# /path" (after any #!); "" for commands to run
};

// The blocks marked as recipes: in the README by a fence whose info string
// holds the word "recipe", in the manual page by a comment line
// `.\" recipe` before the .EX block. The README's also holds the units in
// examples/, installed under /etc/systemd/system.
std::vector<recipe> readme_recipes();
std::vector<recipe> man_page_recipes();

// The substitution above, on a recipe's text, and on a PATH value alone.
std::string substitute(const std::string &root, const std::string &text);
std::string substitute_path_list(const std::string &root, const std::string &dirs);

// How a run went by its scheduler's judgement, and what it passed on: what
// cron mails (the job's output, and what it gave `mail`), or the output of
// a unit's commands.
struct verdict {
    bool success;
    std::string said;
};

// Every job line of an installed /etc/cron.d file, as cron runs it: % and
// \% read as cron reads them, /bin/sh -c with cron's environment and the
// file's assignments. Cron judges no status: a success is a night that
// sends nothing. `mail` is the root's /usr/bin/mail, which appends what it
// is sent to ROOT/mail.
verdict run_as_cron(const std::string &root, const std::string &cron_file);

// An installed service as systemd runs it: ExecStartPre=, ExecStart= and
// ExecStartPost= in order, in /, with systemd's PATH; a status other than
// 0 or one of SuccessExitStatus= fails the unit there (unless the command
// has the "-" prefix), and the commands after it are not run. The
// ExecStart= of a Type=notify service is stopped with SIGTERM once it has
// said READY=1 on NOTIFY_SOCKET, as `systemctl stop` would; its status then.
verdict run_as_systemd(const std::string &root, const std::string &unit_file);

// Commands as a user types them into sh: a success is status 0 or 1.
verdict run_commands(const std::string &root, const std::string &text);

// Quotes a word for sh.
std::string sh_quote(const std::string &word);
