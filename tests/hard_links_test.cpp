// hard_links_test.cpp - -H: names of one source inode become names of one
// target inode, made as links to the first mirrored name; target names
// that share an inode where their sources do not are split; a name an
// exception protects keeps an inode of its own.
#include "harness.h"

#include "hard_links.h"

#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>

using hard_links = tree_test;

TEST_F(hard_links, names_of_one_inode)
{
    const std::string link = "Setting hard link -------> ";
    const std::string linked_tree = "f a x\nh b a\nh c a\nf d y";
    // exception: a line of the exception file, nullptr for none; entries:
    // compared in the first run; statistics: of the first run, after the
    // compared count; after: the target afterwards, with which names share
    // an inode.
    auto row = [this](const char *name, std::string source, std::string target,
                      const char *exception, std::vector<std::string> options, std::string out,
                      int rc, long entries, std::string statistics, std::string after) {
        std::string listed, skipped;
        if (exception) {
            options.insert(options.end(), {"-e", "$R/exceptions"});
            std::string line = exception;
            line.pop_back();
            std::string path = line.substr(0, line.find(' '));
            bool excluded = line.find(' ') == std::string::npos;
            listed = "\nExceptions:\n " + path + (excluded ? "   " : "   owner") +
                     "\nExceptions end\n";
            if (excluded)
                skipped = "Skipping check for ------> " + path + "\n";
        } else {
            options.insert(options.end(), {"-e", "none"});
        }
        options.insert(options.end(), {"$S", "$T"});
        bool inspect = std::find(options.begin(), options.end(), "-i") != options.end();
        e2e_row r{name, source, target, options, rc,
                  listed + banner("$S", "$T", inspect) + out +
                      report(rc, compared(entries) + statistics),
                  "", after};
        r.extras = DESCRIBE_LINKS;
        if (exception)
            r.prepare = [this, exception] { write_file(root + "/exceptions", expand(exception)); };
        // A second run finds nothing to do.
        if (!inspect)
            r.check = [this, options, listed, skipped] {
                std::string source = describe_tree(src);
                long entries = 1 + (long)std::count(source.begin(), source.end(), '\n');
                expect_run(run(options), 0,
                           listed + banner() + skipped + report(0, compared(entries)));
            };
        return r;
    };
    run_rows({
        row("a first mirror", linked_tree, "", nullptr, {"-H"},
         "Creating file -----------> $T/a\n" + link + "$T/b to $T/a\n" + link +
             "$T/c to $T/a\nCreating file -----------> $T/d\nSetting times for -------> $T\n",
         1, 5, statistic("created", 4) + small_copy_bytes(), E2E_MIRRORED),
        row("without -H each name is a copy", linked_tree, "", nullptr, {},
         "Creating file -----------> $T/a\nCreating file -----------> $T/b\n"
         "Creating file -----------> $T/c\nCreating file -----------> $T/d\n"
         "Setting times for -------> $T\n",
         1, 5, statistic("created", 4) + small_copy_bytes(), "f a x\nf b x\nf c x\nf d y"),
        row("a target holding copies", linked_tree, "f a x\nf b x\nf c x\nf d y", nullptr, {"-H"},
         link + "$T/b to $T/a\n" + link + "$T/c to $T/a\nSetting times for -------> $T\n", 1, 5,
         statistic("removed", 2) + statistic("replaced", 2), E2E_MIRRORED),
        row("inspect mode shows the links and makes none", linked_tree,
         "f a x\nf b x\nf c x\nf d y", nullptr, {"-H", "-i"},
         link + "$T/b to $T/a\n" + link + "$T/c to $T/a\nSetting times for -------> $T\n", 1, 5,
         statistic("removed", 2) + statistic("replaced", 2), E2E_UNCHANGED),
        row("a target with an extra link to the right inode", linked_tree,
         "f a x\nh b a\nh c a\nh extra a\nf d y", nullptr, {"-H"},
         "Removing file -----------> $T/extra\nSetting times for -------> $T\n", 1, 6,
         statistic("removed", 1), E2E_MIRRORED),
        // The first name's data changed: it gets a new inode, which the
        // others then join.
        row("a first name copied anew", "f a newer\nh b a", "f a old\nh b a", nullptr, {"-H"},
         "Replacing file ----------> $T/a\n" + link +
             "$T/b to $T/a\nSetting times for -------> $T\n",
         1, 3,
         statistic("removed", 2) + statistic("replaced", 2) + small_copy_bytes(), E2E_MIRRORED),
        row("a target sharing an inode its sources do not", "f a x\nf b x", "f a x\nh b a", nullptr,
         {"-H"}, "Replacing file ----------> $T/b\nSetting times for -------> $T\n", 1, 3,
         statistic("removed", 1) + statistic("replaced", 1) + small_copy_bytes(), E2E_MIRRORED),
        // The first name's target is kept by another source's name: the
        // first gets a copy, and the later names join that copy.
        row("a first name whose target another source kept", "f a x\nf b x\nh c b",
         "f a x\nh b a\nf c x", nullptr, {"-H"},
         "Replacing file ----------> $T/b\n" + link +
             "$T/c to $T/b\nSetting times for -------> $T\n",
         1, 4, statistic("removed", 2) + statistic("replaced", 2) + small_copy_bytes(),
         E2E_MIRRORED),
        row("without -H such names stay linked", "f a x\nf b x", "f a x\nh b a", nullptr, {}, "", 0,
         3, "", "f a x\nh b a"),
        // Excluded, the first name is not mirrored: the next is the first.
        row("the first name protected", linked_tree, "", "$T/a\n", {"-H"},
         "Skipping check for ------> $T/a\nCreating file -----------> $T/b\n" + link +
             "$T/c to $T/b\nCreating file -----------> $T/d\nSetting times for -------> $T\n",
         1, 5, statistic("created", 3) + small_copy_bytes(), "f b x\nh c b\nf d y"),
        row("a later name protected", linked_tree, "", "$T/b owner\n", {"-H"},
         "Creating file -----------> $T/a\nCreating file -----------> $T/b\n" + link +
             "$T/c to $T/a\nCreating file -----------> $T/d\nSetting times for -------> $T\n",
         1, 5, statistic("created", 4) + small_copy_bytes(), "f a x\nf b x\nh c a\nf d y"),
        // Names in several directories, walked by several threads with -j 8.
        row("names across directories",
         "d d1\nf d1/a x\nd d2\nh d2/a d1/a\nf d2/b y\nd d3\nh d3/a d1/a\nh d3/b d2/b\nd d4\n"
         "h d4/b d2/b",
         "", nullptr, {"-H"},
         "Creating directory ------> $T/d1\nCreating directory ------> $T/d2\n"
         "Creating directory ------> $T/d3\nCreating directory ------> $T/d4\n"
         "Setting times for -------> $T\n",
         1, 11, statistic("created", 10) + small_copy_bytes(), E2E_MIRRORED),
    });
}

