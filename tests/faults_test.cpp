// faults_test.cpp - real faults and hostile input: a full disk, no inodes
// left, permission failures as an unprivileged user, names with every byte,
// paths at the length limit, huge directories, special files, few
// descriptors and little memory. Each case checks the whole resulting tree,
// and that nothing beside the target changed.
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>

#include "walk.h"

// From actions.h, whose names clash with the harness's.
int is_temporary_name(const char *name);
void force_named_new_files();

static std::string created(long n)
{
    return statistic("created", n);
}

static std::string removed(long n)
{
    return statistic("removed", n);
}

static const char *const bytes_0 = "Statistics: source read: 0 Kbytes\nStatistics: written: 0 Kbytes\n";

// Everything below the fixture's root except the target tree.
static std::string beside_target(const std::string &root)
{
    std::istringstream lines(describe_tree(root));
    std::string line, kept;
    while (std::getline(lines, line)) {
        std::string name = line.substr(2, line.find(' ', 2) - 2);
        if (name != "dst" && name.rfind("dst/", 0) != 0)
            kept += line + "\n";
    }
    return kept;
}

// The description without the lines of the named entries and their insides.
static std::string without(const std::string &description, const std::vector<std::string> &names)
{
    std::istringstream lines(description);
    std::string line, kept;
    while (std::getline(lines, line)) {
        std::string name = line.substr(2, line.find(' ', 2) - 2);
        bool drop = false;
        for (const std::string &n : names)
            drop = drop || name == n || name.rfind(n + "/", 0) == 0;
        if (!drop)
            kept += line + "\n";
    }
    return kept;
}

// A tmpfs mounted over the target for one test, gone again on every way out.
struct small_disk {
    std::string path;
    bool mounted = false;
    small_disk(const std::string &at, const std::string &options) : path(at)
    {
        mounted = mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    bool resize(const std::string &options)
    {
        return mount("tmpfs", path.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
    }
    ~small_disk()
    {
        if (mounted)
            umount2(path.c_str(), MNT_DETACH);
    }
};

// The byte statistics of a copy cut short depend on where the disk filled.
static std::string bytes_masked(std::string out)
{
    for (const char *line : {"source read: ", "written: "}) {
        size_t at = out.find(line);
        if (at == std::string::npos)
            continue;
        at += strlen(line);
        size_t end = out.find(" Kbytes", at);
        if (end != std::string::npos)
            out.replace(at, end - at, "N");
    }
    return out;
}

class faults : public tree_test {
protected:
    // Mirrors a, big and c where big cannot be written whole: the error is
    // reported, the partial copy is gone and c is still made. A byte count
    // of N in byte_lines is matched whatever it is.
    void expect_cut_short(long big_size, const run_options &options, const std::string &reason,
                          const std::string &byte_lines, const std::vector<std::string> &jobs = {})
    {
        make_tree(src, "f a x\nf big size=" + std::to_string(big_size) + "\nf c y");
        set_time(src);
        set_time(dst);
        before = beside_target(root);
        std::vector<std::string> args = jobs;
        args.insert(args.end(), {"-e", "none", "$S", "$T"});
        run_result r = run(args, options);
        if (byte_lines.find(" N Kbytes") != std::string::npos)
            r.out = bytes_masked(r.out);
        expect_run(r, 2,
                   banner() +
                       "Creating file -----------> $T/a\n"
                       "Creating file -----------> $T/big\n"
                       "Creating file -----------> $T/c\n"
                       "Setting times for -------> $T\n" +
                       report(-10, compared(4) + created(2) + byte_lines),
                   "$T/big: " + reason + "\n");
        EXPECT_EQ(describe_tree(dst), without(describe_tree(src), {"big"}));
        EXPECT_EQ(beside_target(root), before);
    }
    // The fixture beside the target, as it was before the first run.
    std::string before;
};

TEST_F(faults, disk_full_in_the_middle_of_a_large_file)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to mount a small file system";
    small_disk disk(dst, "size=1m,mode=0755");
    if (!disk.mounted)
        GTEST_SKIP() << "cannot mount tmpfs here";
    // The disk is the threads' to share: which copy meets it full depends on
    // their order, which only one thread keeps.
    expect_cut_short(2000000, {}, "No space left on device",
                     "Statistics: source read: N Kbytes\nStatistics: written: N Kbytes\n",
                     {"-j", "1"});

    ASSERT_TRUE(disk.resize("size=8m"));
    expect_run(run({"-e", "none", "$S", "$T"}), 1,
               banner() +
                   "Creating file -----------> $T/big\n"
                   "Setting times for -------> $T\n" +
                   report(1, compared(4) + created(1) +
                                 "Statistics: source read: 1953 Kbytes\n"
                                 "Statistics: written: 1953 Kbytes\n"));
    expect_mirrored();
    EXPECT_EQ(beside_target(root), before);
}

// Five inodes: the root, a and a/old, then a/1 and a/2 take the rest, so
// a/m cannot be made; removing a/old frees one for a/z.
TEST_F(faults, out_of_inodes_in_the_middle_of_a_subtree)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to mount a small file system";
    small_disk disk(dst, "size=1m,mode=0755,nr_inodes=5");
    if (!disk.mounted)
        GTEST_SKIP() << "cannot mount tmpfs here";
    make_tree(src, "d a\nf a/1 one\nf a/2 two\nd a/m\nf a/m/q q\nf a/z z");
    make_tree(dst, "d a\nf a/old old");
    set_time(src);
    set_time(dst);
    std::string before = beside_target(root);

    // Which creation meets the last inode depends on their order, which only
    // one thread keeps.
    expect_run(run({"-j", "1", "-e", "none", "$S", "$T"}), 2,
               banner() +
                   "Creating file -----------> $T/a/1\n"
                   "Creating file -----------> $T/a/2\n"
                   "Creating directory ------> $T/a/m\n"
                   "Removing file -----------> $T/a/old\n"
                   "Creating file -----------> $T/a/z\n"
                   "Setting times for -------> $T/a\n" +
                   report(-12, compared(7) + removed(1) + created(3) + bytes_0),
               "mkdir failed\n$T/a/m: No space left on device\n");
    EXPECT_EQ(describe_tree(dst), without(describe_tree(src), {"a/m"}));
    EXPECT_EQ(beside_target(root), before);

    ASSERT_TRUE(disk.resize("nr_inodes=100"));
    expect_run(run({"-e", "none", "$S", "$T"}), 1,
               banner() +
                   "Creating directory ------> $T/a/m\n"
                   "Setting times for -------> $T/a\n" +
                   report(1, compared(7) + created(2) + bytes_0));
    expect_mirrored();
}

