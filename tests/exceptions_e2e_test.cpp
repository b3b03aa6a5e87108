// exceptions_e2e_test.cpp - the exception file through the real binary: its
// fatal errors and listing, and what each kind of entry does to a real walk,
// including the names where whole-path byte order and the walk order differ.
#include "harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

// Fixture for runs that read an exception file. The file lies in root, beside the target tree and
// not in it, so the walk never meets it as an entry to remove. A test builds its trees, writes the
// entries, runs the binary, then compares the exact output and the tree that is left.
class exception_walk : public tree_test {
protected:
    // The text goes through expand first, so entries written with $R, $S or $T reach the file as
    // real paths. Call this before run_with_exceptions, which names the file but does not create
    // it; with no file the run ends with status 16.
    void write_exceptions(const std::string &text)
    {
        write_file(root + "/exceptions", expand(text));
    }
    // Takes the rest of the command line, by default a single pair. Options such as -i or -q go at
    // the front of args, ahead of the operands, because -e and its file are put before everything
    // else.
    run_result run_with_exceptions(std::vector<std::string> args = {"$S", "$T"})
    {
        args.insert(args.begin(), {"-e", "$R/exceptions"});
        return run(args);
    }
    // The target holds exactly the entries of description (times not compared).
    void expect_target(const std::string &description, bool with_owner = false)
    {
        // The expected tree is really built, in root/want, and both trees are then described by
        // the same function, so defaults that make_tree applies count equally on both sides. The
        // directory is not emptied first: call this once per test, and after the run.
        std::string want = root + "/want";
        mkdir(want.c_str(), 0755);
        make_tree(want, description);
        // Owners are compared only on request, and the flag goes to both descriptions, since a
        // difference in format alone would fail the test.
        EXPECT_EQ(describe_tree(dst, false, with_owner), describe_tree(want, false, with_owner));
    }
};

// Besides the message, each row expects status 16, nothing on stdout and a target that is still
// empty, although the source holds a file: the run must stop before the listing and before the
// first pair writes anything.
TEST_F(exception_walk, fatal_errors_end_the_run_before_any_pair)
{
    // 3 + 4094 gives 4097 characters as written here. In the file the path is longer still,
    // because expand puts the target's full path in place of the two characters $T.
    std::string many, too_long = "$T/" + std::string(4094, 'x');
    std::string megabyte = "$T/" + std::string(1 << 20, 'm');
    // Counts from 0 to 1000, which makes 1001 entries. The names all differ, so the duplicate
    // check cannot be what ends the run.
    for (int i = 0; i < 1001; i++)
        many += "$T/" + std::to_string(i) + "\n";
    const std::vector<std::string> args{"-e", "$R/exceptions", "$S", "$T"};
    // A row with the exception file's text ("": none) and the error it ends with.
    auto fatal = [&](const char *name, const std::string &file, const std::string &err) {
        // The inner lambda runs later, from run_rows, when the call to fatal has returned. It
        // therefore copies file; a reference to the parameter would dangle.
        return e2e_row{name, "f a x", "", args, 16, "", err, "", {}, true, true, 0, false, false,
                       [this, file] {
                           // Makes $R/via a second way to the target, so that $R/via/a and $T/a
                           // are one entry for the row with a duplicate through a link. The other
                           // rows get the link too and do not use it.
                           ASSERT_EQ(symlink("dst", (root + "/via").c_str()), 0);
                           // An empty text creates no file at all, which is what the missing file
                           // row needs. A row for an existing but empty file cannot be written
                           // with this helper.
                           if (!file.empty())
                               write_exceptions(file);
                       }};
    };
    run_rows({
        fatal("missing file", "",
              "Cannot open exceptions file $R/exceptions\n$R/exceptions: No such file or directory\n"),
        fatal("1001 entries", many, "Too many exceptions in exception file\n"),
        fatal("4097 bytes", "$T/a\n" + too_long + " dir\n", "Exception name too long:" + too_long + "\n"),
        fatal("a megabyte path", megabyte + "\n", "Exception name too long:" + megabyte + "\n"),
        fatal("option in capitals", "$T/a Dir\n", "Wrong option in exception file on line 1: Dir\n"),
        fatal("hash after a path", "$T/b\n$T/a # x\n", "Wrong option in exception file on line 2: #\n"),
        fatal("carriage return after an option", "$T/a dir\r\n",
              "Wrong option in exception file on line 1: dir\\#015\n"),
        fatal("carriage return after a path", "$T/b\n$T/a\r\n",
              "Exception path on line 2 can never match (it ends with a carriage return): "
              "$T/a\\#015\n"),
        fatal("relative path", "a/b\n", "Exception path on line 1 can never match (it is not absolute): a/b\n"),
        fatal("trailing slash", "$T/a/ dir\n",
              "Exception path on line 1 can never match (it ends with \"/\"): $T/a/\n"),
        fatal("doubled slash", "$T//a\n", "Exception path on line 1 can never match (it has an empty name): $T//a\n"),
        fatal("dot-dot name", "$T/../x access\n",
              "Exception path on line 1 can never match (it has a \".\" or \"..\" name): $T/../x\n"),
        fatal("duplicate", "$T/b\n$T/a owner\n$T/b\n$T/a\n",
              "Duplicated name in exception file on lines 2 and 4: $T/a\n"),
        fatal("duplicate through a link", "$R/via/a\n$T/a access\n",
              "Duplicated name in exception file on lines 1 and 2: $T/a\n"),
        fatal("quote not closed", "\"$T/a b\n", "Exception path on line 1 lacks its closing quote: $T/a b\n"),
        fatal("text after a quote", "\"$T/a\"dir\n",
              "Exception path on line 1 has text after its closing quote: $T/a\n"),
        fatal("an escaped NUL", "$T/a\\#000\n",
              "Exception path on line 1 can never match (it holds a NUL byte): $T/a\n"),
        fatal("binary garbage", std::string("\x01\x02 \xff\xfe\x00 x\n", 9),
              "Exception path on line 1 can never match (it is not absolute): \\#001\\#002\n"),
        fatal("high bytes kept, control bytes escaped", std::string("$T/\xff \x1b[2J\n"),
              "Wrong option in exception file on line 1: \\#033[2J\n"),
        {"a directory", "f a x", "", {"-e", "$R", "$S", "$T"}, 16, "",
         "Cannot open exceptions file $R\n$R: Is a directory\n", ""},
        // Written after the trees are given to uid 65534, so root's alone.
        {"an unreadable file", "f a x", "", args, 16, "",
         "Cannot open exceptions file $R/exceptions\n$R/exceptions: Permission denied\n", "", {},
         true, true, 0, true, false, [this] {
             write_exceptions("$T/a\n");
             // Mode 0600 leaves the file readable by its owner only, so the run, under another
             // uid, gets Permission denied on opening it.
             ASSERT_EQ(chmod((root + "/exceptions").c_str(), 0600), 0);
         }},
    });
}

