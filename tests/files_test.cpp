// files_test.cpp - regular files: when data is copied, what the copy shows
// and counts, the verbose differences, mode and owner settings, and the
// failures of reading, creating and writing.
#include "harness.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

enum { AS_CALLER, AS_NOBODY, ROOT_ONLY };

struct file_row {
    const char *name;
    const char *source, *target;
    std::vector<std::string> args;  // before "-e none $S $T"
    const char *out;                // after the banner
    const char *err;
    int status;
    // The target afterwards: nullptr mirrors the source, "~" mirrors it but
    // for times, "=" is left as it was, anything else describes the
    // expected tree as make_tree does.
    const char *after;
    int who = AS_CALLER;            // AS_NOBODY runs as uid/gid 65534
    long fsize = -1;
    void (*prepare)(const std::string &root) = nullptr;  // after the trees are made
};

// Each row gets fresh trees whose roots carry the same time, so that the
// root shows "Setting times" exactly when the run changed its entries.
class files : public tree_test {
protected:
    void check(const std::vector<file_row> &rows)
    {
        for (const file_row &r : rows) {
            std::string why;
            if (r.who == AS_NOBODY)
                why = nobody_unavailable();
            else if (r.who == ROOT_ONLY && !running_as_root())
                why = "needs root to give entries other owners";
            if (!why.empty()) {
                skip_row(r.name, why);
                continue;  // the table's other rows still run
            }
            SCOPED_TRACE(r.name);
            TearDown();
            SetUp();
            run_row(r);
        }
    }

    void run_row(const file_row &r)
    {
        setenv("TZ", "UTC", 1);  // the verbose time lines are local time
        make_tree(src, r.source);
        make_tree(dst, r.target);
        run_options options;
        if (r.who == AS_NOBODY) {
            give_tree(root, NOBODY);
            options.uid = options.gid = 65534;
        }
        options.fsize = r.fsize;
        if (r.prepare)
            r.prepare(root);
        std::string before = describe_tree(dst);
        std::vector<std::string> args = r.args;
        bool inspect = std::find(args.begin(), args.end(), "-i") != args.end();
        args.insert(args.end(), {"-e", "none", "$S", "$T"});
        expect_run(run(args, options), r.status, banner("$S", "$T", inspect) + r.out, r.err);
        if (r.after == nullptr) {
            expect_mirrored();
        } else if (std::string(r.after) == "~") {
            expect_mirrored(false);
        } else if (std::string(r.after) == "=") {
            EXPECT_EQ(describe_tree(dst), before);
        } else {
            std::string expected = root + "/expected";
            ASSERT_EQ(mkdir(expected.c_str(), 0755), 0);
            make_tree(expected, r.after);
            EXPECT_EQ(describe_tree(dst), describe_tree(expected));
        }
    }
};

// Flips one byte of the target's big file, keeping its time.
static void flip_target_byte(const std::string &root, long offset)
{
    std::string path = root + "/dst/big";
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, "#", 1, offset), 1);
    close(fd);
    set_time(path, BASE_TIME);
}

// make_tree sets the owner after the mode, which clears set-id bits.
static void read_only_subdirectory(const std::string &root)
{
    ASSERT_EQ(chmod((root + "/dst/a/ro").c_str(), 0555), 0);
}

static void read_only_subdirectory_of_root(const std::string &root)
{
    read_only_subdirectory(root);
    ASSERT_EQ(lchown((root + "/dst/a/ro").c_str(), 0, 0), 0);
}

static void source_owned_by_another(const std::string &root)
{
    ASSERT_EQ(lchown((root + "/src/a").c_str(), 1000, 1000), 0);
}

// Both roots read-only, the target's still its owner's to open up.
static void read_only_roots(const std::string &root)
{
    ASSERT_EQ(chmod((root + "/src").c_str(), 0555), 0);
    ASSERT_EQ(chmod((root + "/dst").c_str(), 0555), 0);
}