// The file size limit stops a copy as a full disk would, without root: the
// short write is retried and fails with the reason.
TEST_F(faults, file_size_limit_in_the_middle_of_a_file)
{
    run_options limited;
    limited.fsize = 100000;
    expect_cut_short(200000, limited, "File too large",
                     "Statistics: source read: 113 Kbytes\nStatistics: written: 97 Kbytes\n");

    expect_run(run({"-q", "-e", "none", "$S", "$T"}), 1,
               banner() + report(1, compared(4) + created(1) +
                                        "Statistics: source read: 195 Kbytes\n"
                                        "Statistics: written: 195 Kbytes\n"));
    expect_mirrored();
    EXPECT_EQ(beside_target(root), before);
}

// Run as nobody with -o, over a target that nobody owns except where a row
// keeps an entry root's.
TEST_F(faults, permission_failures_as_an_unprivileged_user)
{
    if (std::string why = nobody_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    struct row {
        const char *name;
        const char *source, *target;
        std::vector<std::string> root_owned;  // target entries nobody may not change
        const char *actions;
        int rc;
        std::string statistics;
        const char *err;
        const char *after;  // the target afterwards, times, no owners
    } rows[] = {
        {"unreadable source file", "f a secret m=0600\nf b x", "f a old t=1000", {},
         "Creating file -----------> $T/b\nSetting times for -------> $T\n", -9,
         compared(3) + created(1) + bytes_0,
         "$S/a: Permission denied\nNo actions for $T/a\n",
         "f a 0644 \"old\" t=1000\nf b 0644 \"x\" t=1600000000\n"},
        {"unlistable source directory", "d d m=0700\nf d/x x\nf e x",
         "d d\nf d/keep1 k\nf d/keep2 k", {},
         "Creating file -----------> $T/e\nSetting times for -------> $T\n", -11,
         compared(3) + created(1) + bytes_0, "$S/d: Permission denied\nNo actions for $T/d\n",
         "d d 0755 t=1600000000\nf d/keep1 0644 \"k\" t=1600000000\n"
         "f d/keep2 0644 \"k\" t=1600000000\nf e 0644 \"x\" t=1600000000\n"},
        {"unlistable target directory", "d d\nf d/x x", "d d m=0700\nf d/y y", {"d", "d/y"}, "",
         -11, compared(2), "$T/d: Permission denied\n",
         "d d 0700 t=1600000000\nf d/y 0644 \"y\" t=1600000000\n"},
        {"unwritable target directory", "d d\nf d/x x\nf d/y y\nf e x", "d d", {"d"},
         "Creating file -----------> $T/d/x\nCreating file -----------> $T/d/y\n"
         "Creating file -----------> $T/e\nSetting times for -------> $T\n",
         -10, compared(5) + created(1) + bytes_0,
         "$T/d/x: Permission denied\n$T/d/y: Permission denied\n",
         "d d 0755 t=1600000000\nf e 0644 \"x\" t=1600000000\n"},
        {"target file that cannot be removed", "d d\nf e x", "d d\nf d/old x", {"d"},
         "Removing file -----------> $T/d/old\nCreating file -----------> $T/e\n"
         "Setting times for -------> $T\n",
         -4, compared(4) + created(1) + bytes_0,
         "unlink failed\n$T/d/old: Permission denied\n",
         "d d 0755 t=1600000000\nf d/old 0644 \"x\" t=1600000000\nf e 0644 \"x\" t=1600000000\n"},
        {"target subtree that cannot be removed stops at its first file", "f e x",
         "d gone\nf gone/a x\nf gone/b x", {"gone"},
         "Creating file -----------> $T/e\nRemoving subtree --------> $T/gone\n"
         "Setting times for -------> $T\n",
         -4, compared(4) + created(1) + bytes_0,
         "unlink failed\n$T/gone/a: Permission denied\n",
         "f e 0644 \"x\" t=1600000000\nd gone 0755 t=1600000000\n"
         "f gone/a 0644 \"x\" t=1600000000\nf gone/b 0644 \"x\" t=1600000000\n"},
        // A directory of the caller's own that took its read-only mode from
        // the source is opened up for its owner and closed again after its
        // merge, so that the mirror converges as it does for root.
        {"own read-only target directory", "d d m=0555\nf d/x x\nf d/y y", "d d m=0555\nf d/x x", {},
         "Creating file -----------> $T/d/y\nSetting access for ------> $T/d : 555\n"
         "Setting times for -------> $T/d\n",
         1, compared(4) + created(1) + bytes_0, "",
         "d d 0555 t=1600000000\nf d/x 0644 \"x\" t=1600000000\nf d/y 0644 \"y\" t=1600000000\n"},
        {"own read-only directory holding a target-only name", "d d m=0555",
         "d d m=0555\nf d/old x", {},
         "Removing file -----------> $T/d/old\nSetting access for ------> $T/d : 555\n"
         "Setting times for -------> $T/d\n",
         1, compared(3) + removed(1), "", "d d 0555 t=1600000000\n"},
    };
    run_options nobody;
    nobody.uid = nobody.gid = NOBODY;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh_trees(r.source, r.target);
        give_tree(dst, NOBODY);
        for (const std::string &name : r.root_owned)
            lchown((dst + "/" + name).c_str(), 0, 0);
        set_time(src);
        set_time(dst);
        std::string before = beside_target(root);
        expect_run(run({"-o", "-e", "none", "$S", "$T"}, nobody), exit_status(r.rc),
                   banner() + r.actions + report(r.rc, r.statistics), r.err);
        EXPECT_EQ(describe_tree(dst, true, false), r.after);
        EXPECT_EQ(beside_target(root), before);
    }
}

