// block_update_test.cpp - big files that change by their blocks. On a file
// system that clones (XFS and btrfs, loop-mounted from images made here),
// only the blocks that differ are written, into a clone that replaces the
// old file in one step; with --inplace they are written into the old file
// itself, on any file system; elsewhere, and for an old file with another
// name or under 1 MiB, the whole file is written. The statistics count
// the bytes written, and the result is the source's, holes included.
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <memory>

#include "walk.h"

// From actions.h, whose names clash with the harness's.
int is_temporary_name(const char *name);
void force_named_new_files();

enum { MIB = 1 << 20 };

// A file system of its own at dir: a sparse image made by mkfs and
// loop-mounted, unmounted again on every way out. why_not says why it
// could not be, "" once mounted.
struct image_mount {
    std::string dir, why_not;
    image_mount(const std::string &image, const std::string &at, const std::string &type, long mib)
        : dir(at)
    {
        std::string mkfs = "mkfs." + type;
        if (!running_as_root())
            why_not = "needs root to loop-mount a file system image";
        else if (shell("command -v " + mkfs + " >/dev/null 2>&1").status != 0)
            why_not = mkfs + " is not installed";
        else if (mkdir(at.c_str(), 0755) != 0 || truncate_new(image, (off_t)mib * MIB) != 0)
            why_not = "cannot make the image " + image;
        else if (shell(mkfs + " -q '" + image + "' >/dev/null 2>&1").status != 0)
            why_not = mkfs + " failed";
        else if (shell_result m = shell("mount -o loop '" + image + "' '" + at + "' 2>&1"); m.status != 0)
            why_not = "cannot loop-mount an image here: " + m.out;
    }
    ~image_mount()
    {
        if (why_not.empty())
            umount2(dir.c_str(), MNT_DETACH);
    }
    static int truncate_new(const std::string &path, off_t size)
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        int r = fd >= 0 ? ftruncate(fd, size) : -1;
        if (fd >= 0)
            close(fd);
        return r;
    }
};

// Whether files in dir can be clones of each other.
static bool clones_in(const std::string &dir)
{
    std::string a = dir + "/.clone-a", b = dir + "/.clone-b";
    write_file(a, "x");
    int from = open(a.c_str(), O_RDONLY), to = open(b.c_str(), O_WRONLY | O_CREAT, 0600);
    bool clones = from >= 0 && to >= 0 && ioctl(to, FICLONE, from) == 0;
    close(from);
    close(to);
    unlink(a.c_str());
    unlink(b.c_str());
    return clones;
}

// n bytes of no pattern a block could repeat, after seed.
static std::string bytes_of(long n, unsigned seed)
{
    std::string data(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (long i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        data[i] = (char)(x >> 24);
    }
    return data;
}

// A file of size bytes holding the given pieces at their offsets, and holes
// everywhere else.
static void write_sparse(const std::string &path, long size,
                         const std::vector<std::pair<long, std::string>> &pieces)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    for (const auto &[at, data] : pieces)
        ASSERT_EQ(pwrite(fd, data.data(), data.size(), at), (ssize_t)data.size()) << path;
    ASSERT_EQ(ftruncate(fd, size), 0) << path;
    close(fd);
}

static std::string changed(std::string data, long at, long n)
{
    for (long i = at; i < at + n; i++)
        data[i] = (char)~data[i];
    return data;
}

static const std::string old_data = bytes_of(4 * MIB, 1);

static struct stat status_of(const std::string &path)
{
    struct stat sb{};
    stat(path.c_str(), &sb);
    return sb;
}

// Which way a row's file may change: by its blocks, by its blocks only
// into a clone (the old file is to be kept whole aside), or never.
enum { BLOCKS, CLONE_ONLY, WHOLE };

struct block_row {
    const char *name;
    // Makes the old target file and the source file; beside is a directory
    // on the target's file system outside the tree.
    void (*make)(const std::string &old, const std::string &src, const std::string &beside);
    int way;
    const char *blocks;  // the byte statistics where it changes by its blocks
    const char *whole;   // where it is copied whole
    long most_allocated = 0;  // the bytes the result may take up at most, when set
    bool backup = false;      // with --backup-dir=DIR beside the tree
};