// Both roots read-only and the target root's, so that no name can be
// created in the target.
static void read_only_roots_of_root(const std::string &root)
{
    read_only_roots(root);
    ASSERT_EQ(lchown((root + "/src").c_str(), 0, 0), 0);
    ASSERT_EQ(lchown((root + "/dst").c_str(), 0, 0), 0);
}

TEST_F(files, when_data_is_copied)
{
    check({
        // A new file is made 0600 and then given mode, owner and times
        // silently; under 1024 bytes the byte lines show 0 Kbytes.
        {"create small", "f a hello m=0751 t=1500000000", "", {},
         "Creating file -----------> $T/a\n"
         "Setting times for -------> $T\n"
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 2\n"
         "Statistics: files/directories created: 1\n"
         "Statistics: source read: 0 Kbytes\n"
         "Statistics: written: 0 Kbytes\n",
         "", 1, nullptr},
        {"create 3000 bytes", "f a size=3000", "", {},
         "Creating file -----------> $T/a\n"
         "Setting times for -------> $T\n"
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 2\n"
         "Statistics: files/directories created: 1\n"
         "Statistics: source read: 2 Kbytes\n"
         "Statistics: written: 2 Kbytes\n",
         "", 1, nullptr},
        // The old file's removal is counted but not shown.
        {"replace", "f a size=3000", "f a old", {},
         "Replacing file ----------> $T/a\n"
         "Setting times for -------> $T\n"
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 2\n"
         "Statistics: files/directories removed: 1\n"
         "Statistics: files/directories replaced: 1\n"
         "Statistics: source read: 2 Kbytes\n"
         "Statistics: written: 2 Kbytes\n",
         "", 1, nullptr},
        {"exactly one chunk", "f a size=16384", "", {},
         "Creating file -----------> $T/a\n"
         "Setting times for -------> $T\n"
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 2\n"
         "Statistics: files/directories created: 1\n"
         "Statistics: source read: 16 Kbytes\n"
         "Statistics: written: 16 Kbytes\n",
         "", 1, nullptr},
        {"exactly one chunk, equal", "f a size=16384", "f a size=16384", {"-s"},
         "Elapsed time 0:00:00, rc 0\n"
         "Statistics: files/directories compared: 2\n"
         "Statistics: source read: 16 Kbytes\n"
         "Statistics: target read: 16 Kbytes\n",
         "", 0, "="},
        // Nothing read or written: no byte lines at all.
        {"empty source", "f a", "f a old", {},
         "Replacing file ----------> $T/a\n"
         "Setting times for -------> $T\n"
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 2\n"
         "Statistics: files/directories removed: 1\n"
         "Statistics: files/directories replaced: 1\n",
         "", 1, nullptr},
        {"empty files are never read", "f a", "f a", {"-s"},
         "Elapsed time 0:00:00, rc 0\n"
         "Statistics: files/directories compared: 2\n",
         "", 0, "="},
        {"equal size and time", "f a abc", "f a xyz", {},
         "Elapsed time 0:00:00, rc 0\n"
         "Statistics: files/directories compared: 2\n",
         "", 0, "="},
        {"equal size and time, -s", "f a abc", "f a xyz", {"-s"},
         "Replacing file ----------> $T/a\n"
         "Setting times for -------> $T\n"
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 2\n"
         "Statistics: files/directories removed: 1\n"
         "Statistics: files/directories replaced: 1\n"
         "Statistics: source read: 0 Kbytes\n"
         "Statistics: target read: 0 Kbytes\n"
         "Statistics: written: 0 Kbytes\n",
         "", 1, nullptr},
        {"-t 10, difference after byte 10", "f a abcdefghijXX", "f a abcdefghijYY", {"-t", "10"},
         "Elapsed time 0:00:00, rc 0\n"
         "Statistics: files/directories compared: 2\n"
         "Statistics: source read: 0 Kbytes\n"
         "Statistics: target read: 0 Kbytes\n",
         "", 0, "="},
        {"-t 11 reaches it", "f a abcdefghijXX", "f a abcdefghijYY", {"-t11"},
         "Replacing file ----------> $T/a\n"
         "Setting times for -------> $T\n"
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 2\n"
         "Statistics: files/directories removed: 1\n"
         "Statistics: files/directories replaced: 1\n"
         "Statistics: source read: 0 Kbytes\n"
         "Statistics: target read: 0 Kbytes\n"
         "Statistics: written: 0 Kbytes\n",
         "", 1, nullptr},
        {"time alone", "f a x", "f a x t=1600000060", {},
         "Replacing file ----------> $T/a\n"
         "Setting times for -------> $T\n"
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 2\n"
         "Statistics: files/directories removed: 1\n"
         "Statistics: files/directories replaced: 1\n"
         "Statistics: source read: 0 Kbytes\n"
         "Statistics: written: 0 Kbytes\n",
         "", 1, nullptr},
        {"time alone, -d", "f a x", "f a x t=1600000060", {"-d"},
         "Elapsed time 0:00:00, rc 0\n"
         "Statistics: files/directories compared: 2\n",
         "", 0, "="},
        // Times are compared in whole seconds but set to the nanosecond.
        {"time alone, to the nanosecond", "f a x t=1600000000.750000000", "f a x t=1600000060", {},
         "Replacing file ----------> $T/a\n"
         "Setting times for -------> $T\n"
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 2\n"
         "Statistics: files/directories removed: 1\n"
         "Statistics: files/directories replaced: 1\n"
         "Statistics: source read: 0 Kbytes\n"
         "Statistics: written: 0 Kbytes\n",
         "", 1, nullptr},
        {"time differing below a second", "f a x t=1600000000.750000000",
         "f a x t=1600000000.300000000", {},
         "Elapsed time 0:00:00, rc 0\n"
         "Statistics: files/directories compared: 2\n",
         "", 0, "="},
        // With -d no time is set, on the new file or on its directory.
        {"-d with -s copies without times", "f a abc t=1500000000", "f a xyz", {"-d", "-s"},
         "Replacing file ----------> $T/a\n"
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 2\n"
         "Statistics: files/directories removed: 1\n"
         "Statistics: files/directories replaced: 1\n"
         "Statistics: source read: 0 Kbytes\n"
         "Statistics: target read: 0 Kbytes\n"
         "Statistics: written: 0 Kbytes\n",
         "", 1, "~"},
        // Inspect mode counts the removal a replacement needs; with -q it
        // performs no removal step at all.
        {"replace inspected", "f a new", "f a older", {"-i"},
         "Replacing file ----------> $T/a\n"
         "Setting times for -------> $T\n"
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 2\n"
         "Statistics: files/directories removed: 1\n"
         "Statistics: files/directories replaced: 1\n",
         "", 1, "="},
        {"replace inspected quietly", "f a new", "f a older", {"-i", "-q"},
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 2\n"
         "Statistics: files/directories removed: 1\n"
         "Statistics: files/directories replaced: 1\n",
         "", 1, "="},
    });
}