// One name per byte value (the byte alone; "..." for the dot), one name
// holding all of them as a directory, and inside it a link whose text holds
// every byte, "/" too.
TEST_F(faults, names_with_every_byte)
{
    std::string all_bytes, all_text;
    std::vector<std::string> files;
    for (int b = 1; b <= 255; b++) {
        all_text += (char)b;
        if (b == '/')
            continue;
        all_bytes += (char)b;
        files.push_back(b == '.' ? "..." : std::string(1, (char)b));
    }
    for (const std::string &name : files)
        write_file(src + "/" + name, "x");
    ASSERT_EQ(mkdir((src + "/" + all_bytes).c_str(), 0755), 0);
    ASSERT_EQ(symlink(all_text.c_str(), (src + "/" + all_bytes + "/l").c_str()), 0);
    set_time(src + "/" + all_bytes);
    set_time(src);
    set_time(dst);

    std::vector<std::string> top = files;
    top.push_back(all_bytes);
    std::sort(top.begin(), top.end());  // unsigned byte order
    // Control bytes are printed as \#ooo; the lone backslash needs no escape.
    auto shown = [](const std::string &name) {
        std::string s;
        for (unsigned char c : name) {
            char octal[8];
            snprintf(octal, sizeof octal, "\\#%03o", c);
            s += c < 32 || c == 127 ? std::string(octal) : std::string(1, (char)c);
        }
        return s;
    };
    std::string out = banner();
    long count = 1;
    auto visit = [&](const std::string &path) {
        if (++count % 100 == 0)
            out += "Current " + std::string(7 - std::to_string(count).size(), ' ') +
                   std::to_string(count) + " ---------> " + shown(path) + "\n";
    };
    for (const std::string &name : top) {
        visit(dst + "/" + name);
        if (name == all_bytes) {
            out += "Creating directory ------> " + dst + "/" + shown(name) + "\n";
            visit(dst + "/" + name + "/l");
        } else {
            out += "Creating file -----------> " + dst + "/" + shown(name) + "\n";
        }
    }
    out += "Setting times for -------> $T\n" +
           report(1, compared(count) + created(count - 1) + bytes_0);
    expect_run(run({"-e", "none", "$S", "$T"}), 1, out);
    expect_mirrored();
    expect_run(run({"-q", "-e", "none", "$S", "$T"}), 0, banner() + report(0, compared(count)));
}

// Opens the directories down a chain of names; -1 when one is missing.
static int open_chain(const std::string &base, const std::vector<std::string> &names)
{
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY);
    for (const std::string &name : names) {
        if (fd < 0)
            return -1;
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    return fd;
}

// Names in a directory held open, sorted, each with its kind and contents.
static std::string list_fd(int fd)
{
    std::vector<std::string> names;
    int dup_fd = dup(fd);
    if (DIR *d = fdopendir(dup_fd)) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string &name : names) {
        struct stat sb;
        fstatat(fd, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW);
        std::string data;
        int f = openat(fd, name.c_str(), O_RDONLY);
        char buffer[64];
        ssize_t got = f < 0 ? 0 : read(f, buffer, sizeof buffer);
        if (f >= 0)
            close(f);
        text += std::to_string(name.size()) + (S_ISREG(sb.st_mode) ? " file " : " other ") +
                std::string(buffer, got > 0 ? got : 0) + "\n";
    }
    return text;
}

// Directories of 255-byte names down to where a file's path below a root
// of root_len bytes is 4096 bytes long, and the names of that file and of
// one a byte longer.
struct limit_tree {
    std::vector<std::string> chain;
    std::string deep;  // "/" and the chain's names
    std::string fits, too_long;
};

static limit_tree plan_limit_tree(size_t root_len)
{
    limit_tree t;
    size_t len = root_len;
    while (4096 - len - 1 > 254) {
        t.chain.push_back(std::string(255, 'd'));
        t.deep += "/" + t.chain.back();
        len += 256;
    }
    t.fits = std::string(4096 - len - 1, 'f');
    t.too_long = std::string(4096 - len, 'g');
    return t;
}

// Builds the tree below base with a file of each of the two names,
// addressed through descriptors as the paths are too long for the system.
static void make_limit_tree(const std::string &base, const limit_tree &t)
{
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY);
    for (const std::string &name : t.chain) {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
        ASSERT_GE(fd, 0);
    }
    for (const std::string &name : {t.fits, t.too_long}) {
        int f = openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(f, 0);
        ASSERT_EQ(write(f, "x", 1), 1);
        close(f);
    }
    close(fd);
    set_time(base);
}

// The deepest directory's entries below base, "" when it is missing.
static std::string deepest(const std::string &base, const limit_tree &t)
{
    int fd = open_chain(base, t.chain);
    if (fd < 0)
        return "";
    std::string text = list_fd(fd);
    close(fd);
    return text;
}

// A 4096-byte path is mirrored; the name one byte longer is refused, which
// is no failure.
TEST_F(faults, names_of_255_bytes_and_paths_at_the_limit)
{
    ASSERT_EQ(src.size(), dst.size());
    limit_tree t = plan_limit_tree(src.size());
    ASSERT_LE(t.too_long.size(), 255u);
    ASSERT_EQ((dst + t.deep + "/" + t.fits).size(), 4096u);
    make_limit_tree(src, t);
    set_time(dst);
    std::string source_deepest = deepest(src, t);

    // The name refused leaves the mirror incomplete: an error of the
    // directory holding it, on every run.
    const std::string refused = "Name too long: " + src + t.deep + "/" + t.too_long + "\n";
    long entries = 1 + (long)t.chain.size() + 1;
    expect_run(run({"-e", "none", "$S", "$T"}), 2,
               banner() + "Creating directory ------> $T/" + t.chain[0] + "\n" +
                   "Setting times for -------> $T\n" +
                   report(-11, compared(entries) + created(entries - 1) + bytes_0),
               refused);
    EXPECT_EQ(deepest(dst, t), std::to_string(t.fits.size()) + " file x\n");
    EXPECT_EQ(deepest(src, t), source_deepest);
    expect_run(run({"-e", "none", "$S", "$T"}), 2, banner() + report(-11, compared(entries)),
               refused);
}

// With a target root one byte longer, the name that fits the source is
// refused with the target's path.
TEST_F(faults, path_too_long_on_the_target_side_only)
{
    limit_tree t = plan_limit_tree(src.size());
    make_limit_tree(src, t);
    const std::string longer = root + "/dst+";
    ASSERT_EQ(mkdir(longer.c_str(), 0755), 0);
    set_time(longer);
    std::string before = describe_tree(src);
    long dirs = (long)t.chain.size();
    expect_run(run({"-e", "none", "$S", longer}), 2,
               banner("$S", longer) + "Creating directory ------> " + longer + "/" + t.chain[0] +
                   "\nSetting times for -------> " + longer + "\n" +
                   report(-11, compared(1 + dirs) + created(dirs)),
               "Name too long: " + longer + t.deep + "/" + t.fits + "\n" + "Name too long: " +
                   src + t.deep + "/" + t.too_long + "\n");
    EXPECT_EQ(deepest(longer, t), "");  // the deepest directory is made, and empty
    int fd = open_chain(longer, t.chain);
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(describe_tree(src), before);
}