TEST_F(exception_walk, out_of_memory_while_reading)
{
#ifdef TOLVERN_SANITIZED
    // Sanitizers reserve far more address space than the limit set below, so the binary would fail
    // at startup and not while reading.
    GTEST_SKIP() << "the sanitizers cannot run under an address space limit";
#endif
    // A single line of 64 MiB that starts with a hash. As a comment it contains no entry that
    // could be rejected, which leaves memory as the only thing that can fail.
    write_file(root + "/exceptions", "#" + std::string(64 << 20, 'c') + "\n");
    run_options limited;
    // 48 MiB for the whole process is less than the 64 MiB line alone, so holding the line in
    // memory must fail however the buffer grows.
    limited.address_space = 48 << 20;
    expect_run(run({"-e", "$R/exceptions", "$S", "$T"}, limited), 16, "", "Out of memory\n");
}

// The listing follows the walk order ("/" first), and a file named none is
// read when written as ./none.
TEST_F(exception_walk, listing_in_walk_order)
{
    // In plain byte order "-" (0x2d) and "." (0x2e) come before "/" (0x2f), which would put lib-x
    // and lib.old ahead of lib/keep. The entries are written out of order to show that the listing
    // sorts them. The last piece is built with a length because a plain literal would end at its
    // NUL; the listing then shows that the rest of that line, dir included, is ignored.
    write_file(root + "/none", expand("$T/lib.old\n$T/lib/keep owner\n# note\n\n$T/lib dir\n"
                                      "$T/lib-x access\n" +
                                      std::string("$T/nul\0ignored dir\n", 20)));
    // After the path come three columns separated by blanks: access, dir, owner. An unset option
    // leaves its column empty, so a full exclusion ends in three blanks and "dir" has two before
    // it and one after. Both trees are empty, so the one entry compared is the root.
    expect_run(run({"-e", "./none", "$S", "$T"}), 0,
               "\nExceptions:\n"
               " $T/lib  dir \n"
               " $T/lib/keep   owner\n"
               " $T/lib-x access  \n"
               " $T/lib.old   \n"
               " $T/nul   \n"
               "Exceptions end\n" +
                   banner() + "Elapsed time 0:00:00, rc 0\nStatistics: files/directories compared: 1\n");
    // The bare word none means no exception file, even though a file of that name exists in the
    // directory the run starts in. Hence no listing is printed.
    expect_run(run({"-e", "none", "$S", "$T"}), 0,
               banner() + "Elapsed time 0:00:00, rc 0\nStatistics: files/directories compared: 1\n");
}