// The comparison stops at the first differing chunk, and the target read
// count shows it; the copy then reads the whole source again.
TEST_F(files, whole_contents_of_a_large_file)
{
    check({
        {"difference in the middle", "f big size=100000", "f big size=100000", {"-v", "-s"},
         "Files $S/big and $T/big differ:\n"
         "   different contents\n"
         "Replacing file ----------> $T/big\n"
         "Setting times for -------> $T\n"
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 2\n"
         "Statistics: files/directories removed: 1\n"
         "Statistics: files/directories replaced: 1\n"
         "Statistics: source read: 161 Kbytes\n"
         "Statistics: target read: 64 Kbytes\n"
         "Statistics: written: 97 Kbytes\n",
         "", 1, nullptr, AS_CALLER, -1, [](const std::string &root) { flip_target_byte(root, 50000); }},
        {"difference in the last byte", "f big size=100000", "f big size=100000", {"-s"},
         "Replacing file ----------> $T/big\n"
         "Setting times for -------> $T\n"
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 2\n"
         "Statistics: files/directories removed: 1\n"
         "Statistics: files/directories replaced: 1\n"
         "Statistics: source read: 195 Kbytes\n"
         "Statistics: target read: 97 Kbytes\n"
         "Statistics: written: 97 Kbytes\n",
         "", 1, nullptr, AS_CALLER, -1, [](const std::string &root) { flip_target_byte(root, 99999); }},
        {"a difference past -t", "f big size=100000", "f big size=100000", {"-t", "99999"},
         "Elapsed time 0:00:00, rc 0\n"
         "Statistics: files/directories compared: 2\n"
         "Statistics: source read: 97 Kbytes\n"
         "Statistics: target read: 97 Kbytes\n",
         "", 0, "=", AS_CALLER, -1, [](const std::string &root) { flip_target_byte(root, 99999); }},
    });
}