// A target-only subtree holding a name too long to be reached: what can be
// reached goes, the directory holding the name stays and its removal fails.
TEST_F(faults, removal_of_a_subtree_with_a_name_too_long)
{
    limit_tree t = plan_limit_tree(dst.size());
    make_limit_tree(dst, t);
    set_time(src);
    std::string before = beside_target(root);
    long dirs = (long)t.chain.size();
    expect_run(run({"-e", "none", "$S", "$T"}), 2,
               banner() + "Removing subtree --------> $T/" + t.chain[0] + "\n" +
                   report(-3, compared(1 + dirs + 1) + removed(1)),
               "Name too long: " + src + t.deep + "/" + t.too_long + "\n" +
                   "rmdir failed\n" + dst + t.deep + ": Directory not empty\n");
    EXPECT_EQ(deepest(dst, t), std::to_string(t.too_long.size()) + " file x\n");
    EXPECT_EQ(beside_target(root), before);
}

// Empty files of the given name length, numbered, in dir.
static void make_many(const std::string &dir, long count, size_t name_len)
{
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (long i = 0; i < count; i++) {
        std::string name = std::to_string(i);
        name = std::string(name_len - name.size(), 'n') + name;
        int f = openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(f, 0) << name;
        close(f);
    }
    close(fd);
    set_time(dir);
}

TEST_F(faults, directory_of_100000_entries)
{
    make_many(src + "/big", 100000, 12);
    set_time(src);
    set_time(dst);
    expect_run(run({"-q", "-e", "none", "$S", "$T"}), 1,
               banner() + report(1, compared(100002) + created(100001)));
    expect_mirrored();
    expect_run(run({"-q", "-e", "none", "$S", "$T"}), 0, banner() + report(0, compared(100002)));
}