TEST_F(exception_walk, excluded_paths_are_left_alone)
{
    // The cases are a directory facing a source file (a), a file with other content (f), names the
    // source lacks (gone, k/y) and one file without an entry (k/x), which must still be replaced.
    // That file has 3 bytes against 5, so the difference does not rest on times.
    make_tree(src, "d a\nf a/new n\nf f src\nd k\nf k/x new\n");
    make_tree(dst, "d a\nf a/old o\nf f dst\nf gone g\nd k\nf k/x older\nf k/y y\n");
    write_exceptions("$T/a\n$T/f\n$T/gone\n$T/k/y\n");
    // Seven are compared: the root, a, f, gone, k, k/x and k/y. An excluded path counts, but an
    // excluded directory is not entered, so a/old is missing from the count. A replaced file is
    // counted as removed and as replaced. Only k has its times set again, as nothing directly in
    // the root changed.
    expect_run(run_with_exceptions(), 1,
               "\nExceptions:\n $T/a   \n $T/f   \n $T/gone   \n $T/k/y   \nExceptions end\n" +
                   banner() +
                   "Skipping check for ------> $T/a\n"
                   "Skipping check for ------> $T/f\n"
                   "Skipping check for ------> $T/gone\n"
                   "Replacing file ----------> $T/k/x\n"
                   "Skipping check for ------> $T/k/y\n"
                   "Setting times for -------> $T/k\n"
                   "Elapsed time 0:00:00, rc 1\n"
                   "Statistics: files/directories compared: 7\n"
                   "Statistics: files/directories removed: 1\n"
                   "Statistics: files/directories replaced: 1\n"
                   "Statistics: source read: 0 Kbytes\n"
                   "Statistics: written: 0 Kbytes\n");
    expect_target("d a\nf a/old o\nf f dst\nf gone g\nd k\nf k/x new\nf k/y y\n");
}

TEST_F(exception_walk, excluded_root)
{
    make_tree(src, "f a x");
    // An entry for the target root excludes the whole pair: the root itself is the one entry
    // compared, the source's file a is not created, and the status stays 0.
    write_exceptions("$T\n");
    expect_run(run_with_exceptions(), 0,
               "\nExceptions:\n $T   \nExceptions end\n" + banner() +
                   "Skipping check for ------> $T\n"
                   "Elapsed time 0:00:00, rc 0\nStatistics: files/directories compared: 1\n");
    expect_target("");
}

// dir keeps the names on one side only, handles the others, and keeps the
// directory when it would be replaced or removed.
TEST_F(exception_walk, dir_keeps_one_sided_names_and_the_directory)
{
    // Three situations for the option: d is a directory on both sides, k is a file in the source
    // but a directory in the target, and r is missing from the source.
    make_tree(src, "d d\nf d/both new\nf d/new n\nf k file\n");
    make_tree(dst, "d d\nf d/both older\nf d/old o\nd k\nf k/in i\nd r\nf r/in i\n");
    write_exceptions("$T/d dir\n$T/k dir\n$T/r dir\n");
    // Five are compared: the root, d, d/both, k and r. Unlike excluded paths, the one-sided names
    // d/new and d/old are logged but not counted. The directories k and r are kept whole without
    // being entered, so k/in and r/in appear neither in the log nor in the count.
    expect_run(run_with_exceptions(), 1,
               "\nExceptions:\n $T/d  dir \n $T/k  dir \n $T/r  dir \nExceptions end\n" +
                   banner() +
                   "Replacing file ----------> $T/d/both\n"
                   "Skipping check for ------> $T/d/new\n"
                   "Skipping check for ------> $T/d/old\n"
                   "Setting times for -------> $T/d\n"
                   "Skipping changes for ----> $T/k\n"
                   "Skipping changes for ----> $T/r\n"
                   "Elapsed time 0:00:00, rc 1\n"
                   "Statistics: files/directories compared: 5\n"
                   "Statistics: files/directories removed: 1\n"
                   "Statistics: files/directories replaced: 1\n"
                   "Statistics: source read: 0 Kbytes\n"
                   "Statistics: written: 0 Kbytes\n");
    expect_target("d d\nf d/both new\nf d/old o\nd k\nf k/in i\nd r\nf r/in i\n");
}

// A kept value is no difference: nothing is set where the source differs.
TEST_F(exception_walk, access_is_taken_from_the_target)
{
    // Contents are the same on both sides, so the mode is the only difference. The file n has no
    // entry and shows that modes are otherwise corrected.
    make_tree(src, "d dd m=0755\nf m data m=0644\nf n data m=0644\n");
    make_tree(dst, "d dd m=0700\nf m data m=0600\nf n data m=0600\n");
    write_exceptions("$T/dd access\n$T/m access\n");
    // The status is 1 because of n alone; dd and m, whose modes also differ, produce no line.
    expect_run(run_with_exceptions(), 1,
               "\nExceptions:\n $T/dd access  \n $T/m access  \nExceptions end\n" + banner() +
                   "Setting access for ------> $T/n : 644\n"
                   "Elapsed time 0:00:00, rc 1\n"
                   "Statistics: files/directories compared: 4\n");
    expect_target("d dd m=0700\nf m data m=0600\nf n data m=0644\n");
}