// Another kind in the way is removed visibly before the file is created.
TEST_F(files, other_kinds_replaced_by_a_file)
{
    check({
        {"directory", "f a x", "d a\nf a/y 1\nd a/z\nf a/z/w 2", {},
         "Removing subtree --------> $T/a\n"
         "Creating file -----------> $T/a\n"
         "Setting times for -------> $T\n"
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 5\n"
         "Statistics: files/directories removed: 4\n"
         "Statistics: files/directories created: 1\n"
         "Statistics: source read: 0 Kbytes\n"
         "Statistics: written: 0 Kbytes\n",
         "", 1, nullptr},
        {"directory inspected", "f a x", "d a\nf a/y 1", {"-i"},
         "Removing subtree --------> $T/a\n"
         "Creating file -----------> $T/a\n"
         "Setting times for -------> $T\n"
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 3\n"
         "Statistics: files/directories removed: 2\n"
         "Statistics: files/directories created: 1\n",
         "", 1, "="},
        {"link", "f a x", "l a x", {},
         "Removing link -----------> $T/a\n"
         "Creating file -----------> $T/a\n"
         "Setting times for -------> $T\n"
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 2\n"
         "Statistics: files/directories removed: 1\n"
         "Statistics: files/directories created: 1\n"
         "Statistics: source read: 0 Kbytes\n"
         "Statistics: written: 0 Kbytes\n",
         "", 1, nullptr},
        {"pipe", "f a x", "p a", {},
         "Removing file -----------> $T/a\n"
         "Creating file -----------> $T/a\n"
         "Setting times for -------> $T\n"
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 2\n"
         "Statistics: files/directories removed: 1\n"
         "Statistics: files/directories created: 1\n"
         "Statistics: source read: 0 Kbytes\n"
         "Statistics: written: 0 Kbytes\n",
         "", 1, nullptr},
    });
}

