// modes_test.cpp - the mode of an existing target file or pipe is set
// through the entry itself: without /proc (a chroot, a rescue system), on a
// kernel without fchmodat2, and never on another file swapped in under the
// entry's name.
#include "harness.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "walk.h"

using modes = tree_test;

// What the child that runs the program does first.
static bool hide_proc;        // an empty tmpfs on /proc, in a mount namespace of its own
static bool lack_fchmodat2;   // fchmodat2 fails with ENOSYS, as on a kernel before 6.6
static std::string swap_at;   // the target path at which to swap, "" for none
static std::string swap_for;  // the file whose hard link takes its name

// /proc hidden from this process alone: the mounts go private first, so
// that the tmpfs never shows outside it. 0, or -1 with errno set.
static int hide_own_proc()
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return -1;
    return mount("none", "/proc", "tmpfs", 0, nullptr);
}

static void deny_fchmodat2()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 452, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{(unsigned short)(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        _exit(98);
}

static void swap_entry(const walk_node *)
{
    if (swap_at.empty() || swap_at != walker.target_path)
        return;
    swap_at.clear();
    if (unlink(walker.target_path) != 0 || link(swap_for.c_str(), walker.target_path) != 0)
        _exit(99);
}

static void prepare_child()
{
    if (hide_proc && hide_own_proc() != 0)
        _exit(97);
    if (lack_fchmodat2)
        deny_fchmodat2();
    walk_fault_point = swap_entry;
}

// Why /proc cannot be hidden here, or "" when it can.
static std::string proc_unhidable()
{
    if (!running_as_root())
        return "needs root to mount over /proc";
    pid_t pid = fork();
    if (pid == 0)
        _exit(hide_own_proc() == 0 ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "unshare -m is not permitted here";
}

TEST_F(modes, set_through_the_entry)
{
    struct row {
        const char *name;
        bool hide_proc, lack_fchmodat2;
        const char *swap;  // the entry swapped for a hard link to $R/outside/f
        int status;
        std::string out, err;
    } rows[] = {
        {"/proc hidden", true, false, "", 1,
         "Setting access for ------> $T/f : 600\nSetting access for ------> $T/p : 600\n", ""},
        {"/proc hidden, no fchmodat2", true, true, "", 1,
         "Setting access for ------> $T/f : 600\nSetting access for ------> $T/p : 600\n", ""},
        // The file the walk read is not the one that stands there now.
        {"a file swapped for another's name", false, false, "$T/f", 2,
         "Setting access for ------> $T/f : 600\nSetting access for ------> $T/p : 600\n",
         "chmod failed\n$T/f: File changed during the walk\n"},
        {"a file swapped, no fchmodat2", false, true, "$T/f", 2,
         "Setting access for ------> $T/f : 600\nSetting access for ------> $T/p : 600\n",
         "chmod failed\n$T/f: File changed during the walk\n"},
    };
    std::string why = proc_unhidable();
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.hide_proc && !why.empty()) {
            skip_row(r.name, why);
            continue;
        }
        fresh_trees("f f x m=0600\np p m=0600\np q m=0604", "f f x m=0644\np p m=0644");
        std::string outside = root + "/outside";
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
        make_tree(outside, "f f canary m=0644");
        std::string before = describe_tree(outside);
        hide_proc = r.hide_proc;
        lack_fchmodat2 = r.lack_fchmodat2;
        swap_at = expand(r.swap);
        swap_for = outside + "/f";
        run_result got = run_in_process(root, {"-e", "none", src, dst}, prepare_child);
        int rc = r.status == 1 ? 1 : -6;
        expect_run(got, r.status,
                   banner() + r.out + "Creating named pipe -----> $T/q\n" +
                       "Setting times for -------> $T\n" +
                       report(rc, compared(4) + statistic("created", 1)),
                   r.err);
        EXPECT_EQ(describe_tree(outside), before);
        if (r.swap[0] == '\0')
            expect_mirrored();
    }
}
