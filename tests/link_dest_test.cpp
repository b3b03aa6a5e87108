// link_dest_test.cpp - --link-dest: a new snapshot whose unchanged files and
// symbolic links are links to the previous one, which stays as it was;
// inspect mode, the checks before the pair, and one thread against eight.
#include "harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

// The statistics line of files linked to the link directory, when not 0.
static std::string linked_line(long n)
{
    return n == 0 ? "" : "Statistics: files linked to the link directory: " + std::to_string(n) + "\n";
}

class link_dest : public tree_test {
protected:
    std::string previous() const { return root + "/snap1"; }
    void SetUp() override
    {
        tree_test::SetUp();
        mkdir(previous().c_str(), 0755);
    }

    // Snapshots of the source into the empty target, linked to the previous
    // one: in inspect mode, then for real (whose statistics end with
    // run_bytes). Each shows log and changes nothing in the previous
    // snapshot, the first nothing in the target; the second mirrors, and
    // leaves nothing to do (no attribute is set through a link).
    void expect_snapshot(const std::string &log, long entries, long created, long linked,
                         const std::string &run_bytes)
    {
        std::string previous_tree = describe_tree(previous());
        for (bool inspect : {true, false}) {
            SCOPED_TRACE(inspect ? "inspect mode" : "run");
            std::vector<std::string> args{"--link-dest=$R/snap1", "-e", "none", "$S", "$T"};
            if (inspect)
                args.insert(args.begin(), "-i");
            expect_run(run(args), 1,
                       banner("$S", "$T", inspect) + log +
                           report(1, compared(entries) + statistic("created", created) +
                                         linked_line(linked) + (inspect ? "" : run_bytes)));
            // Every entry and attribute of the previous snapshot as it was.
            EXPECT_EQ(describe_tree(previous()), previous_tree);
            if (inspect) {
                EXPECT_EQ(describe_tree(dst), "");
            }
        }
        expect_mirrored();
        expect_run(run({"--link-dest=$R/snap1", "-e", "none", "$S", "$T"}), 0,
                   banner() + report(0, compared(entries)));
    }
};

static ino_t inode(const std::string &path)
{
    struct stat sb;
    // lstat, so a link gives its own number. A missing path gives 0, which differs from the number
    // of an existing file, as for d/new in the previous snapshot.
    return lstat(path.c_str(), &sb) == 0 ? sb.st_ino : 0;
}

// The previous snapshot, and the source since: one file's data changed,
// one's mode, one's owner (as root), one new; the rest as they were.
static const char *const before =
    "f changed old t=1000\n"
    "f mode 3 m=0644\n"
    "f owner 4\n"
    "f same 1\n"
    "d d m=0750\n"
    "f d/same 5 m=0600 t=1200\n";

// The owner line differs only for root, as giving a file away needs that right. Without t= an
// entry has BASE_TIME on both sides, so the file named mode differs from before in its mode bits
// alone.
static std::string since(bool owner)
{
    return std::string("f changed new t=2000\nf mode 3 m=0600\n") + (owner ? "f owner 4 o=1:1\n" : "f owner 4\n") +
           "f same 1\nd d m=0750\nf d/same 5 m=0600 t=1200\nf d/new 6\n";
}

TEST_F(link_dest, a_second_snapshot_shares_what_did_not_change)
{
    bool owner = running_as_root();
    make_tree(previous(), before);
    make_tree(src, since(owner));
    expect_snapshot(std::string("Creating file -----------> $T/changed\n"
                                "Creating directory ------> $T/d\n"
                                "Creating file -----------> $T/mode\n") +
                        (owner ? "Creating file -----------> $T/owner\n"
                               : "Linking file ------------> $T/owner\n") +
                        "Linking file ------------> $T/same\n"
                        "Setting times for -------> $T\n",
                    8, 7, owner ? 2 : 3, small_copy_bytes());
    EXPECT_EQ(inode(dst + "/same"), inode(previous() + "/same"));
    EXPECT_EQ(inode(dst + "/d/same"), inode(previous() + "/d/same"));
    EXPECT_EQ(inode(dst + "/owner") == inode(previous() + "/owner"), !owner);
    for (const char *copy : {"/changed", "/mode", "/d/new"})
        EXPECT_NE(inode(dst + copy), inode(previous() + copy)) << copy;
}