// The verbose header comes once, before the first difference; times are
// 24-character calendar texts with "<" when the source is older.
TEST_F(files, verbose_differences)
{
    check({
        // A size difference makes a content comparison needless.
        {"size and time", "f a hello", "f a hi t=1600000060", {"-v", "-s"},
         "Files $S/a and $T/a differ:\n"
         "   size 5 2\n"
         "   time Sun Sep 13 12:26:40 2020   <   Sun Sep 13 12:27:40 2020\n"
         "Replacing file ----------> $T/a\n"
         "Setting times for -------> $T\n"
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 2\n"
         "Statistics: files/directories removed: 1\n"
         "Statistics: files/directories replaced: 1\n"
         "Statistics: source read: 0 Kbytes\n"
         "Statistics: written: 0 Kbytes\n",
         "", 1, nullptr},
        {"newer source, one-digit day", "f a x t=1599091200", "f a x t=1599091199", {"-v"},
         "Files $S/a and $T/a differ:\n"
         "   time Thu Sep  3 00:00:00 2020   >   Wed Sep  2 23:59:59 2020\n"
         "Replacing file ----------> $T/a\n"
         "Setting times for -------> $T\n"
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 2\n"
         "Statistics: files/directories removed: 1\n"
         "Statistics: files/directories replaced: 1\n"
         "Statistics: source read: 0 Kbytes\n"
         "Statistics: written: 0 Kbytes\n",
         "", 1, nullptr},
        // Verbose lines ignore the print flag.
        {"access, quiet", "f a x m=0644", "f a x m=0600", {"-v", "-q"},
         "Files $S/a and $T/a differ:\n"
         "   access 644 600\n"
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 2\n",
         "", 1, nullptr},
        {"uid and gid", "f a x o=1000:1001", "f a x o=0:0", {"-v"},
         "Files $S/a and $T/a differ:\n"
         "   uid 1000 0\n"
         "   gid 1001 0\n"
         "Setting owner for -------> $T/a : 1000.1001\n"
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 2\n",
         "", 1, nullptr, ROOT_ONLY},
        // Kept values are no difference, so they are not shown as one; the
        // replaced file keeps the target's mode.
        {"a kept mode is not shown", "f a xy m=0644", "f a x m=0600", {"-v", "-a"},
         "Files $S/a and $T/a differ:\n"
         "   size 2 1\n"
         "Replacing file ----------> $T/a\n"
         "Setting times for -------> $T\n"
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 2\n"
         "Statistics: files/directories removed: 1\n"
         "Statistics: files/directories replaced: 1\n"
         "Statistics: source read: 0 Kbytes\n"
         "Statistics: written: 0 Kbytes\n",
         "", 1, "f a xy m=0600"},
        {"only a kept mode differs", "f a x m=0644", "f a x m=0600", {"-v", "-a"},
         "Elapsed time 0:00:00, rc 0\n"
         "Statistics: files/directories compared: 2\n",
         "", 0, "="},
    });
}

// Equal data with another mode or owner is not copied; only the attribute
// is set.
TEST_F(files, mode_and_owner)
{
    check({
        {"mode", "f a x m=0644", "f a x m=0600", {},
         "Setting access for ------> $T/a : 644\n"
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 2\n",
         "", 1, nullptr},
        // -a keeps the target's mode: a kept value is no difference.
        {"mode, -a", "f a x m=0644", "f a x m=0600", {"-a"},
         "Elapsed time 0:00:00, rc 0\n"
         "Statistics: files/directories compared: 2\n",
         "", 0, "="},
        // ...but a new file takes the source's mode.
        {"new file, -a", "f a x m=0751", "", {"-a"},
         "Creating file -----------> $T/a\n"
         "Setting times for -------> $T\n"
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 2\n"
         "Statistics: files/directories created: 1\n"
         "Statistics: source read: 0 Kbytes\n"
         "Statistics: written: 0 Kbytes\n",
         "", 1, nullptr},
        {"set-id bit", "f a x m=04755", "f a x m=0755", {},
         "Setting access for ------> $T/a : 4755\n"
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 2\n",
         "", 1, nullptr},
        {"set-id bit, -l", "f a x m=04755", "f a x m=0755", {"-l"},
         "Elapsed time 0:00:00, rc 0\n"
         "Statistics: files/directories compared: 2\n",
         "", 0, "="},
        // -l sets only the rwx bits, so the set-id bit is not carried over.
        {"rwx bits, -l", "f a x m=04755", "f a x m=0700", {"-l"},
         "Setting access for ------> $T/a : 755\n"
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 2\n",
         "", 1, "f a x m=0755"},
        {"owner", "f a x o=1000:1001", "f a x o=0:0", {},
         "Setting owner for -------> $T/a : 1000.1001\n"
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 2\n",
         "", 1, nullptr, ROOT_ONLY},
        {"owner, -o", "f a x o=1000:1001", "f a x o=0:0", {"-o"},
         "Elapsed time 0:00:00, rc 0\n"
         "Statistics: files/directories compared: 2\n",
         "", 0, "=", ROOT_ONLY},
        // The owner goes first: a chown clears set-id bits set before it.
        {"owner and set-id mode", "f a x m=04755 o=1000:1000", "f a x m=0644 o=0:0", {},
         "Setting owner for -------> $T/a : 1000.1000\n"
         "Setting access for ------> $T/a : 4755\n"
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 2\n",
         "", 1, nullptr, ROOT_ONLY},
        // A chown clears the set-id bits, so the mode follows it even when
        // only the owner differs: one run leaves the source's mode.
        {"owner only, set-id mode", "f a x m=06755 o=1000:1000", "f a x m=06755 o=0:0", {},
         "Setting owner for -------> $T/a : 1000.1000\n"
         "Setting access for ------> $T/a : 6755\n"
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 2\n",
         "", 1, nullptr, ROOT_ONLY},
        {"owner only, set-id mode kept by -a", "f a x m=04755 o=1000:1000",
         "f a x m=04750 o=0:0", {"-a"},
         "Setting owner for -------> $T/a : 1000.1000\n"
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 2\n",
         "", 1, "f a x m=04750 o=1000:1000", ROOT_ONLY},
        {"new file with owner and set-id mode", "f a x m=04755 o=1000:1000 t=1500000000", "", {},
         "Creating file -----------> $T/a\n"
         "Setting times for -------> $T\n"
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 2\n"
         "Statistics: files/directories created: 1\n"
         "Statistics: source read: 0 Kbytes\n"
         "Statistics: written: 0 Kbytes\n",
         "", 1, nullptr, ROOT_ONLY},
    });
}

