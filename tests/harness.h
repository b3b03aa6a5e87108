// harness.h - end-to-end test support: build trees from a compact
// description, run the real binary, describe and compare the trees.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include "shell.h"

#include <functional>
#include <string>
#include <vector>

// Tree description, one entry per line, parents before children:
//   d NAME [m=0755] [t=SECONDS] [o=UID:GID]
//   f NAME [CONTENT] [size=N] [m=0644] [t=SECONDS] [o=UID:GID]
//   l NAME TEXT [t=SECONDS] [o=UID:GID]
//   p NAME [m=0644] [t=SECONDS] [o=UID:GID]
//   h NAME OTHER   (a hard link to OTHER, an entry made before it)
// CONTENT is a word or a "quoted text" with \n, \t, \", \\ escapes; size=N
// makes N bytes of a fixed pattern instead. Every entry without t= gets the
// time BASE_TIME, and so does the root, so that trees built apart compare
// equal. SECONDS may have a fraction of nine digits: t=1000.250000000.
enum { BASE_TIME = 1600000000 };
void make_tree(const std::string &root, const std::string &description);

// The tree below root as sorted lines "kind name mode [extra]", where extra
// is the contents of a file (quoted, escaped; or "N bytes #hash" above 64
// bytes), the text of a link; with_times adds " t=SECONDS" (with the
// nanoseconds as ".NNNNNNNNN" where they are not 0), with_owner adds
// " o=UID:GID". The extras add, only to the entries that have them:
//   DESCRIBE_LINKS   " h=NAME" on every name of an inode that has two or
//                    more names in the tree, NAME the first of them in the
//                    listing's order, so that trees built apart compare;
//   DESCRIBE_XATTRS  " x=NAME=VALUE,..." sorted by name, every attribute but
//                    security.selinux (which the system may set itself); a
//                    value that is not printable text as 0xHEX.
enum { DESCRIBE_LINKS = 1, DESCRIBE_XATTRS = 2 };
std::string describe_tree(const std::string &root, bool with_times = true,
                          bool with_owner = true, int extras = 0);

struct run_result {
    std::string out;
    std::string err;
    int status;  // exit status, or 128 + signal
};

struct run_options {
    int uid = -1;                 // run as this uid/gid (needs root)
    int gid = -1;
    long nofile = -1;             // RLIMIT_NOFILE soft and hard
    long fsize = -1;              // RLIMIT_FSIZE (the program itself ignores SIGXFSZ)
    long address_space = -1;      // RLIMIT_AS
    std::string cwd;              // working directory, "" for the test's root
};

// The suite runs once as it is and once with TOLVERN_TEST_JOBS=N in the
// environment, which gives every run that names no -j of its own "-j N":
// args with that added.
std::vector<std::string> with_jobs(std::vector<std::string> args);

// A run of the binary left going (a --watch), its output going to two files
// of the test's root as it comes.
struct background_run {
    pid_t pid;
    std::string out_path, err_path;
};
// Sends signal_number (0: none) to the run, waits for its end and returns
// its output and status, as tree_test::run does.
run_result finish(background_run *b, int signal_number);

// Runs the program's code in a forked child of the test, after setup() has
// armed a fault point there; output and status as for the binary.
run_result run_in_process(const std::string &root, std::vector<std::string> args,
                          void (*setup)());

// The same run started and left going, its output in two files of root
// that tag names.
background_run start_in_process(const std::string &root, std::vector<std::string> args,
                                void (*setup)(), const std::string &tag = "watch-");

// Sets an entry's access and modification times, not following a link.
void set_time(const std::string &path, long seconds = BASE_TIME);

// Gives path and everything below it to uid/gid, links themselves included.
void give_tree(const std::string &path, int uid);

enum { NOBODY = 65534 };

// Pieces of a pair's report: the elapsed line with its rc, then statistics
// lines such as statistic("compared", 2) for
// "Statistics: files/directories compared: 2".
std::string report(int rc, const std::string &statistics);
std::string statistic(const char *what, long n);
std::string compared(long n);
// The byte lines of a pair that read and wrote less than 1 KiB.
std::string small_copy_bytes();

// The log with every elapsed time read as 0:00:00: a slow machine may take
// a second or more.
std::string without_elapsed(const std::string &out);

// The exit status of a run whose only pair ended with rc.
int exit_status(int rc);

