// error_lines_test.cpp - every line that reports an error makes the exit
// status at least 2 and gives its pair a negative rc: a scheduler's
// "status -ge 2" check sees each of them. One row per error line of the
// walk that no other test provokes with its status, each by a real
// condition (uid 65534 meeting root's entries) or, where none will do
// without root, a fault point.
//
// The other lines of the manual page's list, each checked with its exact
// status elsewhere:
//   path: reason        unreadable source, unlistable and unwritable
//                       directories: faults.permission_failures_as_an_
//                       unprivileged_user; a target unreadable while
//                       comparing, a failed write: files.failures; a full
//                       disk: faults.disk_full_in_the_middle_of_a_large_file;
//                       a failed close: faults.failed_close_of_a_written_file;
//                       an entry that vanishes or appears:
//                       race.trees_changing_under_the_walk
//   unlink failed       faults.permission_failures_as_an_unprivileged_user
//   rename failed       backup_dir.a_failed_move_leaves_the_entry
//   rmdir failed        faults.removal_of_a_subtree_with_a_name_too_long
//   mkdir failed        faults.out_of_inodes_in_the_middle_of_a_subtree
//   chown failed        files.failures
//   setxattr failed     xattrs.refused_by_the_target
//   No actions for      with each entry's failure above
//   Special file        faults.special_files_on_each_side
//   Name too long       faults.names_of_255_bytes_and_paths_at_the_limit
//   Failed to read the link, File changed during the walk:
//                       race.trees_changing_under_the_walk,
//                       race.source_swapped_after_its_status_was_read_is_not_read
//   Directory changed during the walk:
//                       race.swapped_entries_are_never_followed
//   Directory is the root of the source/target tree:
//                       command_line.bind_mounted_root_inside_the_other_tree_is_not_entered
//   Directory is on another file system: one_file_system_test
//   Refusing to mirror, lacks its marker: command_line_test (status 2)
//   copy abandoned and removed, Run interrupted: status 128+n,
//                       faults.interrupted_runs_leave_no_partial_file
//   The log could not be written: command_line_test
//   the refused option values and operands (8), Out of memory (16):
//                       command_line_test, faults_test
// "Exception path on line N lies in no target of this run" is a warning,
// not an error: the run goes on and its status stays (exceptions_e2e_test).
#include "harness.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Fault point: linkat of a named file fails with ENOSPC for the new name
// fail_link_as, as when the directory cannot grow; every other call (the
// naming of a new copy by its descriptor among them) is the system's.
static const char *fail_link_as;

extern "C" int linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags)
{
    if (fail_link_as != nullptr && strcmp(fail_link_as, newpath) == 0 && *oldpath != '\0' &&
        strncmp(oldpath, "/proc/", 6) != 0) {
        errno = ENOSPC;
        return -1;
    }
    return (int)syscall(SYS_linkat, olddirfd, oldpath, newdirfd, newpath, flags);
}

enum {
    AS_NOBODY,              // run as uid 65534, the root_owned entries root's
    AS_NOBODY_LINKS_GUARDED,  // so, where the kernel refuses links to others' files
    IN_PROCESS,             // run in the test's process, linkat failing for "a"
};

struct error_row {
    const char *name;
    int how;
    const char *source, *target;
    std::vector<std::string> args;        // before "-e none $S $T"
    std::vector<std::string> root_owned;  // target entries given back to root
    const char *out;                      // the log after the banner, to the rc
    int rc;
    std::string statistics;
    const char *err;
    const char *after;  // the target afterwards, with times, without owners
    // After the trees are made and given: "" or why the row cannot run here.
    std::string (*prepare)(const std::string &root) = nullptr;
};

static const char *const bytes_0 = "Statistics: source read: 0 Kbytes\nStatistics: written: 0 Kbytes\n";

// The link directory of --link-dest, holding the file the run would copy.
static std::string link_dir(const std::string &root)
{
    std::string dir = root + "/snap";
    if (mkdir(dir.c_str(), 0755) != 0)
        return dir + ": " + strerror(errno);
    make_tree(dir, "f a 1");
    return "";
}

// The same, root's.
static std::string root_owned_link_dir(const std::string &root)
{
    std::string why = link_dir(root);
    if (why.empty())
        give_tree(root + "/snap", 0);
    return why;
}

static std::string target_attribute(const std::string &root)
{
    std::string path = root + "/dst/a";
    if (lsetxattr(path.c_str(), "user.old", "1", 1, 0) != 0)
        return std::string("no user attributes on this file system: ") + strerror(errno);
    return "";
}

static bool links_guarded()
{
    return read_file("/proc/sys/fs/protected_hardlinks") == "1\n";
}

class error_lines : public tree_test {
protected:
    // Why the row cannot run here, or "".
    std::string unavailable(const error_row &r) const
    {
        if (r.how == IN_PROCESS)
            return "";
        if (std::string why = nobody_unavailable(); !why.empty())
            return why;
        if (r.how == AS_NOBODY_LINKS_GUARDED && !links_guarded())
            return "fs.protected_hardlinks is off: uid 65534 may link root's files";
        return "";
    }