// Failures: the old target survives an unreadable source, a partial copy
// never stays, and an unreadable target is reported, then replaced rather
// than trusted.
TEST_F(files, failures)
{
    check({
        {"unreadable source", "f a new m=0000", "f a older", {},
         "Elapsed time 0:00:00, rc -9\n"
         "Statistics: files/directories compared: 2\n",
         "$S/a: Permission denied\nNo actions for $T/a\n", 2, "=", AS_NOBODY},
        {"unreadable source while comparing", "f a abc m=0000", "f a xyz", {"-s"},
         "Elapsed time 0:00:00, rc -9\n"
         "Statistics: files/directories compared: 2\n",
         "$S/a: Permission denied\nNo actions for $T/a\n", 2, "=", AS_NOBODY},
        {"unreadable target while comparing", "f a abc", "f a xyz m=0000", {"-v", "-s"},
         "Files $S/a and $T/a differ:\n"
         "   different contents\n"
         "   access 644 0\n"
         "Replacing file ----------> $T/a\n"
         "Setting times for -------> $T\n"
         "Elapsed time 0:00:00, rc -10\n"
         "Statistics: files/directories compared: 2\n"
         "Statistics: files/directories removed: 1\n"
         "Statistics: files/directories replaced: 1\n"
         "Statistics: source read: 0 Kbytes\n"
         "Statistics: written: 0 Kbytes\n",
         "$T/a: Permission denied\n", 2, nullptr, AS_NOBODY},
        // What is in the way goes only once the copy is whole: the copy is
        // dropped when it cannot, and the removal is not counted.
        {"directory in the way cannot be removed", "f a x", "d a\nd a/ro\nf a/ro/f 1", {},
         "Removing subtree --------> $T/a\n"
         "Elapsed time 0:00:00, rc -4\n"
         "Statistics: files/directories compared: 4\n"
         "Statistics: source read: 0 Kbytes\n"
         "Statistics: written: 0 Kbytes\n",
         "unlink failed\n$T/a/ro/f: Permission denied\n", 2, "=", AS_NOBODY, -1,
         read_only_subdirectory_of_root},
        // The caller's own read-only directory is opened up to be emptied.
        {"own read-only directory in the way", "f a x", "d a\nd a/ro\nf a/ro/f 1", {},
         "Removing subtree --------> $T/a\n"
         "Creating file -----------> $T/a\n"
         "Setting times for -------> $T\n"
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 4\n"
         "Statistics: files/directories removed: 3\n"
         "Statistics: files/directories created: 1\n"
         "Statistics: source read: 0 Kbytes\n"
         "Statistics: written: 0 Kbytes\n",
         "", 1, nullptr, AS_NOBODY, -1, read_only_subdirectory},
        {"owner cannot be set", "f a x", "f a x", {},
         "Setting owner for -------> $T/a : 1000.1000\n"
         "Elapsed time 0:00:00, rc -6\n"
         "Statistics: files/directories compared: 2\n",
         "chown failed\n$T/a: Operation not permitted\n", 2, "=", AS_NOBODY, -1,
         source_owned_by_another},
        // The silent attribute settings of a new file still report failures,
        // and the mode and times after the failed owner are still set.
        {"owner of a new file cannot be set", "f a x m=0604 t=1500000000", "", {},
         "Creating file -----------> $T/a\n"
         "Setting times for -------> $T\n"
         "Elapsed time 0:00:00, rc -6\n"
         "Statistics: files/directories compared: 2\n"
         "Statistics: files/directories created: 1\n"
         "Statistics: source read: 0 Kbytes\n"
         "Statistics: written: 0 Kbytes\n",
         "chown failed\n$T/a: Operation not permitted\n", 2, "f a x m=0604 t=1500000000 o=65534:65534",
         AS_NOBODY, -1, source_owned_by_another},
        {"target cannot be created", "f a x", "", {},
         "Creating file -----------> $T/a\n"
         "Elapsed time 0:00:00, rc -10\n"
         "Statistics: files/directories compared: 2\n"
         "Statistics: source read: 0 Kbytes\n",
         "$T/a: Permission denied\n", 2, "", AS_NOBODY, -1, read_only_roots_of_root},
        // The caller's own read-only directory is opened up for its owner,
        // and gets its mode from the source again after its merge.
        {"own read-only target directory", "f a x", "", {},
         "Creating file -----------> $T/a\n"
         "Setting access for ------> $T : 555\n"
         "Setting times for -------> $T\n"
         "Elapsed time 0:00:00, rc 1\n"
         "Statistics: files/directories compared: 2\n"
         "Statistics: files/directories created: 1\n"
         "Statistics: source read: 0 Kbytes\n"
         "Statistics: written: 0 Kbytes\n",
         "", 1, nullptr, AS_NOBODY, -1, read_only_roots},
        // The new file, still without a name, leaves the directory as it was.
        {"write fails", "f big size=100000", "", {},
         "Creating file -----------> $T/big\n"
         "Elapsed time 0:00:00, rc -10\n"
         "Statistics: files/directories compared: 2\n"
         "Statistics: source read: 35 Kbytes\n"
         "Statistics: written: 19 Kbytes\n",
         "$T/big: File too large\n", 2, "", AS_CALLER, 20000},
        // The old file stays whole under its name.
        {"write fails on a replacement", "f big size=100000", "f big old", {},
         "Replacing file ----------> $T/big\n"
         "Elapsed time 0:00:00, rc -10\n"
         "Statistics: files/directories compared: 2\n"
         "Statistics: source read: 35 Kbytes\n"
         "Statistics: written: 19 Kbytes\n",
         "$T/big: File too large\n", 2, "=", AS_CALLER, 20000},
    });
}