// A special file in the middle of a directory, on either side: reported,
// never removed or replaced, and its siblings are still handled.
TEST_F(faults, special_files_on_each_side)
{
    struct row {
        bool device;
        bool in_source;
    } rows[] = {{false, true}, {false, false}, {true, true}, {true, false}};
    const std::string rest = "d d 0755 t=1600000000\nf d/a 0644 \"x\" t=1600000000\n";
    for (const row &r : rows) {
        std::string name = std::string(r.device ? "device" : "socket") +
                           (r.in_source ? " in the source" : " in the target");
        SCOPED_TRACE(name);
        if (r.device && !running_as_root()) {
            skip_row(name, "needs root to make a device node");
            continue;
        }
        fresh_trees("d d\nf d/a x\nf d/z x", "d d");
        std::string special = (r.in_source ? src : dst) + "/d/m";
        if (r.device)
            ASSERT_EQ(mknod(special.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
        else
            make_socket(special);
        chmod(special.c_str(), 0600);
        set_time(special);
        set_time(src + "/d");
        set_time(dst + "/d");
        set_time(src);
        set_time(dst);
        std::string before = beside_target(root);
        expect_run(run({"-e", "none", "$S", "$T"}), 2,
                   banner() +
                       "Creating file -----------> $T/d/a\n"
                       "Creating file -----------> $T/d/z\n"
                       "Setting times for -------> $T/d\n" +
                       report(-2, compared(5) + created(2) + bytes_0),
                   "Special file " + special + "\nNo actions for $T/d/m\n");
        EXPECT_EQ(describe_tree(dst, true, false),
                  rest + (r.in_source ? "" : "s d/m 0600 t=1600000000\n") +
                      "f d/z 0644 \"x\" t=1600000000\n");
        EXPECT_EQ(beside_target(root), before);
    }
}

// 300 levels each with a file, and a file at every level, to be made with
// 64 descriptors while a target-only tree as deep goes: the walk gives up
// the levels farther up and takes them back on the way out.
static std::string deep_description(const std::string &name)
{
    std::string description, path;
    for (int i = 0; i < 300; i++) {
        path += (i ? "/" : "") + name;
        description += "d " + path + "\nf " + path + "/x " + std::to_string(i) + "\n";
    }
    return description;
}

TEST_F(faults, deep_tree_with_few_descriptors)
{
    make_tree(src, deep_description("d"));
    make_tree(dst, deep_description("e"));
    set_time(src);
    set_time(dst);
    run_options few;
    few.nofile = 64;
    expect_run(run({"-q", "-e", "none", "$S", "$T"}, few), 1,
               banner() + report(1, compared(1201) + removed(600) + created(600) + bytes_0));
    expect_mirrored();
    expect_run(run({"-q", "-e", "none", "$S", "$T"}, few), 0,
               banner() + report(0, compared(601)));
}

// A new chain 200 levels deep inside a directory the target has: the levels
// given up to make room on the way down are taken back on the way up,
// though below them the target has no level to reach them through, so that
// inspect mode predicts the real run, on one thread and on eight.
TEST_F(faults, inspect_mode_on_a_deep_chain_with_few_descriptors)
{
    struct row {
        const char *jobs;
        long nofile;
    } rows[] = {{"8", 1024}, {"1", 64}};
    std::string chain = "d a\n", path = "a";
    for (int i = 0; i < 200; i++) {
        path += "/d";
        chain += "d " + path + "\n";
    }
    for (const row &r : rows) {
        SCOPED_TRACE(std::string("-j ") + r.jobs);
        fresh_trees(chain, "d a");
        run_options few;
        few.nofile = r.nofile;
        expect_run(run({"-q", "-i", "-j", r.jobs, "-e", "none", "$S", "$T"}, few), 1,
                   banner("$S", "$T", true) + report(1, compared(202) + created(200)));
        run_result shown = run({"-i", "-j", r.jobs, "-e", "none", "$S", "$T"}, few);
        EXPECT_EQ(shown.status, 1);
        EXPECT_EQ(shown.err, "");
        // What the real run prints, as inspect mode said.
        std::string predicted = shown.out;
        predicted.erase(predicted.find(", inspect mode"), 14);
        size_t at = predicted.find("Elapsed time ") + 13;
        predicted.replace(at, predicted.find(',', at) - at, "0:00:00");
        expect_run(run({"-j", r.jobs, "-e", "none", "$S", "$T"}, few), 1, predicted);
        expect_mirrored();
    }
}

// The listing of 100 000 long names needs far more than 8 MiB, the program
// itself far less.
TEST_F(faults, out_of_memory_while_listing)
{
#ifdef TOLVERN_SANITIZED
    GTEST_SKIP() << "address-space limits do not work under the sanitizers";
#endif
    make_many(src + "/big", 100000, 120);
    set_time(src);
    set_time(dst);
    std::string before = beside_target(root);
    run_options small;
    small.address_space = 8L << 20;
    expect_run(run({"-e", "none", "$S", "$T"}, small), 16, banner(),
               "Out of memory scanning $S/big\n");
    EXPECT_EQ(describe_tree(dst), "");
    EXPECT_EQ(beside_target(root), before);
}

// A run's log as it names the target, $T, without the clock.
static std::string log_of(const std::string &out, const std::string &target)
{
    std::string log;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        for (size_t at; (at = line.find(target)) != std::string::npos;)
            line.replace(at, target.size(), "$T");
        if (line.compare(0, 13, "Elapsed time ") == 0)
            line = line.substr(line.find(','));
        log += line + "\n";
    }
    return log;
}

// Under an address-space limit at which the walk on one thread completes,
// the walk on eight and on sixty-four completes too, with the same log.
TEST_F(faults, address_space_limit_on_many_threads)
{
#ifdef TOLVERN_SANITIZED
    GTEST_SKIP() << "address-space limits do not work under the sanitizers";
#endif
    std::string tree = "f big size=31457280\n";
    for (int d = 0; d < 100; d++) {
        tree += "d d" + std::to_string(d) + "\n";
        for (int f = 0; f < 100; f++)
            tree += "f d" + std::to_string(d) + "/f" + std::to_string(f) + " x\n";
    }
    make_tree(src, tree);
    set_time(src);
    run_options limited;
    limited.address_space = 256L << 20;
    std::string first;
    for (const char *jobs : {"1", "8", "64"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        std::string target = root + "/t" + jobs;
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        set_time(target);
        run_result got = run({"-j", jobs, "-e", "none", "$S", target}, limited);
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.err, "");
        std::string log = log_of(got.out, target);
        if (first.empty())
            first = log;
        else
            EXPECT_EQ(log, first);
        EXPECT_EQ(describe_tree(target), describe_tree(src));
    }
}

// Where no thread can go on, the run ends with the log written up to that
// point, the message and status 16, and no partial file; on one worker
// thread as on the walking one.
TEST_F(faults, out_of_memory_on_a_worker)
{
#ifdef TOLVERN_SANITIZED
    GTEST_SKIP() << "address-space limits do not work under the sanitizers";
#endif
    make_tree(src, "d a\nf a/f1 x\nf a/f2 y");
    make_many(src + "/big", 100000, 190);
    make_tree(dst, "d a");
    set_time(src);
    set_time(dst);
    run_options small;
    small.address_space = 32L << 20;
    expect_run(run({"-j", "8", "-e", "none", "$S", "$T"}, small), 16,
               banner() +
                   "Creating file -----------> $T/a/f1\n"
                   "Creating file -----------> $T/a/f2\n"
                   "Setting times for -------> $T/a\n",
               "Out of memory scanning $S/big\n");
    EXPECT_EQ(describe_tree(dst, false, false), "d a 0755\nf a/f1 0644 \"x\"\nf a/f2 0644 \"y\"\n");
}

// Fault points for an interruption: raise the signal after the status read
// of the entry at stop_at, or after the given block of its copy.
static std::string stop_at;
static int stop_with, stop_after_block, blocks_written;

static void stop_at_status(const walk_node *)
{
    if (walker.target_path == stop_at && stop_after_block == 0)
        raise(stop_with);
}

static void stop_in_copy(const walk_node *)
{
    if (walker.target_path == stop_at && ++blocks_written == stop_after_block)
        raise(stop_with);
}

static void arm_stop()
{
    walk_fault_point = stop_at_status;
    copy_fault_point = stop_in_copy;
    blocks_written = 0;
}

// A signal stops the run at its next safe point: the copy in progress is
// abandoned and removed, the file it was to replace stays whole under its
// name, nothing further is changed, the log so far is all there, and a
// later run completes the mirror.
TEST_F(faults, interrupted_runs_leave_no_partial_file)
{
    struct row {
        const char *name;
        int signal, after_block;
        std::string out;
    } rows[] = {
        {"SIGTERM halfway through a copy", SIGTERM, 3,
         "Creating file -----------> $T/a\nReplacing file ----------> $T/big\n"},
        {"SIGINT halfway through a copy", SIGINT, 3,
         "Creating file -----------> $T/a\nReplacing file ----------> $T/big\n"},
        {"SIGTERM before the copy", SIGTERM, 0, "Creating file -----------> $T/a\n"},
        {"SIGHUP halfway through a copy", SIGHUP, 1,
         "Creating file -----------> $T/a\nReplacing file ----------> $T/big\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        // Big enough for blocks of a few MiB to leave a copy halfway.
        make_tree(src, "f a x\nf big size=10000000\nd c\nf c/x y");
        make_tree(dst, "f big old");
        stop_at = dst + "/big";
        stop_with = r.signal;
        stop_after_block = r.after_block;
        // Where the walk stops is the sequential walk's only on one thread:
        // workers may have done more by their next safe point.
        run_result got = run_in_process(root, {"-j", "1", "-e", "none", src, dst}, arm_stop);
        const char *name = r.signal == SIGTERM ? "TERM" : r.signal == SIGINT ? "INT" : "HUP";
        // The copy the log shows begun is said to be gone.
        std::string abandoned = r.after_block > 0 ? "$T/big: copy abandoned and removed\n" : "";
        expect_run(got, 128 + r.signal, banner() + r.out,
                   abandoned + "Run interrupted by SIG" + name +
                       "; a later run completes the mirror\n");
        // Nothing after the stop: no c; a was finished before it, and big
        // is still the old file, with no trace of the new one beside it.
        EXPECT_EQ(describe_tree(dst, false, false), "f a 0644 \"x\"\nf big 0644 \"old\"\n");

        expect_run(run({"-q", "-e", "none", "$S", "$T"}), 1,
                   banner() + report(1, compared(5) + removed(1) + created(2) +
                                            statistic("replaced", 1) +
                                            "Statistics: source read: 9765 Kbytes\n"
                                            "Statistics: written: 9765 Kbytes\n"));
        expect_mirrored();
    }
}

// A copy of slow_at that takes a tenth of a second a block.
static std::string slow_at;

static void slow_copy(const walk_node *)
{
    if (walker.target_path == slow_at)
        usleep(100000);
}

// More log than the workers may hold back, behind a slow first entry: they
// wait for it to be written, and the log comes out whole and in walk order,
// as on one thread. Every line names a file of 230 control bytes, each
// printed as five.
TEST_F(faults, held_back_log_beyond_its_cap)
{
    make_tree(src, "f a size=65536");
    std::string name(230, '\001');
    for (int d = 0; d < 10; d++) {
        std::string dir = src + "/d" + std::to_string(d);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        for (int f = 0; f < 1000; f++) {
            int fd = open((dir + "/" + name + std::to_string(f)).c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            close(fd);
        }
        set_time(dir);
    }
    set_time(src);
    std::string logs[2];
    const char *jobs[2] = {"1", "8"};
    for (int i = 0; i < 2; i++) {
        std::string target = root + "/t" + jobs[i];
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        for (int d = 0; d < 10; d++)
            ASSERT_EQ(mkdir((target + "/d" + std::to_string(d)).c_str(), 0755), 0);
        slow_at = target + "/a";
        run_result got = run_in_process(root, {"-j", jobs[i], "-e", "none", src, target},
                                        [] { copy_fault_point = slow_copy; });
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.err, "");
        logs[i] = log_of(got.out, target);
        EXPECT_EQ(describe_tree(target, false), describe_tree(src, false));
    }
    EXPECT_GT(logs[0].size(), 10u << 20);
    // Compared whole, but not shown whole: it is long.
    EXPECT_TRUE(logs[1] == logs[0]);
}

// Fails with EIO the close of a file open for writing whose contents are
// one of fail_close_of, as a network file system may report a write it could not
// complete. Matched by contents, since a new file may have no name yet.
// Defined here, it takes the place of the C library's close for the
// program's code linked into this test; only the child that runs the
// program arms it.
static std::vector<std::string> fail_close_of;

extern "C" int close(int fd)
{
    if (!fail_close_of.empty() && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY) {
        char link[64], contents[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        int reader = open(link, O_RDONLY | O_CLOEXEC);
        ssize_t n = reader < 0 ? -1 : pread(reader, contents, sizeof contents, 0);
        if (reader >= 0)
            syscall(SYS_close, reader);
        if (n >= 0 && std::find(fail_close_of.begin(), fail_close_of.end(),
                                std::string(contents, n)) != fail_close_of.end()) {
            syscall(SYS_close, fd);
            errno = EIO;
            return -1;
        }
    }
    return (int)syscall(SYS_close, fd);
}

// A written file counts only once it is safely closed: a failed close is a
// write error, and the file does not take its name; a file it was to
// replace stays as it was.
TEST_F(faults, failed_close_of_a_written_file)
{
    make_tree(src, "f a x\nf b y\nf c new");
    make_tree(dst, "f c old t=1000");
    // One thread: the hook reads the file behind a descriptor that another
    // worker could close and reuse meanwhile.
    run_result got = run_in_process(root, {"-j", "1", "-e", "none", src, dst},
                                    [] { fail_close_of = {"x", "new"}; });
    expect_run(got, 2,
               banner() +
                   "Creating file -----------> $T/a\n"
                   "Creating file -----------> $T/b\n"
                   "Replacing file ----------> $T/c\n"
                   "Setting times for -------> $T\n" +
                   report(-10, compared(4) + created(1) + bytes_0),
               "$T/a: Input/output error\n$T/c: Input/output error\n");
    EXPECT_EQ(describe_tree(dst, false, false), "f b 0644 \"y\"\nf c 0644 \"old\"\n");
}

// Holes stay holes: a sparse source is copied with its holes skipped, so
// the mirror takes no more room than the source; the byte counts still
// count the whole file.
TEST_F(faults, sparse_files_keep_their_holes)
{
    struct region {
        long at, length;
    };
    struct row {
        const char *name;
        long size;
        std::vector<region> data;
    } rows[] = {
        {"hole at both ends", 8 << 20, {{1 << 20, 4096}, {5 << 20, 20000}}},
        {"data at both ends", 4 << 20, {{0, 100}, {(4 << 20) - 5000, 5000}}},
        {"only a hole", 3 << 20, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        std::string sparse = src + "/image";
        int fd = open(sparse.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, r.size), 0);
        for (const region &g : r.data) {
            std::string bytes(g.length, 'd');
            ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), g.at), (ssize_t)bytes.size());
        }
        close(fd);
        set_time(sparse);
        set_time(src);
        std::string kib = std::to_string(r.size / 1024);
        expect_run(run({"-e", "none", "$S", "$T"}), 1,
                   banner() + "Creating file -----------> $T/image\nSetting times for -------> $T\n" +
                       report(1, compared(2) + created(1) + "Statistics: source read: " + kib +
                                     " Kbytes\nStatistics: written: " + kib + " Kbytes\n"));
        EXPECT_EQ(read_file(dst + "/image"), read_file(sparse));
        struct stat s, t;
        ASSERT_EQ(stat(sparse.c_str(), &s), 0);
        ASSERT_EQ(stat((dst + "/image").c_str(), &t), 0);
        EXPECT_EQ(t.st_size, s.st_size);
        EXPECT_LE(t.st_blocks, s.st_blocks);
    }
}