// Symbolic links as files: an unchanged one (dangling too: it is never
// followed) is linked itself; one whose text, times or owner (as root)
// changed, or whose counterpart is a file, is made anew; pipes always are.
static const char *const links_before =
    "f file 1\n"
    "l same file t=1000\n"
    "l dangling nowhere t=1000\n"
    "l text old t=1000\n"
    "l time x t=1000\n"
    "l owner x t=1000\n"
    "f kind x t=1000\n"
    "p pipe\n"
    "d d\n"
    "l d/up ../file t=1000\n";

static std::string links_since(bool owner)
{
    return std::string("f file 1\nl same file t=1000\nl dangling nowhere t=1000\nl text new t=1000\n"
                       "l time x t=2000\n") +
           (owner ? "l owner x t=1000 o=1:1\n" : "l owner x t=1000\n") +
           "l kind x t=1000\np pipe\nd d\nl d/up ../file t=1000\n";
}

TEST_F(link_dest, unchanged_symbolic_links_are_linked_pipes_made_anew)
{
    bool owner = running_as_root();
    make_tree(previous(), links_before);
    make_tree(src, links_since(owner));
    expect_snapshot(std::string("Creating directory ------> $T/d\n"
                                "Linking link ------------> $T/dangling\n"
                                "Linking file ------------> $T/file\n"
                                "Setting link ------------> $T/kind as x\n") +
                        (owner ? "Setting link ------------> $T/owner as x\n"
                               : "Linking link ------------> $T/owner\n") +
                        "Creating named pipe -----> $T/pipe\n"
                        "Linking link ------------> $T/same\n"
                        "Setting link ------------> $T/text as new\n"
                        "Setting link ------------> $T/time as x\n"
                        "Setting times for -------> $T\n",
                    11, 10, owner ? 4 : 5, "");
    for (const char *shared : {"/same", "/dangling", "/d/up", "/file"})
        EXPECT_EQ(inode(dst + shared), inode(previous() + shared)) << shared;
    for (const char *anew : {"/text", "/time", "/kind", "/pipe"})
        EXPECT_NE(inode(dst + anew), inode(previous() + anew)) << anew;
    EXPECT_EQ(inode(dst + "/owner") == inode(previous() + "/owner"), !owner);
}