// What the link fault point does in the child that runs the program: the
// entry swap_path goes to swap_parked and a link to swap_link, or a hard link
// to swap_hard, takes its place.
static std::string swap_path, swap_parked, swap_link, swap_hard;

static void swap_before_link(const walk_node *)
{
    if (swap_path.empty())
        return;
    if (rename(swap_path.c_str(), swap_parked.c_str()) != 0 ||
        (swap_hard.empty() ? symlink(swap_link.c_str(), swap_path.c_str())
                           : link(swap_hard.c_str(), swap_path.c_str())) != 0)
        _exit(99);
    swap_path.clear();
}

static void set_link_fault_point()
{
    link_fault_point = swap_before_link;
}

// The first name's directory, or the first name itself, swapped as the link
// to it is about to be made: nothing outside the trees becomes a name in
// the target, and the link's failure is reported.
TEST_F(hard_links, first_name_swapped_before_its_link)
{
    struct row {
        const char *name;
        const char *entry, *parked;  // what is swapped, and where it goes
        const char *link, *hard;     // a link's text, or the file a hard link names
        const char *moved;           // the directory whose time the swap or link moved
        std::string err;
    } rows[] = {
        {"its directory for a link", "$T/a", "$R/parked", "$R/outside", "", "$T",
         "link failed\n$T/a/f: Not a directory\n"},
        // The link is made, found to be the other file's, and removed.
        {"the first name for another file", "$T/a/f", "$R/parked", "", "$R/outside/f", "$T/b",
         "link failed\n$T/a/f: File changed during the walk\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh_trees("d a\nf a/f x\nd b\nh b/g a/f", "d a\nd b");
        std::string outside = root + "/outside";
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
        make_tree(outside, "f f canary");
        std::string before = describe_tree(outside);
        swap_path = expand(r.entry);
        swap_parked = expand(r.parked);
        swap_link = expand(r.link);
        swap_hard = expand(r.hard);
        run_result got = run_in_process(root, {"-H", "-e", "none", src, dst}, set_link_fault_point);
        expect_run(got, 2,
                   banner() +
                       "Creating file -----------> $T/a/f\n"
                       "Setting times for -------> $T/a\n"
                       "Setting hard link -------> $T/b/g to $T/a/f\n"
                       "Setting times for -------> " + std::string(r.moved) + "\n" +
                       report(-10, compared(5) + statistic("created", 1) + small_copy_bytes()),
                   r.err);
        // The canary has no name in the target but the one planted.
        EXPECT_EQ(describe_tree(outside), before);
        struct stat sb;
        ASSERT_EQ(stat((outside + "/f").c_str(), &sb), 0);
        EXPECT_EQ(sb.st_nlink, r.hard[0] ? 2u : 1u);
        EXPECT_NE(lstat((dst + "/b/g").c_str(), &sb), 0);
    }
}