static const block_row block_rows[] = {
    {"a change at the start",
     [](const std::string &old, const std::string &src, const std::string &) {
         write_file(old, old_data);
         write_file(src, changed(old_data, 0, 10));
     },
     BLOCKS,
     "Statistics: source read: 4096 Kbytes\nStatistics: target read: 4096 Kbytes\n"
     "Statistics: written: 4 Kbytes\n",
     "Statistics: source read: 4096 Kbytes\nStatistics: written: 4096 Kbytes\n"},
    {"a change in the middle, across two blocks",
     [](const std::string &old, const std::string &src, const std::string &) {
         write_file(old, old_data);
         write_file(src, changed(old_data, 2 * MIB - 50, 100));
     },
     BLOCKS,
     "Statistics: source read: 4096 Kbytes\nStatistics: target read: 4096 Kbytes\n"
     "Statistics: written: 8 Kbytes\n",
     "Statistics: source read: 4096 Kbytes\nStatistics: written: 4096 Kbytes\n"},
    {"a change at the end",
     [](const std::string &old, const std::string &src, const std::string &) {
         write_file(old, old_data);
         write_file(src, changed(old_data, 4 * MIB - 10, 10));
     },
     BLOCKS,
     "Statistics: source read: 4096 Kbytes\nStatistics: target read: 4096 Kbytes\n"
     "Statistics: written: 4 Kbytes\n",
     "Statistics: source read: 4096 Kbytes\nStatistics: written: 4096 Kbytes\n"},
    {"a grown file",
     [](const std::string &old, const std::string &src, const std::string &) {
         write_file(old, old_data);
         write_file(src, old_data + bytes_of(100000, 2));
     },
     BLOCKS,
     "Statistics: source read: 4193 Kbytes\nStatistics: target read: 4096 Kbytes\n"
     "Statistics: written: 97 Kbytes\n",
     "Statistics: source read: 4193 Kbytes\nStatistics: written: 4193 Kbytes\n"},
    {"a shrunk file",
     [](const std::string &old, const std::string &src, const std::string &) {
         write_file(old, old_data);
         write_file(src, old_data.substr(0, 3 * MIB + 1000));
     },
     BLOCKS,
     "Statistics: source read: 3072 Kbytes\nStatistics: target read: 3072 Kbytes\n",
     "Statistics: source read: 3072 Kbytes\nStatistics: written: 3072 Kbytes\n"},
    // Holes from 1 to 2 MiB and from 3 MiB to the end, a change in between.
    {"a file with holes",
     [](const std::string &old, const std::string &src, const std::string &) {
         write_file(old, old_data);
         std::string now = changed(old_data, 2 * MIB + MIB / 2, 10);
         write_sparse(src, 4 * MIB, {{0, now.substr(0, MIB)}, {2 * MIB, now.substr(2 * MIB, MIB)}});
     },
     BLOCKS,
     "Statistics: source read: 4096 Kbytes\nStatistics: target read: 2048 Kbytes\n"
     "Statistics: written: 4 Kbytes\n",
     "Statistics: source read: 4096 Kbytes\nStatistics: written: 4096 Kbytes\n", 2 * MIB + MIB / 4},
    {"a hole of the old file filled",
     [](const std::string &old, const std::string &src, const std::string &) {
         write_sparse(old, 4 * MIB, {{0, old_data.substr(0, MIB)}, {3 * MIB, old_data.substr(3 * MIB)}});
         write_file(src, old_data);
     },
     BLOCKS,
     "Statistics: source read: 4096 Kbytes\nStatistics: target read: 4096 Kbytes\n"
     "Statistics: written: 2048 Kbytes\n",
     "Statistics: source read: 4096 Kbytes\nStatistics: written: 4096 Kbytes\n"},
    // Its other name, outside the tree, must keep the old data.
    {"an old file with another name",
     [](const std::string &old, const std::string &src, const std::string &beside) {
         write_file(old, old_data);
         ASSERT_EQ(link(old.c_str(), (beside + "/other").c_str()), 0);
         write_file(src, changed(old_data, MIB, 10));
     },
     WHOLE, "",
     "Statistics: source read: 4096 Kbytes\nStatistics: written: 4096 Kbytes\n"},
    {"an old file under 1 MiB",
     [](const std::string &old, const std::string &src, const std::string &) {
         write_file(old, old_data.substr(0, MIB - 1));
         write_file(src, changed(old_data.substr(0, MIB - 1), 0, 10));
     },
     WHOLE, "", "Statistics: source read: 1023 Kbytes\nStatistics: written: 1023 Kbytes\n"},
    // The old version goes whole into the backup directory.
    {"an old file kept by --backup-dir",
     [](const std::string &old, const std::string &src, const std::string &) {
         write_file(old, old_data);
         write_file(src, changed(old_data, MIB, 10));
     },
     CLONE_ONLY,
     "Statistics: source read: 4096 Kbytes\nStatistics: target read: 4096 Kbytes\n"
     "Statistics: written: 4 Kbytes\n",
     "Statistics: source read: 4096 Kbytes\nStatistics: written: 4096 Kbytes\n", 0, true},
};