// Takes the place of the C library's copy_file_range for the program's code
// linked into this test, as close above: armed in the child alone, it
// refuses with kernel_copy_errno, or copies only a part (kernel_copy_part:
// a half, or nothing), as other file systems and kernels do. The calls are
// counted where the test can read them after the child is gone.
static int kernel_copy_errno, kernel_copy_part = -1;
static int *kernel_copy_calls;

extern "C" ssize_t copy_file_range(int in, __off64_t *in_at, int out, __off64_t *out_at, size_t len,
                                   unsigned flags)
{
    if (kernel_copy_calls)
        ++*kernel_copy_calls;
    if (kernel_copy_errno) {
        errno = kernel_copy_errno;
        return -1;
    }
    if (kernel_copy_part == 0)
        return 0;
    if (kernel_copy_part > 0)
        len /= 2;
    return syscall(SYS_copy_file_range, in, in_at, out, out_at, len, flags);
}

// Where the kernel will not copy, or stops short, read and write copy the
// rest, and the kernel is not asked again for that file: the copy and its
// counts are the same.
TEST_F(faults, kernel_copy_refused_or_cut_short)
{
    struct row {
        const char *name;
        int error, part;
        int calls;  // copy_file_range calls the copy made
    } rows[] = {
        {"copied in the kernel", 0, -1, 3},
        {"another file system", EXDEV, -1, 1},
        {"not for these files", EINVAL, -1, 1},
        {"no such call", ENOSYS, -1, 1},
        {"not supported", EOPNOTSUPP, -1, 1},
        {"failed: read and write meet the failure, if any", EIO, -1, 1},
        {"half of a block", 0, 1, 1},
        {"nothing before the end", 0, 0, 1},
    };
    static int *calls = (int *)mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE,
                                    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(calls, MAP_FAILED);
    static row armed;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        // Blocks of the kernel's copy: 16 KiB read first, 4 MiB, 4 MiB, the rest.
        make_tree(src, "f big size=10000000\nf small x");
        *calls = 0;
        armed = r;
        run_result got = run_in_process(root, {"-j", "1", "-q", "-e", "none", src, dst}, [] {
            kernel_copy_calls = calls;
            kernel_copy_errno = armed.error;
            kernel_copy_part = armed.part;
        });
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.err, "");
        EXPECT_NE(got.out.find("Statistics: source read: 9765 Kbytes\nStatistics: written: 9765 Kbytes\n"),
                  std::string::npos)
            << got.out;
        EXPECT_EQ(*calls, r.calls);
        expect_mirrored();
    }
}