TEST_F(exception_walk, owner_is_taken_from_the_target)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to give files other owners";
    // Only root may give files to other users, hence the skip above. The file p is the control
    // without an entry and must end up with the source's owner.
    make_tree(src, "d od o=0:0\nf o data o=0:0\nf p data o=0:0\n");
    make_tree(dst, "d od o=1000:1000\nf o data o=1000:1000\nf p data o=1000:1000\n");
    write_exceptions("$T/o owner\n$T/od owner\n");
    expect_run(run_with_exceptions(), 1,
               "\nExceptions:\n $T/o   owner\n $T/od   owner\nExceptions end\n" + banner() +
                   "Setting owner for -------> $T/p : 0.0\n"
                   "Elapsed time 0:00:00, rc 1\n"
                   "Statistics: files/directories compared: 4\n");
    // The final true adds owners to the comparison. Without it the test would pass even if od and
    // o had been given to 0:0.
    expect_target("d od o=1000:1000\nf o data o=1000:1000\nf p data o=0:0\n", true);
}

// A target-only subtree with one excluded file deep inside: everything on
// the way to it is reported one by one, and the directories above it stay.
TEST_F(exception_walk, excluded_file_deep_in_a_removed_subtree)
{
    // The source stays empty, so all of x is due for removal. x/b/e has nothing excluded below it
    // and can go in one step, while x, x/b and x/b/d lie on the way to the kept file.
    make_tree(dst, "d x\nf x/a a\nd x/b\nf x/b/c c\nd x/b/d\nf x/b/d/keep k\nf x/b/d/z z\n"
                   "d x/b/e\nf x/b/e/q q\nf x/y y\n");
    write_exceptions("$T/x/b/d/keep\n");
    // Directories above the kept file are reported after their contents, deepest first. Eleven are
    // compared: the root and ten entries below it, including x/b/e/q, which has no line of its
    // own. Six are removed: a, c, z, e, q and y.
    expect_run(run_with_exceptions(), 1,
               "\nExceptions:\n $T/x/b/d/keep   \nExceptions end\n" + banner() +
                   "Removing file -----------> $T/x/a\n"
                   "Removing file -----------> $T/x/b/c\n"
                   "Skipping check for ------> $T/x/b/d/keep\n"
                   "Removing file -----------> $T/x/b/d/z\n"
                   "Skipping deletion of ----> $T/x/b/d\n"
                   "Removing subtree --------> $T/x/b/e\n"
                   "Skipping deletion of ----> $T/x/b\n"
                   "Removing file -----------> $T/x/y\n"
                   "Skipping deletion of ----> $T/x\n"
                   "Elapsed time 0:00:00, rc 1\n"
                   "Statistics: files/directories compared: 11\n"
                   "Statistics: files/directories removed: 6\n");
    expect_target("d x\nd x/b\nd x/b/d\nf x/b/d/keep k\n");
}

// An entry with owner names the directory itself, so its node has no
// exception below it: the subtree is announced as removed, the excluded
// file still survives, and removing the directory at the end fails.
TEST_F(exception_walk, owner_directory_holding_an_excluded_file)
{
    make_tree(dst, "d o\nf o/a a\nd o/s\nf o/s/keep k\nf o/s/z z\n");
    // Compare the test above, where an entry without options makes the directories over it stay.
    // Here o has an entry of its own as well, and that changes how o is treated.
    write_exceptions("$T/o owner\n$T/o/s/keep\n");
    // A pair that ended with an error exits with status 2.
    expect_run(run_with_exceptions(), 2,
               "\nExceptions:\n $T/o   owner\n $T/o/s/keep   \nExceptions end\n" + banner() +
                   "Removing subtree --------> $T/o\n"
                   "Skipping check for ------> $T/o/s/keep\n"
                   "Skipping deletion of ----> $T/o/s\n"
                   "Elapsed time 0:00:00, rc -3\n"
                   "Statistics: files/directories compared: 6\n"
                   "Statistics: files/directories removed: 2\n",
               "rmdir failed\n$T/o: Directory not empty\n");
    // What remains is o, o/s and the excluded file. The files a and z are gone without lines of
    // their own, because the subtree line already announced them; they are the 2 removed in the
    // statistics.
    expect_target("d o\nd o/s\nf o/s/keep k\n");
}

