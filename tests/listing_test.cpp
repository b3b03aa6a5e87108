// listing_test.cpp - a directory listing cut short by a read error is no
// listing: the directory is not merged, so nothing in its target is taken
// as missing from the source and removed.
#include "harness.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

// Fails every read of a directory after the first with EIO while armed.
// Defined here, it takes the place of the C library's function for the
// program's code linked into this test.
static int fail_after_first_read;
static int reads_done;

extern "C" ssize_t getdents64(int fd, void *buffer, size_t size)
{
    if (fail_after_first_read && reads_done++ > 0) {
        errno = EIO;
        return -1;
    }
    return syscall(SYS_getdents64, fd, buffer, size);
}

static void arm()
{
    fail_after_first_read = 1;
    reads_done = 0;
}

using listing_errors = tree_test;

TEST_F(listing_errors, read_error_fails_the_listing_and_removes_nothing)
{
    make_tree(src, "d a");
    make_tree(dst, "d a\nf a/only-in-target x");
    run_result r = run_in_process(root, {"-e", "none", src, dst}, arm);
    expect_run(r, 2,
               banner() + "Elapsed time 0:00:00, rc -11\n"
                          "Statistics: files/directories compared: 1\n",
               "$S: Input/output error\nNo actions for $T\n");
    EXPECT_EQ(read_file(dst + "/a/only-in-target"), "x");
}