// With eight threads, a signal in the middle of a copy still stops every
// worker at its next safe point: no partial file stays anywhere, the
// message and status are those of a stop, every line of the log is for a
// step that was done, and a later run completes the mirror.
TEST_F(faults, interrupted_parallel_run_leaves_no_partial_file)
{
    std::string tree;
    for (int d = 0; d < 8; d++) {
        tree += "d d" + std::to_string(d) + "\n";
        for (int f = 0; f < 8; f++)
            tree += "f d" + std::to_string(d) + "/f" + std::to_string(f) + " size=200000\n";
    }
    make_tree(src, tree);
    stop_at = dst + "/d3/f5";
    stop_with = SIGTERM;
    // Files of one block: stopped after it, before it is closed.
    stop_after_block = 1;
    run_result got = run_in_process(root, {"-j", "8", "-e", "none", src, dst}, arm_stop);
    EXPECT_EQ(got.status, 143);
    // Every copy a worker abandoned at the stop is said to be gone, each
    // once, before the stop itself; that of d3/f5 among them.
    std::istringstream lines(got.err);
    std::vector<std::string> abandoned;
    std::string line, last;
    while (std::getline(lines, line)) {
        if (!last.empty())
            abandoned.push_back(last);
        last = line;
    }
    EXPECT_EQ(last, "Run interrupted by SIGTERM; a later run completes the mirror");
    std::sort(abandoned.begin(), abandoned.end());
    EXPECT_EQ(std::adjacent_find(abandoned.begin(), abandoned.end()), abandoned.end());
    EXPECT_NE(std::find(abandoned.begin(), abandoned.end(),
                        dst + "/d3/f5: copy abandoned and removed"),
              abandoned.end())
        << got.err;
    const std::string said = ": copy abandoned and removed";
    for (const std::string &a : abandoned) {
        ASSERT_GT(a.size(), said.size()) << a;
        EXPECT_EQ(a.substr(a.size() - said.size()), said);
        std::string path = a.substr(0, a.size() - said.size());
        EXPECT_NE(access(path.c_str(), F_OK), 0) << path;
        // The log shows its directory created, which its copy was part of.
        std::string dir = path.substr(0, path.rfind('/'));
        EXPECT_NE(got.out.find("Creating directory ------> " + dir + "\n"), std::string::npos)
            << path;
    }
    // Each file is there whole, or not at all, and the log shows the
    // creation of every directory that is there, inside which the files
    // are made silently.
    for (int d = 0; d < 8; d++) {
        std::string dir = "d" + std::to_string(d);
        bool made = access((dst + "/" + dir).c_str(), F_OK) == 0;
        EXPECT_EQ(got.out.find("Creating directory ------> " + dst + "/" + dir + "\n") !=
                      std::string::npos,
                  made)
            << dir;
        for (int f = 0; f < 8; f++) {
            std::string name = dir + "/f" + std::to_string(f);
            struct stat sb;
            bool there = lstat((dst + "/" + name).c_str(), &sb) == 0;
            EXPECT_TRUE(!there || sb.st_size == 200000) << name;
        }
    }
    EXPECT_NE(access((dst + "/d3/f5").c_str(), F_OK), 0);
    EXPECT_EQ(run({"-q", "-e", "none", "$S", "$T"}).status, 1);
    expect_mirrored();
}

// The walk on eight threads meets the same failures as on one and reports
// them in the same places: as uid 65534, over trees wide enough for the
// workers to share, with unreadable sources, an unlistable directory, a
// directory it may not write and a subtree whose removal fails inside.
TEST_F(faults, failures_on_eight_threads_as_on_one)
{
    if (std::string why = nobody_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    std::string source, target;
    for (int d = 0; d < 12; d++) {
        std::string dir = "d" + std::to_string(d);
        source += "d " + dir + "\n";
        target += "d " + dir + "\n";
        for (int f = 0; f < 20; f++) {
            std::string file = dir + "/f" + std::to_string(f);
            source += "f " + file + " new" + std::to_string(f) + (f % 7 == 3 ? " m=0000" : "") + "\n";
            if (f % 3 == 0)
                target += "f " + file + " old t=1000\n";
        }
        target += "d " + dir + "/gone\nf " + dir + "/gone/a x\nd " + dir + "/gone/ro\nf " + dir +
                  "/gone/ro/b x\nf " + dir + "/gone/z x\n";
    }
    source += "d locked m=0000\nf locked/x x\nd shut\nf shut/y y\n";
    target += "d shut\n";
    std::string results[2], trees[2];
    for (int i = 0; i < 2; i++) {
        std::string s = i ? root + "/src8" : src, t = i ? root + "/dst8" : dst;
        if (i) {
            ASSERT_EQ(mkdir(s.c_str(), 0755), 0);
            ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
        }
        make_tree(s, source);
        make_tree(t, target);
        give_tree(t, NOBODY);
        // Another owner's directories, which uid 65534 cannot open up.
        for (int d = 0; d < 12; d += 4)
            ASSERT_EQ(lchown((t + "/d" + std::to_string(d) + "/gone/ro").c_str(), 0, 0), 0);
        for (int d = 0; d < 12; d += 4)
            ASSERT_EQ(chmod((t + "/d" + std::to_string(d) + "/gone/ro").c_str(), 0555), 0);
        ASSERT_EQ(lchown((t + "/shut").c_str(), 0, 0), 0);
        set_time(s);
        set_time(t);
    }
    run_options nobody;
    nobody.uid = nobody.gid = NOBODY;
    for (int i = 0; i < 2; i++) {
        std::string s = i ? "$R/src8" : "$S", t = i ? "$R/dst8" : "$T";
        run_result r = run({"-j", i ? "8" : "1", "-o", "-e", "none", s, t}, nobody);
        // The seconds a run takes, and the times that its removals give the
        // directories they empty, are the clock's.
        std::string out = r.out;
        size_t at = out.find("Elapsed time ");
        if (at != std::string::npos)
            out.erase(at, out.find(',', at) - at);
        std::string log = "status " + std::to_string(r.status) + "\n" + out + "--\n" + r.err;
        for (const char *name : {"/src8", "/dst8"})
            for (size_t at; (at = log.find(root + name)) != std::string::npos;)
                log.replace(at, root.size() + strlen(name), root + std::string(name, 4));
        results[i] = log;
        trees[i] = describe_tree(expand(t), false, false);
    }
    EXPECT_EQ(results[1], results[0]);
    EXPECT_EQ(trees[1], trees[0]);
    EXPECT_NE(results[0].find("unlink failed"), std::string::npos) << results[0];
    EXPECT_NE(results[0].find("Permission denied"), std::string::npos) << results[0];
    EXPECT_NE(results[0].find("status 2"), std::string::npos) << results[0];
}

// Takes the place of the C library's pread for the program's code linked
// into this test, as close above: armed in the child alone, a read of a
// source file from fail_source_reads_at on fails with EIO, as a failing
// disk does.
static long fail_source_reads_at = -1;
static std::string failing_source;

extern "C" ssize_t pread(int fd, void *buffer, size_t count, off_t at)
{
    if (fail_source_reads_at >= 0 && at + (off_t)count > fail_source_reads_at) {
        char link[64], path[PATH_BUFFER];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, path, sizeof path - 1);
        if (n > 0 && std::string(path, n) == failing_source) {
            errno = EIO;
            return -1;
        }
    }
    return syscall(SYS_pread64, fd, buffer, count, at);
}

