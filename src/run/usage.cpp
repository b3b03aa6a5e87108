// usage.cpp - the help text, and the early ends of a run: the help text
// after a usage error (status 8) and the fatal errors (status 16).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "held_log.h"
#include "options.h"
#include "printable.h"
#include "report.h"
#include "run.h"
#include "status_line.h"

// Holds the help text as a table of lines and gives the program its ways to end with a message on
// stderr. usage_error prints its message and goes on to usage, which prints the table and exits;
// fatal goes on to fatal_with, while fatal_role and fatal_reason stand alone and add the text of
// an error number. The functions that end the process themselves call status_stop and flush stdout
// before they write, and the fatal ones write the reports last. A fatal_with raised while
// walker.task is set goes through task_fatal instead.
static const char *const help_lines[] = {
    "  HELP ",
    nullptr,  // the format line, which names the program
    "   -h - produce this help",
    "   -V - print the program version",
    "   --help    - produce this help on standard output",
    "   --version - print the program version and nothing else",
    "   -v - verbose mode, print all the differences",
    "   -q - quiet mode, don't print the actions",
    "        by default actions are printed and differences - not",
    "   -i - inspect mode, suppress actions execution (but not their printing)",
    "   -s - compare the complete files (option -t ignored in this case)",
    "   -o - no attempts to check/change/keep file ownership (no chown's)",
    "   -a - always keep old file access bits for target files",
    "   -l - limit access bit check/setting to rwx bits (no 's','S','t' etc.)",
    "   -d - no file change date/time check",
    "   -H - mirror hard links: names of one source file share one target file",
    "   -X - mirror extended attributes (ACLs, capabilities, user.* and others)",
    "   -x - stay on one file system: directories on another are not entered",
    "   -P - keep a live status line on the terminal: counts, bytes, rate, time, path",
    "   -t - number of bytes to compare in files",
    "   -j - number of threads that walk the trees (default: the processors, at most 8)",
    "   -m - name of a marker each source directory must hold, or its pair is not mirrored",
    "   --backup-dir=DIR - move what would be removed or overwritten into DIR, at its full path",
    "   --link-dest=DIR  - one pair only: a new file unchanged in the tree DIR is linked to it",
    "   --inplace        - a big changed file gets its changed blocks written into itself,",
    "                      no longer replaced in one step",
    "   --max-delete=N   - refuse a pair whose run would remove more than N target entries",
    "   --max-delete=P%  - the same for more than P percent of them (nothing in it changes)",
    "   --shard=top|K/N|auto - one process's part of a mirror split over many:",
    "                      top: all above depth D; K/N: the directories at depth D",
    "                      whose path hashes to K; auto: K and N from the launcher",
    "   --shard-depth=D  - the depth of the directories that --shard splits by (1)",
    "   -e - exception file name,",
    "         use -e none  to run without an exception file",
    "         use -e<exceptionFile> to run with exception file",
    "        The exception file contains the path in the target indicating the files/directories ",
    "         that won't be copied.",
    "   --exclude=PATTERN   - leave out the entries PATTERN matches, on both sides",
    "                         (repeatable; rsync's pattern rules)",
    "   --exclude-from=FILE - the same for each line of FILE",
    "                         (blank lines and lines starting with # skipped)",
    "   --include=PATTERN   - keep the entries PATTERN matches: of all the rules, in order,",
    "                         the first that matches an entry decides",
    "   --include-from=FILE - the same for each line of FILE; in both files a line",
    "                         may start with \"- \" (exclude) or \"+ \" (include)",
    "   --filter=RULE       - a rule: \"- PATTERN\", \"+ PATTERN\", \"merge FILE\",",
    "                         \"dir-merge NAME\" (each directory's file NAME) or \"!\" (clear)",
    "   -F                  - the same as --filter='dir-merge .tolvern-filter'",
    "   --delete-excluded   - remove from the target what the rules leave out",
    "   --prune-empty-dirs  - make no directory that holds nothing to mirror",
    "   --summary=FILE - when the run ends, write its counts and status to FILE as JSON",
    "   --metrics=FILE - when the run ends, write its metrics to FILE for node_exporter",
    "   --watch - after the run, stay and mirror each change of the sources as it comes",
    "   --watch-delay=MS    - with --watch: the quiet interval before a pass (default 200)",
    "   --watch-full=SECONDS - with --watch: a full run at least this often (default 86400)",
    "Example:",
    "   tolvern -e none src/dir /backup/dir",
    "",
    "   Bugs/comments to tolvern-devel@lists.invalid ",
};

// The caller picks the stream; usage passes stderr. Entries carry no newline of their own, so an
// empty one gives a blank line.
void print_help(FILE *out, const char *program_name)
{
    for (const char *line : help_lines) {
        // A null entry marks where the format line goes, since its text is only known at run time.
        // The others are passed as arguments to "%s\n", never as formats, so the percent sign in
        // --max-delete=P% prints as it stands.
        if (line)
            fprintf(out, "%s\n", line);
        else
            fprintf(out, "Format: %s %s from_dir1 to_dir1 from_dir2 to_dir2 ... \n", program_name,
                    option_synopsis());
    }
}

// Does not return, and writes no reports, unlike the fatal ends.
void usage(const char *program_name)
{
    status_stop();
    fflush(stdout);
    print_help(stderr, program_name);
    exit(8);
}

// Does not return, as usage exits. Message and argument are joined with nothing between them, so
// the message must bring its own separator.
void usage_error(const char *program_name, const char *message, const char *argument)
{
    // Buffered output goes out first, so that it stays ahead of the message where both streams
    // lead to one place.
    fflush(stdout);
    fprintf(stderr, "%s%s\n", message, printable(argument));
    usage(program_name);
}

void fatal(const char *message)
{
    fatal_with(message, "");
}

// The argument goes through printable, the message is printed as given.
void fatal_with(const char *message, const char *argument)
{
    if (walker.task != nullptr) {
        // A worker's end comes after the log before it, which the emitter
        // writes first.
        char line[512];
        // At most 511 bytes are kept besides the terminator; a longer text is cut.
        snprintf(line, sizeof line, "%s%s\n", message, printable(argument));
        task_fatal(line);
    }
    status_stop();
    // Needed for more than order here: _exit does not flush stdio buffers, so output still held
    // would be lost.
    fflush(stdout);
    fprintf(stderr, "%s%s\n", message, printable(argument));
    // Has to come before _exit, which runs no exit handlers.
    write_reports_at_fatal();
    // Without static destructors: idle workers may still wait on objects
    // they would destroy.
    _exit(16);
}

// The error number is a parameter, so the calls made before strerror cannot change it through
// errno. With role "Backup directory", path /b and ENOTDIR the line reads "Backup directory /b:
// Not a directory".
void fatal_role(const char *role, const char *path, int error)
{
    status_stop();
    fflush(stdout);
    fprintf(stderr, "%s %s: %s\n", role, printable(path), strerror(error));
    write_reports_at_fatal();
    // Unlike _exit in fatal_with, exit runs static destructors, so no idle worker may still be
    // waiting on what they destroy.
    exit(16);
}

void fatal_reason(const char *message, const char *path, int error)
{
    status_stop();
    fflush(stdout);
    // Two lines: message "Cannot read " with path /a and ENOENT gives "Cannot read /a", then "/a:
    // No such file or directory".
    fprintf(stderr, "%s%s\n%s: %s\n", message, printable(path), printable(path), strerror(error));
    write_reports_at_fatal();
    exit(16);
}
