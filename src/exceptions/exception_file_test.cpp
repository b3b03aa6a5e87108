// exception_file_test.cpp - the reading of exception files: words, options,
// limits, errors and the listing, one row per behaviour.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <vector>

#include "exceptions.h"

namespace {

// The option is appended straight after the number, so it carries its own leading blank:
// lines_of(2, " dir") gives "/t/0 dir" and "/t/1 dir". The lines come in numeric order, which is
// not the sorted order of the listing.
std::string lines_of(int count, const char *option)
{
    std::string text;
    for (int i = 0; i < count; i++)
        text += "/t/" + std::to_string(i) + option + "\n";
    return text;
}

// The listing of lines_of(count, ""): paths without "/" after /t/ sort as
// plain strings do.
std::string listing_of(int count)
{
    // Built apart from lines_of because the order differs: as strings, "/t/10" sorts before
    // "/t/2".
    std::vector<std::string> paths;
    for (int i = 0; i < count; i++)
        paths.push_back("/t/" + std::to_string(i));
    std::sort(paths.begin(), paths.end());
    std::string text;
    // Three slots follow a path in the listing, in the order access, dir, owner, each with a blank
    // before it. An empty slot keeps its blank, so an entry without an option ends in three
    // blanks, and one with dir reads " /t/a  dir ".
    for (const std::string &p : paths)
        text += " " + p + "   \n";
    return text;
}

// The length counts the whole path, including the three bytes of "/t/": path_of(5) is "/t/xx". It
// must be at least 3, as the unsigned subtraction would wrap below that.
std::string path_of(size_t length)
{
    return "/t/" + std::string(length - 3, 'x');
}

// A row with rc 0 is checked by its listing alone; any other row is checked by its message and
// argument, and its listing is ignored.
struct file_case {
    const char *name;
    // A std::string rather than a C string, so that a row can hold NUL bytes.
    std::string input;
    // Expected both as the return value and as the code stored in the error.
    int rc;
    std::string argument;  // the word an error names
    std::string listing;   // on success: the entry lines of the listing
    // Left null for the errors whose text is the same for any input; message_of then supplies it
    // from rc. Line numbers in a message start at 1 and count blank and comment lines too.
    const char *message = nullptr;  // the error's message, where it names a line
};

// Must stay above file_cases: objects of one source file are initialised in the order of their
// definitions, and a row below copies this string.
const std::string max_path = path_of(4096);

// Rows with an embedded NUL pass an explicit length (20 and 10 bytes), because a bare literal
// would stop at the NUL; a change to such a text needs a new length. Expected listings are in walk
// order, not file order, and show a tab as \#011 and a newline as \#012. The limit of 4096 bytes
// holds for the path, not the line, so an option may follow a path of full length and a comment
// may be far longer.
const file_case file_cases[] = {
    {"empty file", "", 0, "", ""},
    {"comments and blank lines", "# one\n\n \t \n#/t/a dir\n  # two\n", 0, "", ""},
    {"path alone is excluded", "/t/a\n", 0, "", " /t/a   \n"},
    {"each option", "/t/a dir\n/t/b owner\n/t/c access\n", 0, "",
     " /t/a  dir \n /t/b   owner\n /t/c access  \n"},
    {"leading blanks and tab before option", "  \t/t/a\tdir\n", 0, "", " /t/a  dir \n"},
    {"no final newline", "/t/a owner", 0, "", " /t/a   owner\n"},
    {"comma inside the path", "/t/a,dir\n", 0, "", " /t/a,dir   \n"},
    {"commas before the option", "/t/a ,dir\n/t/b\t,, owner,access\n", 0, "",
     " /t/a  dir \n /t/b   owner\n"},
    {"second option ignored", "/t/a dir owner\n", 0, "", " /t/a  dir \n"},
    {"options matched exactly", "/t/a Dir\n", EXCEPTION_WRONG_OPTION, "Dir", "",
     "Wrong option in exception file on line 1: "},
    {"hash after a path is no comment", "\n/t/a # x\n", EXCEPTION_WRONG_OPTION, "#", "",
     "Wrong option in exception file on line 2: "},
    {"carriage return ends a path", "/t/a\r\n", EXCEPTION_BAD_PATH, "/t/a\r", "",
     "Exception path on line 1 can never match (it ends with a carriage return): "},
    {"relative path", "# first\n\nt/a\n", EXCEPTION_BAD_PATH, "t/a", "",
     "Exception path on line 3 can never match (it is not absolute): "},
    {"trailing slash", "/t/a\n/t/b/ dir\n", EXCEPTION_BAD_PATH, "/t/b/", "",
     "Exception path on line 2 can never match (it ends with \"/\"): "},
    {"doubled slash", "/t//a\n", EXCEPTION_BAD_PATH, "/t//a", "",
     "Exception path on line 1 can never match (it has an empty name): "},
    {"dot name", "/t/./a owner\n", EXCEPTION_BAD_PATH, "/t/./a", "",
     "Exception path on line 1 can never match (it has a \".\" or \"..\" name): "},
    {"dot-dot name at the end", "/t/a/..\n", EXCEPTION_BAD_PATH, "/t/a/..", "",
     "Exception path on line 1 can never match (it has a \".\" or \"..\" name): "},
    {"names that only begin with dots", "/t/.a\n/t/...\n/t/..b\n", 0, "",
     " /t/...   \n /t/..b   \n /t/.a   \n"},
    {"the root of the file system", "/ owner\n", 0, "", " /   owner\n"},
    {"carriage return spoils an option", "/t/a dir\r\n", EXCEPTION_WRONG_OPTION, "dir\r", "",
     "Wrong option in exception file on line 1: "},
    {"NUL ends the line's text", std::string("/t/a\0b dir\n/t/b dir\n", 20), 0, "",
     " /t/a   \n /t/b  dir \n"},
    {"NUL before the option drops it", std::string("/t/a \0dir\n", 10), 0, "", " /t/a   \n"},
    {"duplicate with and without option", "/t/b\n/t/a dir\n/t/a\n", EXCEPTION_DUPLICATE,
     "/t/a", "", "Duplicated name in exception file on lines 2 and 3: "},
    {"first duplicate in sorted order named", "/t/b\n/t/b\n/t/a\n/t/a\n",
     EXCEPTION_DUPLICATE, "/t/a", "", "Duplicated name in exception file on lines 3 and 4: "},
    {"duplicate spelled with an escape", "\"/t/x\" dir\n/t/\\#170\n", EXCEPTION_DUPLICATE,
     "/t/x", "", "Duplicated name in exception file on lines 1 and 2: "},
    {"errors while reading come before duplicates", "/t/a\n/t/a\n/t/b Dir\n",
     EXCEPTION_WRONG_OPTION, "Dir", "", "Wrong option in exception file on line 3: "},
    // Quotes and escapes.
    {"quoted path with a blank, a comma and a tab", "\"/t/release notes, v2\tx\" access\n", 0, "",
     " /t/release notes, v2\\#011x access  \n"},
    {"quoted path, tab, option", "  \"/t/a b\"\towner\n", 0, "", " /t/a b   owner\n"},
    {"escaped quote inside quotes", "\"/t/say \\\"hi\\\"\"\n", 0, "", " /t/say \"hi\"   \n"},
    {"octal escapes inside and outside quotes", "/t/tab\\#011name dir\n\"/t/a\\#012b\"\n", 0,
     "", " /t/a\\#012b   \n /t/tab\\#011name  dir \n"},
    {"an escaped backslash before a hash", "/t/a\\#134#b\n", 0, "", " /t/a\\#134#b   \n"},
    {"no escape without three octal digits of a byte", "/t/a\\#9xy\n/t/b\\#400\n", 0, "",
     " /t/a\\#134#9xy   \n /t/b\\#134#400   \n"},
    {"quotes and backslashes inside an unquoted path", "/t/a\"b\\\"c\n", 0, "",
     " /t/a\"b\\\"c   \n"},
    {"escaped NUL", "/t/a\\#000b\n", EXCEPTION_BAD_PATH, "/t/a", "",
     "Exception path on line 1 can never match (it holds a NUL byte): "},
    {"quote not closed", "/t/x\n\"/t/a b\n", EXCEPTION_BAD_QUOTE, "/t/a b", "",
     "Exception path on line 2 lacks its closing quote: "},
    {"escaped quote does not close", "\"/t/a\\\"\n", EXCEPTION_BAD_QUOTE, "/t/a\"", "",
     "Exception path on line 1 lacks its closing quote: "},
    {"text after the closing quote", "\"/t/a\"b dir\n", EXCEPTION_BAD_QUOTE, "/t/a", "",
     "Exception path on line 1 has text after its closing quote: "},
    {"quoted relative path", "\"t/a\"\n", EXCEPTION_BAD_PATH, "t/a", "",
     "Exception path on line 1 can never match (it is not absolute): "},
    {"byte-order mark skipped", "\xef\xbb\xbf/t/a\n", 0, "", " /t/a   \n"},
    {"byte-order mark only at the start", "/t/a\n\xef\xbb\xbf/t/b\n", EXCEPTION_BAD_PATH,
     "\xef\xbb\xbf/t/b", "", "Exception path on line 2 can never match (it is not absolute): "},
    {"listing in walk order", "/t/lib.old\n/t/lib-x\n/t/lib!x\n/t/lib/keep\n/t/lib dir\n",
     0, "", " /t/lib  dir \n /t/lib/keep   \n /t/lib!x   \n /t/lib-x   \n /t/lib.old   \n"},
    {"high bytes after ASCII", "/t/\xc3\xa9\n/t/z\n/t/a\xff\n/t/a/b\n", 0, "",
     " /t/a/b   \n /t/a\xff   \n /t/z   \n /t/\xc3\xa9   \n"},
    {"1000 entries accepted", lines_of(1000, ""), 0, "", listing_of(1000)},
    {"1001 entries refused", lines_of(1001, " dir"), EXCEPTION_TOO_MANY, "", ""},
    {"4096 bytes with option accepted", max_path + " access\n", 0, "",
     " " + max_path + " access  \n"},
    {"4097 bytes refused", "/t/a\n" + path_of(4097) + "\n", EXCEPTION_TOO_LONG, path_of(4097), ""},
    {"a megabyte comment line", "#" + std::string(1 << 20, 'c') + "\n/t/a\n", 0, "",
     " /t/a   \n"},
    {"a megabyte path", path_of(1 << 20) + " dir\n", EXCEPTION_TOO_LONG, path_of(1 << 20), ""},
};

// Covers just the two errors whose message holds no line number or reason. Other error rows bring
// their own message.
const char *message_of(int rc)
{
    switch (rc) {
    case EXCEPTION_TOO_MANY: return "Too many exceptions in exception file";
    case EXCEPTION_TOO_LONG: return "Exception name too long:";
    }
    // EXPECT_STREQ takes null as different from every real string, so an error row that lacks its
    // message fails here instead of passing unnoticed.
    return nullptr;
}

// Captures what print_exceptions writes for the table now loaded, by giving it a stream that grows
// a buffer in memory.
std::string listing_text()
{
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    print_exceptions(out);
    // The stream sets text and size when it is flushed or closed, so both may be read only after
    // this call.
    fclose(out);
    std::string result(text, size);
    // The buffer comes from malloc and belongs to the caller, also after the stream is closed.
    free(text);
    return result;
}

// The loaded table is global, so each row loads, compares and releases before the next one starts.
// The comparisons are EXPECTs, so one wrong row does not keep the later ones from running.
TEST(ExceptionFile, Cases)
{
    for (const file_case &c : file_cases) {
        SCOPED_TRACE(c.name);
        // A copy that can be written to, as fmemopen takes a non-const buffer. The stream reads
        // from this string, which therefore has to live until fclose.
        std::string input = c.input;
        FILE *in = fmemopen(input.data(), input.size(), "r");
        // fmemopen may refuse a buffer of size 0, so the empty file is read from /dev/null, which
        // reports its end at once.
        if (input.empty())
            in = fopen("/dev/null", "r");
        ASSERT_NE(in, nullptr);
        exception_error err;
        int rc = load_exceptions(in, &err);
        fclose(in);
        EXPECT_EQ(rc, c.rc);
        // The code is compared for successful rows as well, so a load that succeeds has to set it
        // to 0.
        EXPECT_EQ(err.code, c.rc);
        if (rc == 0) {
            // The rows hold only the entry lines; the frame is added here. For "/t/a" the whole
            // text is "\nExceptions:\n /t/a   \nExceptions end\n".
            EXPECT_EQ(listing_text(), "\nExceptions:\n" + c.listing + "Exceptions end\n");
        } else {
            EXPECT_STREQ(err.message, c.message ? c.message : message_of(c.rc));
            // The argument may be null, from which no std::string may be built; it then counts as
            // an empty word, as in the row with 1001 entries.
            EXPECT_EQ(err.argument ? std::string(err.argument) : std::string(), c.argument);
        }
        // Comes after the comparisons, which still read the message and the argument.
        free_exception_error(&err);
        free_exceptions();
    }
}

// Looks at the fields of the entries themselves, which the listing shows only as words.
TEST(ExceptionFile, FlagsOfEachLine)
{
    std::string input = "/t/a\n/t/b dir\n/t/c owner\n/t/d access\n";
    FILE *in = fmemopen(input.data(), input.size(), "r");
    exception_error err;
    ASSERT_EQ(load_exceptions(in, &err), 0);
    fclose(in);
    // An ASSERT, since the loop below indexes four entries.
    ASSERT_EQ(exception_count, 4);
    // One row per line of input, with the columns excluded, keep_listing, keep_owner, keep_mode. A
    // path alone sets excluded; an option sets its own flag and leaves excluded at 0. The input is
    // already in walk order, so sorting keeps entry i on row i.
    const int expected[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    for (int i = 0; i < 4; i++) {
        const exception_entry &e = exceptions[i];
        // The length leaves out the final NUL: "/t/a" has 4 bytes.
        EXPECT_EQ(e.length, 4);
        EXPECT_EQ(e.excluded, expected[i][0]) << e.path;
        EXPECT_EQ(e.keep_listing, expected[i][1]) << e.path;
        EXPECT_EQ(e.keep_owner, expected[i][2]) << e.path;
        EXPECT_EQ(e.keep_mode, expected[i][3]) << e.path;
    }
    free_exceptions();
}

TEST(ExceptionFile, DirectoryCannotBeRead)
{
    // Opening a directory for reading succeeds; only the first read fails, with EISDIR. That
    // reaches the read error inside load_exceptions without a special file.
    FILE *in = fopen("/", "r");
    ASSERT_NE(in, nullptr);
    exception_error err;
    EXPECT_EQ(load_exceptions(in, &err), EXCEPTION_UNREADABLE);
    EXPECT_STREQ(err.message, "Cannot open exceptions file ");
    EXPECT_EQ(err.error, EISDIR);
    fclose(in);
    free_exceptions();
}

// The links in a path's existing directories are resolved, its last name
// never; the listing keeps the paths as written.
TEST(ExceptionFile, LinksInDirectoriesResolved)
{
    const char *tmp = getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the pattern would lie directly under the root.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/exception_file_test.XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer with its own
    // final NUL.
    std::vector<char> made(pattern.begin(), pattern.end());
    made.push_back('\0');
    ASSERT_NE(mkdtemp(made.data()), nullptr);
    // The temporary directory may itself be reached through a link. Expected results therefore
    // start with real, while the paths written to the file start with top.
    char *real_root = realpath(made.data(), nullptr);
    ASSERT_NE(real_root, nullptr);
    std::string top = made.data(), real = real_root;
    free(real_root);
    ASSERT_EQ(mkdir((top + "/disk").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((top + "/disk/home").c_str(), 0755), 0);
    // Both links are relative to the directory that holds them: backup leads to top/disk, and
    // disk/linked to top/disk/home.
    ASSERT_EQ(symlink("disk", (top + "/backup").c_str()), 0);
    ASSERT_EQ(symlink("home", (top + "/disk/linked").c_str()), 0);

    // For "two links", backup/linked/a/b turns into disk/linked/a/b and then disk/home/a/b; a and
    // b do not exist and are kept as written.
    struct row {
        const char *name;
        std::string written;
        std::string resolved;
    } rows[] = {
        {"a link above", top + "/backup/home/keep", real + "/disk/home/keep"},
        {"two links", top + "/backup/linked/a/b", real + "/disk/home/a/b"},
        {"directories that do not exist yet", top + "/backup/new/x", real + "/disk/new/x"},
        {"the last name is never resolved", top + "/backup", real + "/backup"},
        {"nothing of it exists", "/nonexistent-dir/x/y", "/nonexistent-dir/x/y"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Quoted, so that a blank in the temporary directory's name does not end the path early.
        std::string input = "\"" + r.written + "\" dir\n";
        FILE *in = fmemopen(input.data(), input.size(), "r");
        exception_error err;
        ASSERT_EQ(load_exceptions(in, &err), 0) << err.message;
        fclose(in);
        ASSERT_EQ(exception_count, 1);
        // The entry holds the resolved path, which is what the lookup compares, while the listing
        // below still shows the written one.
        EXPECT_EQ(exceptions[0].path, r.resolved);
        EXPECT_EQ(exceptions[0].length, (int)r.resolved.size());
        EXPECT_EQ(listing_text(), "\nExceptions:\n " + r.written + "  dir \nExceptions end\n");
        free_exceptions();
    }

    std::string input = top + "/backup/home/a\n" + top + "/disk/home/b\n" + top +
                        "/disk/linked/a access\n";
    FILE *in = fmemopen(input.data(), input.size(), "r");
    exception_error err;
    EXPECT_EQ(load_exceptions(in, &err), EXCEPTION_DUPLICATE);
    fclose(in);
    EXPECT_STREQ(err.message, "Duplicated name in exception file on lines 1 and 3: ");
    // The error names the resolved path, the one form both lines share.
    EXPECT_EQ(std::string(err.argument), real + "/disk/home/a");
    free_exception_error(&err);
    free_exceptions();
    ASSERT_EQ(system(("rm -rf '" + top + "'").c_str()), 0);
}

}  // namespace