// The checked form that a fortified build calls in its place.
extern "C" ssize_t __pread_chk(int fd, void *buffer, size_t count, off_t at, size_t)
{
    return pread(fd, buffer, count, at);
}

// A replacement that cannot be finished leaves the old file whole under its
// name, with its mode and times: the disk fills, or the source fails part
// way. Nothing is counted as removed.
TEST_F(faults, failed_replacement_keeps_the_old_file)
{
    make_tree(src, "f big.bin size=700000 m=0644");
    make_tree(dst, "f big.bin size=500000 m=0640 t=1000");
    std::string old_tree = describe_tree(dst);
    {
        SCOPED_TRACE("a source that fails part way");
        static std::string armed;
        armed = src + "/big.bin";
        run_result got = run_in_process(root, {"-e", "none", src, dst}, [] {
            failing_source = armed;
            fail_source_reads_at = 100000;
            kernel_copy_errno = EIO;  // read and write do the copy, and meet it
        });
        got.out = bytes_masked(got.out);
        expect_run(got, 2,
                   banner() + "Replacing file ----------> $T/big.bin\n" +
                       report(-9, compared(2) +
                                      "Statistics: source read: N Kbytes\nStatistics: written: N Kbytes\n"),
                   "$S/big.bin: Input/output error\n");
        EXPECT_EQ(describe_tree(dst), old_tree);
    }
    if (!running_as_root()) {
        skip_row("a full disk", "needs root to mount a small file system");
        return;
    }
    small_disk disk(dst, "size=1m,mode=0755");
    if (!disk.mounted) {
        skip_row("a full disk", "cannot mount tmpfs here");
        return;
    }
    SCOPED_TRACE("a full disk");
    make_tree(dst, "f big.bin size=500000 m=0640 t=1000");
    set_time(dst);
    old_tree = describe_tree(dst);
    run_result got = run({"-e", "none", "$S", "$T"});
    got.out = bytes_masked(got.out);
    expect_run(got, 2,
               banner() + "Replacing file ----------> $T/big.bin\n" +
                   report(-10, compared(2) +
                                   "Statistics: source read: N Kbytes\nStatistics: written: N Kbytes\n"),
               "$T/big.bin: No space left on device\n");
    EXPECT_EQ(describe_tree(dst), old_tree);
}

// The names in dir that are temporary names of new files.
static std::vector<std::string> temporary_names(const std::string &dir)
{
    std::vector<std::string> found;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return found;
    while (struct dirent *e = readdir(d))
        if (is_temporary_name(e->d_name))
            found.push_back(e->d_name);
    closedir(d);
    return found;
}

// Killed in the middle of a copy, a run leaves no partial file under a real
// name: a first copy is not there, a file it replaced is still the old one.
// Where new files get temporary names, what a kill leaves under one is
// removed by the next run with its removal line, and never kept in the
// backup directory; the mirror then converges.
TEST_F(faults, killed_in_the_middle_of_a_copy)
{
    struct row {
        const char *name;
        const char *target;
        bool named;
        bool backup;
    } rows[] = {
        {"first copy", "", false, false},
        {"replacement", "f big old t=1000", false, false},
        {"first copy under a temporary name", "", true, false},
        {"replacement under a temporary name, --backup-dir", "f big old t=1000", true, true},
    };
    static bool named;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        make_tree(src, "f big size=10000000");
        make_tree(dst, r.target);
        set_time(dst);
        std::string before = describe_tree(dst);
        stop_at = dst + "/big";
        stop_with = SIGKILL;
        stop_after_block = 1;
        named = r.named;
        run_result got = run_in_process(root, {"-j", "1", "-e", "none", src, dst}, [] {
            arm_stop();
            if (named)
                force_named_new_files();
        });
        EXPECT_EQ(got.status, 128 + SIGKILL);
        std::vector<std::string> left = temporary_names(dst);
        ASSERT_EQ(left.size(), r.named ? 1u : 0u);
        EXPECT_EQ(without(describe_tree(dst), left), before);

        std::vector<std::string> args = {"-e", "none", "$S", "$T"};
        if (r.backup)
            args.insert(args.begin(), "--backup-dir=$R/bk");
        bool replacing = *r.target != '\0';
        std::string removal = left.empty() ? "" : "Removing file -----------> $T/" + left[0] + "\n";
        // What a kill left, and the old file where it is not kept.
        long removals = (long)left.size() + (replacing && !r.backup);
        std::string statistics = compared(2 + (long)left.size()) +
                                 (removals > 0 ? removed(removals) : "") +
                                 (r.backup ? statistic("moved to backup", 1) : "") +
                                 (replacing ? statistic("replaced", 1) : created(1)) +
                                 "Statistics: source read: 9765 Kbytes\n"
                                 "Statistics: written: 9765 Kbytes\n";
        expect_run(run(args), 1,
                   banner() + removal +
                       (replacing ? "Replacing file ----------> $T/big\n"
                                  : "Creating file -----------> $T/big\n") +
                       "Setting times for -------> $T\n" + report(1, statistics));
        expect_mirrored();
        if (r.backup) {
            EXPECT_EQ(describe_tree(root + "/bk" + dst, false, false), "f big 0644 \"old\"\n");
        }
    }
}