// A link refused (uid 65534 may not link root's link with
// fs.protected_hardlinks) is reported, and a new link takes its place.
TEST_F(link_dest, a_refused_link_is_made_anew_with_an_error)
{
    if (std::string why = nobody_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    if (read_file("/proc/sys/fs/protected_hardlinks") != "1\n")
        GTEST_SKIP() << "fs.protected_hardlinks is off: uid 65534 may link root's links";
    make_tree(previous(), "l l x\n");
    make_tree(src, "l l x\n");
    give_tree(root, NOBODY);
    give_tree(previous(), 0);
    run_options nobody;
    nobody.uid = nobody.gid = NOBODY;
    expect_run(run({"-o", "--link-dest=$R/snap1", "-e", "none", "$S", "$T"}, nobody), 2,
               banner() +
                   "Setting link ------------> $T/l as x\n"
                   "Setting times for -------> $T\n" +
                   report(-10, compared(2) + statistic("created", 1)),
               "link failed\n$T/l: Operation not permitted\n");
    EXPECT_NE(inode(dst + "/l"), inode(previous() + "/l"));
    expect_mirrored(true, false);
}

// The run's own comparison decides: with -s, equal size and time are not
// enough; with -o, the owner is not compared.
TEST_F(link_dest, the_comparison_is_the_runs_own)
{
    make_tree(previous(), "f a xxxx\nf b 1\n");
    make_tree(src, "f a yyyy\nf b 1\n");
    expect_run(run({"-s", "--link-dest=$R/snap1", "-e", "none", "$S", "$T"}), 1,
               banner() +
                   "Creating file -----------> $T/a\n"
                   "Linking file ------------> $T/b\n"
                   "Setting times for -------> $T\n" +
                   report(1, compared(3) + statistic("created", 2) + linked_line(1) +
                                 "Statistics: source read: 0 Kbytes\n"
                                 "Statistics: target read: 0 Kbytes\n"
                                 "Statistics: written: 0 Kbytes\n"));
    EXPECT_NE(inode(dst + "/a"), inode(previous() + "/a"));
    EXPECT_EQ(inode(dst + "/b"), inode(previous() + "/b"));
    EXPECT_EQ(read_file(dst + "/a"), "yyyy");
}

TEST_F(link_dest, refused_inside_a_tree_or_elsewhere)
{
    std::vector<e2e_row> rows;
    auto row = [&](const char *name, const std::string &dir, const std::string &err) {
        e2e_row r{name, "f a 1\n", "d old\nf old/a 1\n", {"--link-dest=" + dir, "-e", "none", "$S", "$T"},
                  2, "", err};
        r.target_after = E2E_UNCHANGED;
        rows.push_back(r);
    };
    row("inside the target", "$T/old", "Refusing the link directory $T/old: it lies inside the target $T\n");
    row("inside the source", "$S", "Refusing the link directory $S: it lies inside the source $S\n");
    row("missing", "$R/none", "Link directory $R/none: No such file or directory\n");
    if (shm_elsewhere())
        row("on another file system", "/dev/shm",
            "Refusing the link directory /dev/shm: it is on another file system than the target $T\n");
    else
        skip_row("on another file system", "no /dev/shm on another file system than the test's root");
    run_rows(rows);
}

// Eight threads link the files and links one does, in the same log and
// counts.
TEST_F(link_dest, eight_threads_as_one)
{
    std::string previous_tree, source;
    for (int d = 0; d < 10; d++) {
        std::string dir = "d" + std::to_string(d);
        previous_tree += "d " + dir + "\n";
        source += "d " + dir + "\n";
        for (int f = 0; f < 30; f++) {
            std::string name = "f " + dir + "/f" + std::to_string(f);
            previous_tree += name + " old\n";
            source += name + (f % 3 == 0 ? " new t=2000\n" : " old\n");
        }
        for (int l = 0; l < 10; l++) {
            std::string name = "l " + dir + "/l" + std::to_string(l);
            previous_tree += name + " old\n";
            source += name + (l % 3 == 0 ? " new\n" : " old\n");
        }
        source += "f " + dir + ".top x\n";
        previous_tree += "f " + dir + ".top x\n";
    }
    make_tree(previous(), previous_tree);
    make_tree(src, source);
    std::string out[2], trees[2];
    const char *jobs[2] = {"1", "8"};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(jobs[i]);
        shell("rm -rf '" + dst + "' && mkdir '" + dst + "'");
        set_time(dst);
        run_result r = run({"-j", jobs[i], "--link-dest=$R/snap1", "-e", "none", "$S", "$T"});
        EXPECT_EQ(r.status, 1) << r.err;
        out[i] = without_elapsed(r.out) + r.err;
        trees[i] = describe_tree(dst);
        long shared = 0, shared_links = 0;
        for (int d = 0; d < 10; d++) {
            for (int f = 0; f < 30; f++) {
                std::string name = "/d" + std::to_string(d) + "/f" + std::to_string(f);
                shared += inode(dst + name) == inode(previous() + name);
            }
            for (int l = 0; l < 10; l++) {
                std::string name = "/d" + std::to_string(d) + "/l" + std::to_string(l);
                shared_links += inode(dst + name) == inode(previous() + name);
            }
        }
        EXPECT_EQ(shared, 200);
        EXPECT_EQ(shared_links, 60);
    }
    EXPECT_EQ(out[1], out[0]);
    EXPECT_EQ(trees[1], trees[0]);
    expect_mirrored();
}