    void run_row(const error_row &r)
    {
        make_tree(src, r.source);
        make_tree(dst, r.target);
        if (r.how != IN_PROCESS) {
            give_tree(root, NOBODY);
            for (const std::string &name : r.root_owned)
                ASSERT_EQ(lchown((dst + "/" + name).c_str(), 0, 0), 0) << name;
        }
        if (r.prepare != nullptr) {
            if (std::string why = r.prepare(root); !why.empty()) {
                skip_row(r.name, why);
                return;
            }
        }
        set_time(src);
        set_time(dst);
        std::vector<std::string> args = r.args;
        args.insert(args.end(), {"-e", "none", "$S", "$T"});
        run_result got;
        if (r.how == IN_PROCESS) {
            for (std::string &a : args)
                a = expand(a);
            got = run_in_process(root, args, [] { fail_link_as = "a"; });
        } else {
            run_options nobody;
            nobody.uid = nobody.gid = NOBODY;
            got = run(args, nobody);
        }
        expect_run(got, 2, banner() + r.out + report(r.rc, r.statistics), r.err);
        EXPECT_EQ(describe_tree(dst, true, false), r.after);
    }
};

TEST_F(error_lines, each_makes_the_status_at_least_2)
{
    const error_row rows[] = {
        // The copy takes the link's place, and the mirror is whole; the
        // snapshot shares less than it should, which is the error.
        {"--link-dest link refused", AS_NOBODY_LINKS_GUARDED, "f a 1", "",
         {"-o", "--link-dest=$R/snap"}, {},
         "Creating file -----------> $T/a\nSetting times for -------> $T\n", -10,
         compared(2) + statistic("created", 1) + bytes_0,
         "link failed\n$T/a: Operation not permitted\n", "f a 0644 \"1\" t=1600000000\n",
         root_owned_link_dir},
        {"--link-dest link failing without room", IN_PROCESS, "f a 1", "",
         {"--link-dest=$R/snap"}, {},
         "Creating file -----------> $T/a\nSetting times for -------> $T\n", -10,
         compared(2) + statistic("created", 1) + bytes_0,
         "link failed\n$T/a: No space left on device\n", "f a 0644 \"1\" t=1600000000\n",
         link_dir},
        {"-H link refused", AS_NOBODY_LINKS_GUARDED, "f a 1\nh b a", "f a 1", {"-o", "-H"}, {"a"},
         "Setting hard link -------> $T/b to $T/a\n", -10, compared(3),
         "link failed\n$T/b: Operation not permitted\n", "f a 0644 \"1\" t=1600000000\n"},
        // The old file it was to replace stays, whole.
        {"-H link refused over an old file", AS_NOBODY_LINKS_GUARDED, "f a 1\nh b a", "f a 1\nf b old",
         {"-o", "-H"}, {"a"}, "Setting hard link -------> $T/b to $T/a\n", -10, compared(3),
         "link failed\n$T/b: Operation not permitted\n",
         "f a 0644 \"1\" t=1600000000\nf b 0644 \"old\" t=1600000000\n"},
        {"pipe in root's directory", AS_NOBODY, "d d\np d/p", "d d", {"-o"}, {"d"},
         "Creating named pipe -----> $T/d/p\n", -5, compared(3),
         "mkfifo failed\n$T/d/p: Permission denied\n", "d d 0755 t=1600000000\n"},
        {"link in root's directory", AS_NOBODY, "d d\nl d/l x", "d d", {"-o"}, {"d"},
         "Setting link ------------> $T/d/l as x\n", -8, compared(3),
         "symlink failed\n$T/d/l: Permission denied\n", "d d 0755 t=1600000000\n"},
        {"owner of root's link", AS_NOBODY, "l l x", "l l x", {}, {"l"},
         "Setting owner for link --> $T/l : 65534.65534\n", -6, compared(2),
         "lchown failed\n$T/l: Operation not permitted\n", "l l -> x t=1600000000\n"},
        {"mode of root's file", AS_NOBODY, "f a 1", "f a 1 m=0600", {"-o"}, {"a"},
         "Setting access for ------> $T/a : 644\n", -6, compared(2),
         "chmod failed\n$T/a: Operation not permitted\n", "f a 0600 \"1\" t=1600000000\n"},
        {"times of root's pipe", AS_NOBODY, "p p", "p p t=1000", {"-o"}, {"p"},
         "Setting times for -------> $T/p\n", -6, compared(2),
         "utime failed\n$T/p: Operation not permitted\n", "p p 0644 t=1000\n"},
        {"attribute of root's file", AS_NOBODY, "f a 1", "f a 1", {"-o", "-X"}, {"a"},
         "Setting xattrs for ------> $T/a\n", -6, compared(2),
         "removexattr failed\n$T/a: Permission denied\n", "f a 0644 \"1\" t=1600000000\n",
         target_attribute},
    };
    for (const error_row &r : rows) {
        if (std::string why = unavailable(r); !why.empty()) {
            skip_row(r.name, why);
            continue;
        }
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        run_row(r);
    }
}