// Names that continue a sibling's name with a byte below "/": the walk
// enters lib and its subtree before lib-x and lib.old, and every entry must
// still take effect when the walk reaches it.
TEST_F(exception_walk, entries_around_a_sibling_with_a_longer_name)
{
    // The source has directories only, so every file in the target would be removed unless an
    // entry protects it.
    const char *const source = "d lib\nd lib/sub\n";
    // The names after lib cover both sides of "/" (0x2f): "-" and "." are lower, the byte 0xc3 is
    // higher. The blank after \xa9 also ends the hex escape, which would otherwise take in a
    // following hex digit.
    const char *const target = "d lib\nf lib/keep k\nd lib/sub\nf lib/sub/in i\nf lib/x x\n"
                               "f lib-x l\nf lib.old o\nf lib\xc3\xa9 e\n";
    // A row with its exception file's text, the log and the target after.
    auto around = [&](const char *name, const char *exceptions, const char *out,
                      const char *after) {
        // The lambda keeps a copy of the exceptions pointer. That is enough only because the rows
        // pass string literals, which outlive the call; a temporary string's buffer would not.
        return e2e_row{name, source, target, {"-e", "$R/exceptions", "$S", "$T"}, 1, out, "",
                       after, {}, false, false, 0, false, false,
                       [this, exceptions] { write_exceptions(exceptions); }};
    };
    // With byte order, lib.old would come before lib/keep, and a cursor moving that way would miss
    // one of them. In the second row lib/sub/in is still removed: dir on lib covers the names
    // directly in lib, not those in its subdirectories. The skipped lib/keep and lib/x are not
    // counted there, which gives 7 compared instead of 9. In the third row lib/sub and the root
    // lose nothing directly, so neither has its times set.
    run_rows({
        around("entry in lib and a sibling lib.old", "$T/lib.old\n$T/lib/keep\n",
               "\nExceptions:\n $T/lib/keep   \n $T/lib.old   \nExceptions end\n"
               "\n\nMirroring $S to $T\n"
               "Skipping check for ------> $T/lib/keep\n"
               "Removing file -----------> $T/lib/sub/in\n"
               "Setting times for -------> $T/lib/sub\n"
               "Removing file -----------> $T/lib/x\n"
               "Setting times for -------> $T/lib\n"
               "Removing file -----------> $T/lib-x\n"
               "Skipping check for ------> $T/lib.old\n"
               "Removing file -----------> $T/lib\xc3\xa9\n"
               "Setting times for -------> $T\n"
               "Elapsed time 0:00:00, rc 1\n"
               "Statistics: files/directories compared: 9\n"
               "Statistics: files/directories removed: 4\n",
               "d lib\nf lib/keep k\nd lib/sub\nf lib.old o\n"),
        around("lib with dir and a sibling lib.old", "$T/lib dir\n$T/lib.old\n",
               "\nExceptions:\n $T/lib  dir \n $T/lib.old   \nExceptions end\n"
               "\n\nMirroring $S to $T\n"
               "Skipping check for ------> $T/lib/keep\n"
               "Removing file -----------> $T/lib/sub/in\n"
               "Setting times for -------> $T/lib/sub\n"
               "Skipping check for ------> $T/lib/x\n"
               "Removing file -----------> $T/lib-x\n"
               "Skipping check for ------> $T/lib.old\n"
               "Removing file -----------> $T/lib\xc3\xa9\n"
               "Setting times for -------> $T\n"
               "Elapsed time 0:00:00, rc 1\n"
               "Statistics: files/directories compared: 7\n"
               "Statistics: files/directories removed: 3\n",
               "d lib\nf lib/keep k\nd lib/sub\nf lib/x x\nf lib.old o\n"),
        around("dash, dot and high bytes", "$T/lib-x\n$T/lib/sub/in\n$T/lib.old\n$T/lib\xc3\xa9\n",
               "\nExceptions:\n $T/lib/sub/in   \n $T/lib-x   \n $T/lib.old   \n $T/lib\xc3\xa9   \n"
               "Exceptions end\n"
               "\n\nMirroring $S to $T\n"
               "Removing file -----------> $T/lib/keep\n"
               "Skipping check for ------> $T/lib/sub/in\n"
               "Removing file -----------> $T/lib/x\n"
               "Setting times for -------> $T/lib\n"
               "Skipping check for ------> $T/lib-x\n"
               "Skipping check for ------> $T/lib.old\n"
               "Skipping check for ------> $T/lib\xc3\xa9\n"
               "Elapsed time 0:00:00, rc 1\n"
               "Statistics: files/directories compared: 9\n"
               "Statistics: files/directories removed: 2\n",
               "d lib\nd lib/sub\nf lib/sub/in i\nf lib-x l\nf lib.old o\nf lib\xc3\xa9 e\n"),
    });
}

// The cursor starts again for each pair: the second pair's target sorts
// before the first's, so the first pair's walk passes its entry.
TEST_F(exception_walk, second_pair_finds_its_entries)
{
    // The name ant sorts before dst. While the first pair walks dst, the cursor has to move past
    // the entry for ant, so it must go back for the second pair to find it.
    std::string src2 = root + "/src2", dst2 = root + "/ant";
    mkdir(src2.c_str(), 0755);
    mkdir(dst2.c_str(), 0755);
    make_tree(dst, "f keep k\nf x x\n");
    make_tree(dst2, "f keep k\nf x x\n");
    write_exceptions("$T/keep\n$R/ant/keep\n");
    // Both sources are empty, so keep survives only through its entry, while x must go in both
    // targets.
    run_result got = run_with_exceptions({"-q", "$S", "$T", "$R/src2", "$R/ant"});
    EXPECT_EQ(got.status, 1);
    // Searched for instead of compared in full, because only the two skip lines matter here; the
    // trees below show the rest.
    EXPECT_NE(got.out.find(expand("Skipping check for ------> $T/keep\n")), std::string::npos);
    EXPECT_NE(got.out.find(expand("Skipping check for ------> $R/ant/keep\n")), std::string::npos);
    EXPECT_EQ(describe_tree(dst, false, false), "f keep 0644 \"k\"\n");
    EXPECT_EQ(describe_tree(dst2, false, false), "f keep 0644 \"k\"\n");
}