class block_update : public tree_test {
protected:
    // Where the rows' targets lie: the test's own directory, and the
    // images of the file systems that clone.
    struct target_fs {
        const char *name;
        const char *type;  // for mkfs; nullptr: the test's own directory
        long mib;          // the image's size: each file system's smallest, with room
    };
    static constexpr target_fs file_systems[] = {
        {"the test's directory", nullptr, 0}, {"XFS", "xfs", 320}, {"btrfs", "btrfs", 256}};

    // Mounts the file system at $R/NAME for the test, or says why not.
    std::string mount_target(const target_fs &fs, std::string *base)
    {
        *base = dst;
        if (fs.type == nullptr)
            return "";
        *base = root + "/" + fs.type;
        mounts.push_back(std::make_unique<image_mount>(root + "/" + fs.type + ".img", *base, fs.type, fs.mib));
        return mounts.back()->why_not;
    }

    // Runs one row into base/NAME from src/NAME, with --inplace or without,
    // and removes what it made: the images have room for one row at a time.
    void run_row(const block_row &r, const std::string &base, const std::string &name, bool in_place,
                 bool clones, bool inspect)
    {
        check_row(r, base, name, in_place, clones, inspect);
        shell("rm -rf '" + src + "/" + name + "' '" + base + "/" + name + "' '" + base + "/beside-" + name +
              "' '" + base + "/backup-" + name + "'");
    }
    void check_row(const block_row &r, const std::string &base, const std::string &name, bool in_place,
                 bool clones, bool inspect)
    {
        std::string from = src + "/" + name, to = base + "/" + name, beside = base + "/beside-" + name;
        std::string backup = base + "/backup-" + name;
        for (const std::string &dir : {from, to, beside})
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
        r.make(to + "/big", from + "/big", beside);
        set_time(to + "/big", BASE_TIME - 1000);
        for (const std::string &dir : {from, to})
            set_time(dir);
        std::string before = describe_tree(to), beside_before = describe_tree(beside);
        ino_t old_ino = status_of(to + "/big").st_ino;

        std::vector<std::string> args = {"-e", "none", from, to};
        if (in_place)
            args.insert(args.begin(), "--inplace");
        if (r.backup)
            args.insert(args.begin(), "--backup-dir=" + backup);
        if (inspect)
            args.insert(args.begin(), "-i");
        bool by_blocks = r.way == BLOCKS ? clones || in_place : r.way == CLONE_ONLY && clones;
        bool kept_inode = in_place && r.way == BLOCKS;
        std::string statistics = compared(2) + (kept_inode ? "" : statistic(r.backup ? "moved to backup" : "removed", 1)) +
                                 statistic("replaced", 1) + (inspect ? "" : by_blocks ? r.blocks : r.whole);
        // An old file changed in place leaves its directory as it was.
        std::string dir_times = kept_inode ? "" : "Setting times for -------> " + to + "\n";
        expect_run(run(args), 1,
                   banner(from, to, inspect) + "Replacing file ----------> " + to + "/big\n" + dir_times +
                       report(1, statistics));
        EXPECT_EQ(describe_tree(beside), beside_before);
        if (inspect) {
            EXPECT_EQ(describe_tree(to), before);
            return;
        }
        EXPECT_EQ(describe_tree(to), describe_tree(from));
        EXPECT_EQ(status_of(to + "/big").st_ino == old_ino, kept_inode);
        if (r.most_allocated > 0) {
            EXPECT_LE(status_of(to + "/big").st_blocks * 512, r.most_allocated);
        }
        if (r.backup) {
            EXPECT_EQ(read_file(backup + to + "/big"), old_data);
        }
    }

    std::vector<std::unique_ptr<image_mount>> mounts;

    void TearDown() override
    {
        mounts.clear();  // before the tree below them goes
        tree_test::TearDown();
    }
};

// Every row on every file system, copied, with --inplace, and in inspect
// mode, which shows the lines of the run.
TEST_F(block_update, big_files_change_by_their_blocks)
{
    int n = 0;
    for (const target_fs &fs : file_systems) {
        std::string base;
        if (std::string why = mount_target(fs, &base); !why.empty()) {
            skip_row(fs.name, why);
            continue;
        }
        bool clones = clones_in(base);
        for (bool in_place : {false, true})
            for (bool inspect : {false, true})
                for (const block_row &r : block_rows) {
                    SCOPED_TRACE(std::string(fs.name) + ": " + r.name + (in_place ? ", --inplace" : "") +
                                 (inspect ? ", -i" : ""));
                    run_row(r, base, "r" + std::to_string(n++), in_place, clones, inspect);
                }
    }
}