// A target with other names (a hard link to a file outside the tree, or in
// a snapshot) is never changed in place: where its owner or mode would be
// set it is replaced, and the other name keeps the old inode untouched.
TEST_F(files, hard_linked_targets_are_replaced_not_changed)
{
    const std::string times = "Setting times for -------> $T\n";
    const std::string one_each = statistic("removed", 1) + statistic("created", 1);
    std::string outside, outside_before;
    // The other name, outside the trees, made after them.
    auto link_outside = [&] {
        outside = root + "/outside";
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
        ASSERT_EQ(linkat(AT_FDCWD, (dst + "/a").c_str(), AT_FDCWD, (outside + "/a").c_str(), 0), 0);
        outside_before = describe_tree(outside);
    };
    auto outside_kept = [&](nlink_t links) {
        return [&, links] {
            EXPECT_EQ(describe_tree(outside), outside_before);
            struct stat sb;
            ASSERT_EQ(lstat((outside + "/a").c_str(), &sb), 0);
            EXPECT_EQ(sb.st_nlink, links);
        };
    };
    auto row = [&](const char *name, const char *source, const char *target, const std::string &out,
                   bool needs_root) {
        bool acts = out.find("rc 1") != std::string::npos;
        e2e_row r{name, source, target, {"-e", "none", "$S", "$T"}, acts ? 1 : 0, banner() + out, ""};
        r.needs_root = needs_root;
        r.prepare = link_outside;
        r.check = outside_kept(acts ? 1 : 2);
        return r;
    };
    run_rows({
        row("file, mode only", "f a x m=0644", "f a x m=0600",
            "Replacing file ----------> $T/a\n" + times +
                report(1, compared(2) + statistic("removed", 1) + statistic("replaced", 1) +
                              "Statistics: source read: 0 Kbytes\nStatistics: written: 0 Kbytes\n"),
            false),
        row("file, owner only", "f a x o=1000:1000", "f a x",
            "Replacing file ----------> $T/a\n" + times +
                report(1, compared(2) + statistic("removed", 1) + statistic("replaced", 1) +
                              "Statistics: source read: 0 Kbytes\nStatistics: written: 0 Kbytes\n"),
            true),
        row("file, equal", "f a x", "f a x", report(0, compared(2)), false),
        row("pipe, mode only", "p a m=0640", "p a m=0600",
            "Removing file -----------> $T/a\nCreating named pipe -----> $T/a\n" + times +
                report(1, compared(2) + one_each),
            false),
        row("link, owner only", "l a foo o=1000:1000", "l a foo",
            "Removing link -----------> $T/a\nSetting link ------------> $T/a as foo\n" + times +
                report(1, compared(2) + one_each),
            true),
    });
}