// A directory that its exceptions keep in place of a source file is no
// action: once the rest is done, the pair reports itself current.
TEST_F(exception_walk, kept_directory_in_place_of_a_file_settles)
{
    make_tree(src, "f a new");
    make_tree(dst, "d a\nf a/keep k\nf a/z z");
    write_exceptions("$T/a/keep\n");
    // Both runs read the same unchanged exception file, so they share this listing.
    const std::string listed = "\nExceptions:\n $T/a/keep   \nExceptions end\n";
    // The status is 1 only because a/z is removed. The replacement that was skipped adds nothing
    // to the created, removed or replaced counts.
    expect_run(run_with_exceptions(), 1,
               listed + banner() +
                   "Skipping check for ------> $T/a/keep\n"
                   "Removing file -----------> $T/a/z\n"
                   "Skipping replacement of -> $T/a\n"
                   "Elapsed time 0:00:00, rc 1\n"
                   "Statistics: files/directories compared: 4\n"
                   "Statistics: files/directories removed: 1\n"
                   "Statistics: source read: 0 Kbytes\n");
    // The same command again, now with a/z gone. The source still has a file where the target has
    // a directory, yet the status must be 0, or the pair would report a change on every run.
    expect_run(run_with_exceptions(), 0,
               listed + banner() +
                   "Skipping check for ------> $T/a/keep\n"
                   "Skipping replacement of -> $T/a\n"
                   "Elapsed time 0:00:00, rc 0\n"
                   "Statistics: files/directories compared: 3\n"
                   "Statistics: source read: 0 Kbytes\n");
    expect_target("d a\nf a/keep k\n");
}

// A path written through a link to the target, or through a linked directory
// above it, protects the entry it names: an excluded file and an access
// entry. The listing shows the paths as written; inspect mode says the same.
TEST_F(exception_walk, paths_through_links)
{
    // One way of writing the same two entries. The target operand matters too, because a link may
    // stand in the operand, in the entries or in both.
    struct row {
        const char *name;
        const char *target;  // the target operand
        const char *exceptions;
    } rows[] = {
        {"the operand is a link", "$R/link", "$R/link/keep\n$R/link/sub/mode access\n"},
        {"a link above the target", "$T", "$R/up/dst/keep\n$R/up/dst/sub/mode access\n"},
        {"both", "$R/link", "$R/up/link/keep\n$R/up/dst/sub/mode access\n"},
    };
    const char *const source = "f keep new\nd sub\nf sub/mode m m=0644\nf sub/other o\n";
    const char *const target = "f keep old\nd sub\nf sub/mode m m=0600\n";
    // The log names $T even when the operand is $R/link, as the target is printed with its links
    // resolved. The files keep and sub/mode differ from the source but must not be changed;
    // sub/other has no entry and is created.
    const std::string log = "Skipping check for ------> $T/keep\n"
                            "Creating file -----------> $T/sub/other\n"
                            "Setting times for -------> $T/sub\n"
                            "Elapsed time 0:00:00, rc 1\n"
                            "Statistics: files/directories compared: 5\n"
                            "Statistics: files/directories created: 1\n";
    std::vector<e2e_row> runs;
    for (const row &r : rows) {
        // The listing shows each path as written.
        std::string listing = "\nExceptions:\n";
        std::string text = r.exceptions;
        size_t at = 0, end;
        // Derives the listing from the entries in file order. That works because each row puts
        // keep before sub/mode, and the program sorts by the resolved path: in the last row
        // $R/up/link/keep is listed before $R/up/dst/sub/mode, though its text sorts after it.
        // Each line needs its newline, or the loop drops it.
        while ((end = text.find('\n', at)) != std::string::npos) {
            std::string line = text.substr(at, end - at);
            size_t blank = line.find(' ');
            // An entry without a blank gets three empty option columns. For "$R/link/sub/mode
            // access" the path is cut at the blank and " access  " is added; the option's text is
            // not looked at, so a row with another option would need more code here.
            listing += " " + (blank == std::string::npos ? line + "   " : line.substr(0, blank) +
                                                                      " access  ") + "\n";
            at = end + 1;
        }
        listing += "Exceptions end\n";
        auto prepare = [this, exceptions = r.exceptions] {
            ASSERT_EQ(symlink("dst", (root + "/link").c_str()), 0);
            // The link up points to root itself, so $R/up/dst is $R/dst, and $R/up/link goes
            // through two links to the same directory.
            ASSERT_EQ(symlink(".", (root + "/up").c_str()), 0);
            write_exceptions(exceptions);
        };
        // Inspect mode must print the same actions and give the same status, but leave the target
        // as it was. It lacks the two Kbytes lines that the real run adds.
        runs.push_back({std::string(r.name) + ", inspect mode", source, target,
                        {"-i", "-e", "$R/exceptions", "$S", r.target}, 1,
                        listing + banner("$S", "$T", true) + log, "", E2E_UNCHANGED, {}, false,
                        false, 0, false, false, prepare});
        runs.push_back({r.name, source, target, {"-e", "$R/exceptions", "$S", r.target}, 1,
                        listing + banner() + log +
                            "Statistics: source read: 0 Kbytes\nStatistics: written: 0 Kbytes\n",
                        "", "f keep old\nd sub\nf sub/mode m m=0600\nf sub/other o\n", {}, false,
                        false, 0, false, false, prepare});
    }
    run_rows(runs);
}