// A socket bound at path (and closed), mode 0644: a special file anyone
// can make.
void make_socket(const std::string &path);

bool running_as_root();

// Marks the running test skipped, naming a row of its table that cannot run
// here and why. The test's other rows still run, and their failures still
// fail it.
void skip_row(const std::string &row, const std::string &reason);

void write_file(const std::string &path, const std::string &contents);
// The lines of text, without their newlines.
std::vector<std::string> lines_of(const std::string &text);
// The first bytes of an ELF core dump (a 64-bit header, e_type ET_CORE) in
// the given byte order, then some of its data.
std::string core_dump(bool big_endian = false);
std::string read_file(const std::string &path);

// One row of an end-to-end table, run by tree_test::run_rows on fresh trees:
// the run's stdout, stderr and status compared exactly, then the whole
// target tree and any other tree the row names. $S, $T and $R are expanded
// in args, out, err and the trees' paths.
struct e2e_row {
    std::string name;
    std::string source, target;    // descriptions for make_tree
    std::vector<std::string> args; // the whole command line after the program
    int status = 0;
    std::string out, err;          // the elapsed time read as 0:00:00
    // The target afterwards as a make_tree description, or one of:
    std::string target_after = "\x01mirrored";  // E2E_MIRRORED
    // Further trees to compare afterwards: a path and its description
    // ("" for an empty or missing directory).
    std::vector<std::pair<std::string, std::string>> trees = {};
    bool with_times = true, with_owner = true;
    int extras = 0;                // DESCRIBE_LINKS, DESCRIBE_XATTRS
    // Runs as uid/gid 65534, the test's root given to it first; the row
    // is skipped where it cannot.
    bool as_nobody = false;
    bool needs_root = false;       // skipped, saying so, without root
    std::function<void()> prepare = {};  // after the trees are made
    // After the comparisons, for what the row checks beyond them: a second
    // run, inodes, files beside the trees.
    std::function<void()> check = {};
};
// The target after a row equals the source as it was, or as it was before.
extern const char *const E2E_MIRRORED;
extern const char *const E2E_UNCHANGED;

// A test with a fresh temporary root holding src/ and dst/, removed after,
// however deep or unreadable the trees left in it. The root is made in
// $TMPDIR (/tmp without it), under umask 022, so that the modes the trees'
// descriptions give are the modes they get.
class tree_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Why the binary cannot run as uid/gid 65534 here, or "" when it can:
    // that needs root, and a root that uid 65534 can reach. A test that
    // runs as 65534 skips with this reason.
    std::string nobody_unavailable() const;

    // Runs the binary with args; $S, $T and $R in args are replaced by src,
    // dst and root.
    run_result run(const std::vector<std::string> &args, const run_options &options = {});
    // The same run started and left going; tag names its output files.
    background_run start(const std::vector<std::string> &args, const run_options &options = {},
                         const std::string &tag = "watch-");
    // Expands $S, $T, $R in text.
    std::string expand(const std::string &text) const;
    // Checks exit status, stdout and stderr exactly ($S/$T/$R expanded;
    // the elapsed time is read as 0:00:00).
    void expect_run(const run_result &r, int status, const std::string &out,
                    const std::string &err = "");
    // The target equals the source: kinds, names, modes, contents, link
    // texts, modification times to the nanosecond, owners.
    void expect_mirrored(bool with_times = true, bool with_owner = true);
    // A fresh root for the next row of a table, with its source and target
    // trees made from their descriptions.
    void fresh_trees(const std::string &source, const std::string &target);
    // Whether /dev/shm lies on another file system than the root, as the
    // rows that need a directory there do.
    bool shm_elsewhere() const;

    // Runs each row of a table on fresh trees (see e2e_row).
    void run_rows(const std::vector<e2e_row> &rows);
    // A tree description as describe_tree shows it, made and described in
    // a scratch directory of the root.
    std::string described(const std::string &description, bool with_times = true,
                          bool with_owner = true, int extras = 0);

    std::string root, src, dst;
    // A copy of the binary in the root (made when running as root), for the
    // runs as another user: the build tree may lie where that user cannot
    // search, such as root's 0700 home.
    std::string own_binary;
};

// The standard report of a pair: banner, elapsed line, and statistics.
std::string banner(const std::string &source = "$S", const std::string &target = "$T",
                   bool inspect = false);