// The names in dir that are temporary names of new files.
static std::vector<std::string> temporary_names(const std::string &dir)
{
    std::vector<std::string> found;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = d ? readdir(d) : nullptr)
        if (is_temporary_name(e->d_name))
            found.push_back(e->d_name);
    if (d)
        closedir(d);
    return found;
}

// The description without the lines of the named entries.
static std::string without_names(const std::string &description, const std::vector<std::string> &names)
{
    std::string kept;
    size_t at = 0;
    while (at < description.size()) {
        size_t end = description.find('\n', at) + 1;
        std::string line = description.substr(at, end - at);
        bool drop = false;
        for (const std::string &n : names)
            drop = drop || line.rfind("f " + n + " ", 0) == 0;
        if (!drop)
            kept += line;
        at = end;
    }
    return kept;
}

// Fault point: the signal, at the first block the update of stop_at writes.
static std::string stop_at;
static int stop_with;
static bool named;

static void stop_at_first_write(const walk_node *)
{
    if (walker.target_path == stop_at)
        raise(stop_with);
}

// A run killed or stopped during an update on a file system that clones
// leaves the old file whole under its name, and at most a temporary name
// for the next run to remove; one stopped during an update in place leaves
// the file partly updated and says so. Either way a later run completes
// the mirror, writing only what is still to change.
TEST_F(block_update, killed_or_stopped_during_an_update)
{
    std::string base, why;
    for (const target_fs &fs : file_systems)
        if (fs.type != nullptr && (why = mount_target(fs, &base)).empty())
            break;
    if (!why.empty())
        GTEST_SKIP() << "no file system that clones: " << why;
    struct row {
        const char *name;
        int signal;
        bool in_place, named;
        const char *err;  // before the line of the stop
    } rows[] = {
        {"kill -9", SIGKILL, false, false, nullptr},
        {"kill -9 where new files have temporary names", SIGKILL, false, true, nullptr},
        {"SIGTERM", SIGTERM, false, false, ": copy abandoned and removed\n"},
        {"SIGTERM with --inplace", SIGTERM, true, false, ": in-place update stopped, the file partly updated\n"},
    };
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string name = "s" + std::to_string(n++), from = src + "/" + name, to = base + "/" + name;
        ASSERT_EQ(mkdir(from.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(to.c_str(), 0755), 0);
        write_file(to + "/big", old_data);
        write_file(from + "/big", changed(changed(old_data, 0, 10), 4 * MIB - 10, 10));
        set_time(to + "/big", BASE_TIME - 1000);
        set_time(from + "/big");
        set_time(from);
        set_time(to);
        std::string before = describe_tree(to);
        std::vector<std::string> args = {"-e", "none", from, to};
        if (r.in_place)
            args.insert(args.begin(), "--inplace");
        stop_at = to + "/big";
        stop_with = r.signal;
        named = r.named;
        run_result got = run_in_process(root, args, [] {
            copy_fault_point = stop_at_first_write;
            if (named)
                force_named_new_files();
        });
        // A killed run's log is lost with its buffers.
        if (r.signal == SIGKILL) {
            EXPECT_EQ(got.status, 128 + SIGKILL);
        } else {
            expect_run(got, 128 + r.signal, banner(from, to) + "Replacing file ----------> " + to + "/big\n",
                       to + "/big" + r.err + "Run interrupted by SIGTERM; a later run completes the mirror\n");
        }
        std::vector<std::string> left = temporary_names(to);
        ASSERT_EQ(left.size(), r.named ? 1u : 0u);
        if (r.in_place) {
            EXPECT_EQ(read_file(to + "/big"), changed(old_data, 0, 10));
        } else {
            EXPECT_EQ(without_names(describe_tree(to), left), before);
        }

        // What the stop left is removed; the first block, written in place,
        // is not written again.
        std::string removal = left.empty() ? "" : "Removing file -----------> " + to + "/" + left[0] + "\n";
        long removals = (long)left.size() + !r.in_place;
        expect_run(run(args), 1,
                   banner(from, to) + removal + "Replacing file ----------> " + to + "/big\n" +
                       (r.in_place ? "" : "Setting times for -------> " + to + "\n") +
                       report(1, compared(2 + (long)left.size()) + (removals ? statistic("removed", removals) : "") +
                                     statistic("replaced", 1) +
                                     "Statistics: source read: 4096 Kbytes\nStatistics: target read: 4096 Kbytes\n"
                                     "Statistics: written: " + (r.in_place ? "4" : "8") + " Kbytes\n"));
        EXPECT_EQ(describe_tree(to), describe_tree(from));
    }
}