// An entry in none of the run's targets gets a line on stderr before the
// first pair, and the run goes on with its usual exit status: a typo, a
// source path. An entry in the second pair's target is in a target.
TEST_F(exception_walk, entries_in_no_target)
{
    make_tree(src, "f keep x\n");
    make_tree(dst, "f keep x\n");
    // Creates the second target, $R/two. $R/gone is left out on purpose: it is named as a target
    // later but cannot be resolved.
    make_tree(root, "d two\n");
    write_exceptions("$T/keep\n$R/dsst/keep\n$S/keep access\n$R/two/keep\n$R/gone/x\n");
    // The listing is sorted by path, so dsst comes before dst, while the warnings below follow the
    // line numbers of the file.
    std::string listing = "\nExceptions:\n $R/dsst/keep   \n $T/keep   \n $R/gone/x   \n"
                          " $S/keep access  \n $R/two/keep   \nExceptions end\n";
    std::string warnings = "Exception path on line 2 lies in no target of this run: $R/dsst/keep\n"
                           "Exception path on line 3 lies in no target of this run: $S/keep\n"
                           "Exception path on line 5 lies in no target of this run: $R/gone/x\n";
    // The unresolvable target is left to its own pair, which fails at its turn.
    expect_run(run_with_exceptions({"$S", "$T", "$S", "$R/two", "$S", "$R/gone"}), 2,
               listing + banner() + "Skipping check for ------> $T/keep\n" +
                   report(0, compared(2)) + banner("$S", "$R/two") +
                   "Skipping check for ------> $R/two/keep\n" + report(0, compared(4)),
               warnings + "$R/gone: No such file or directory\n");
    expect_run(run_with_exceptions({"-i", "$S", "$T"}), 0,
               listing + banner("$S", "$T", true) + "Skipping check for ------> $T/keep\n" +
                   report(0, compared(2)),
               "Exception path on line 2 lies in no target of this run: $R/dsst/keep\n"
               "Exception path on line 3 lies in no target of this run: $S/keep\n"
               "Exception path on line 4 lies in no target of this run: $R/two/keep\n"
               "Exception path on line 5 lies in no target of this run: $R/gone/x\n");
}