// New entries are given the source's owner and group unless they were made
// with them: in a directory with the set-group-ID bit, or one of another
// group, a new entry's group is not the caller's, and is set.
static void group_1001_setgid(const std::string &root)
{
    std::string dst = root + "/dst";
    ASSERT_EQ(chown(dst.c_str(), 0, 1001), 0);
    ASSERT_EQ(chmod(dst.c_str(), 02775), 0);
}

static void group_1001(const std::string &root)
{
    ASSERT_EQ(chown((root + "/dst").c_str(), 0, 1001), 0);
}

static void group_0_setgid(const std::string &root)
{
    std::string dst = root + "/dst";
    ASSERT_EQ(chown(dst.c_str(), NOBODY, 0), 0);
    ASSERT_EQ(chmod(dst.c_str(), 02775), 0);
}

TEST_F(files, owners_of_new_entries)
{
    const char *tree = "f a x o=0:0\nd d o=1000:1001\nf d/b y o=0:0\nf d/c z o=1000:1000\n"
                       "p p o=0:0\nl l a o=0:0\n";
    const std::string made = "Creating file -----------> $T/a\n"
                             "Creating directory ------> $T/d\n"
                             "Setting link ------------> $T/l as a\n"
                             "Creating named pipe -----> $T/p\n";
    const std::string counts = "Elapsed time 0:00:00, rc 1\n" + compared(7) + statistic("created", 6) +
                               "Statistics: source read: 0 Kbytes\n"
                               "Statistics: written: 0 Kbytes\n";
    const std::string mode_back = "Setting access for ------> $T : 755\n";
    const std::string root_owner = "Setting owner for -------> $T : 0.0\n";
    const std::string times = "Setting times for -------> $T\n";
    const std::string setgid_out = made + mode_back + root_owner + times + counts;
    const std::string other_out = made + root_owner + times + counts;
    const std::string nobody_out =
        made + mode_back + "Setting owner for -------> $T : 65534.65534\n" + times + counts;
    check({
        {"set-group-ID directory of another group", tree, "", {}, setgid_out.c_str(), "", 1,
         nullptr, ROOT_ONLY, -1, group_1001_setgid},
        {"directory of another group", tree, "", {}, other_out.c_str(), "", 1, nullptr, ROOT_ONLY,
         -1, group_1001},
        {"as nobody, set-group-ID directory of group 0", tree, "", {}, nobody_out.c_str(), "",
         1, nullptr, AS_NOBODY, -1, group_0_setgid},
    });
}