// Quoted paths hold blanks, commas and tabs; \#ooo names any byte, as the
// log prints it; a byte-order mark before the first line is skipped.
TEST_F(exception_walk, quoted_and_escaped_paths)
{
    // Four names that need quotes or escapes in at least one of their forms, and plain, which has
    // no entry and shows what happens without one.
    for (const char *name : {"release notes.txt", "a,b", "tab\tname", "new\nline", "plain"}) {
        write_file(src + "/" + name, "newer");
        write_file(dst + "/" + name, "old");
        // Gives the target files a mode other than the source's, so that the access entry for
        // "a,b" has something to keep.
        chmod((dst + "/" + name).c_str(), 0600);
        set_time(src + "/" + name);
        set_time(dst + "/" + name);
    }
    // The directories come last, because creating files in them changes their times.
    set_time(src);
    set_time(dst);
    // The first line starts with the UTF-8 byte-order mark. If that were not skipped, the path
    // would begin with neither a quote nor a slash and the run would end as for a relative path.
    // The escapes are octal: \#011 is a tab (9) and \#012 a newline (10), so one entry can name a
    // file whose name spans two lines.
    write_exceptions("\xef\xbb\xbf\"$T/release notes.txt\"\n"
                     "\"$T/a,b\" access\n"
                     "$T/tab\\#011name\n"
                     "\"$T/new\\#012line\"\n");
    // Paths are listed without their quotes. Blanks and commas print as they are, control bytes as
    // escapes, which keeps one entry on one line.
    std::string listing = "\nExceptions:\n $T/a,b access  \n $T/new\\#012line   \n"
                          " $T/release notes.txt   \n $T/tab\\#011name   \nExceptions end\n";
    std::string log = "Replacing file ----------> $T/a,b\n"
                      "Skipping check for ------> $T/new\\#012line\n"
                      "Replacing file ----------> $T/plain\n"
                      "Skipping check for ------> $T/release notes.txt\n"
                      "Skipping check for ------> $T/tab\\#011name\n"
                      "Setting times for -------> $T\n"
                      "Elapsed time 0:00:00, rc 1\n"
                      "Statistics: files/directories compared: 6\n"
                      "Statistics: files/directories removed: 2\n"
                      "Statistics: files/directories replaced: 2\n";
    // Inspect mode goes first, while the differences are still there; the real run after it must
    // then log the same actions.
    expect_run(run_with_exceptions({"-i", "$S", "$T"}), 1, listing + banner("$S", "$T", true) + log);
    expect_run(run_with_exceptions(), 1,
               listing + banner() + log + "Statistics: source read: 0 Kbytes\n"
                                          "Statistics: written: 0 Kbytes\n");
    for (const char *name : {"release notes.txt", "tab\tname", "new\nline"})
        EXPECT_EQ(read_file(dst + "/" + name), "old") << name;
    EXPECT_EQ(read_file(dst + "/a,b"), "newer");
    struct stat st;
    ASSERT_EQ(stat((dst + "/a,b").c_str(), &st), 0);
    // An access entry keeps the mode only. The content of "a,b" was replaced, and the new file
    // still has the target's old 0600, whereas plain below takes the source's 0644.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat((dst + "/plain").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The last name of a path is never resolved: an entry names a link inside the
// tree itself, not what it points to, and one for the root through the
// operand's link is in no target (and protects nothing).
TEST_F(exception_walk, last_name_never_resolved)
{
    ASSERT_EQ(symlink("dst", (root + "/link").c_str()), 0);
    make_tree(src, "d sub\nf sub/a new\n");
    make_tree(dst, "l l sub\nd sub\nf sub/a older\n");
    // In the first entry link is a directory on the way and is resolved, but l is the last name
    // and stays itself. In the second, link is the last name, so the entry means $R/link and not
    // the target root behind it.
    write_exceptions("$R/link/l\n$R/link dir\n");
    // Had l been followed, the entry would have protected sub, and sub/a would not be replaced.
    // The link l has no counterpart in the source, so without its entry it would be removed.
    expect_run(run_with_exceptions({"$S", "$R/link"}), 1,
               "\nExceptions:\n $R/link/l   \n $R/link  dir \nExceptions end\n" + banner() +
                   "Skipping check for ------> $T/l\n"
                   "Replacing file ----------> $T/sub/a\n"
                   "Setting times for -------> $T/sub\n"
                   "Elapsed time 0:00:00, rc 1\n"
                   "Statistics: files/directories compared: 4\n"
                   "Statistics: files/directories removed: 1\n"
                   "Statistics: files/directories replaced: 1\n"
                   "Statistics: source read: 0 Kbytes\nStatistics: written: 0 Kbytes\n",
               "Exception path on line 2 lies in no target of this run: $R/link\n");
}

// Links are resolved only up to the target root: a link inside the tree is
// never followed, so an entry written through it names the entry at that
// path in the mirror, not what the link points to.
TEST_F(exception_walk, links_inside_the_target_never_resolved)
{
    ASSERT_EQ(symlink("dst", (root + "/link").c_str()), 0);
    make_tree(src, "d l\nf l/keep new\n");
    // In the target l is a link to the directory o, so before the run $T/l/keep and $T/o/keep
    // reach the same file. The source has a real directory at l.
    make_tree(dst, "l l o\nd o\nf o/keep old\n");
    write_exceptions("$R/link/l/keep\n");
    // The entry means l/keep as a path in the mirror. The link is replaced by a directory, and
    // keep is then skipped there, so it is not created. The removed count of 3 is the link, o and
    // o/keep, the last of which would have survived if the entry had been resolved through the
    // link.
    expect_run(run_with_exceptions({"$S", "$R/link"}), 1,
               "\nExceptions:\n $R/link/l/keep   \nExceptions end\n" + banner() +
                   "Removing link -----------> $T/l\n"
                   "Creating directory ------> $T/l\n"
                   "Skipping check for ------> $T/l/keep\n"
                   "Removing subtree --------> $T/o\n"
                   "Setting times for -------> $T\n"
                   "Elapsed time 0:00:00, rc 1\n"
                   "Statistics: files/directories compared: 5\n"
                   "Statistics: files/directories removed: 3\n"
                   "Statistics: files/directories created: 1\n");
    EXPECT_NE(access((dst + "/o").c_str(), F_OK), 0);
    // Exclusion also stops creation: the source has l/keep, but the new directory l must not
    // receive it.
    EXPECT_NE(access((dst + "/l/keep").c_str(), F_OK), 0);
}
