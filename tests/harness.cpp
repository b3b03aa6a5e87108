// harness.cpp - builds trees, runs the binary, describes trees.
#include "harness.h"

#include "run.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

// Gives access and modification time the same value. A symbolic link gets the time itself instead
// of passing it on to what it points to.
void set_time(const std::string &path, long seconds)
{
    timespec ts[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// nftw hands its callback no argument of the caller's, so the uid reaches give_one through this
// variable; give_tree must set it before the walk.
static int give_uid;

// A nonzero result ends the walk and becomes nftw's own result, so the first lchown that fails
// also fails the assertion in give_tree.
static int give_one(const char *path, const struct stat *, int, FTW *)
{
    return lchown(path, give_uid, give_uid);
}

// The uid's number serves as the gid too. FTW_PHYS keeps the walk from following symbolic links,
// and lchown changes the link itself, so nothing the links point to outside the tree gets a new
// owner.
void give_tree(const std::string &path, int uid)
{
    give_uid = uid;
    ASSERT_EQ(nftw(path.c_str(), give_one, 64, FTW_PHYS), 0) << path;
}

// The time is fixed at zero because without_elapsed rewrites the real output the same way before
// the two are compared. rc is the program's own code, which can be negative, as the -10 of a
// failed link.
std::string report(int rc, const std::string &statistics)
{
    return "Elapsed time 0:00:00, rc " + std::to_string(rc) + "\n" + statistics;
}

std::string statistic(const char *what, long n)
{
    return std::string("Statistics: files/directories ") + what + ": " + std::to_string(n) + "\n";
}

std::string compared(long n)
{
    return statistic("compared", n);
}

std::string small_copy_bytes()
{
    return "Statistics: source read: 0 Kbytes\nStatistics: written: 0 Kbytes\n";
}

// The report prints a negative rc as it is, but the process then ends with 2: -10 gives 2, while 0
// and 1 stay.
int exit_status(int rc)
{
    return rc < 0 ? 2 : rc;
}

void make_socket(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, so that the terminating null copied below still fits.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(fd, (sockaddr *)&addr, sizeof addr), 0) << path;
    // Closing the descriptor does not remove the name that bind made, so the socket stays in the
    // tree as an entry.
    close(fd);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);  // not left to the umask
}

bool running_as_root()
{
    return geteuid() == 0;
}

// GTEST_SKIP returns from the function it stands in. Kept in a function of its own, it marks the
// test as skipped while the loop in run_rows goes on to the next row.
void skip_row(const std::string &row, const std::string &reason)
{
    GTEST_SKIP() << "row \"" << row << "\" skipped: " << reason;
}


void write_file(const std::string &path, const std::string &contents)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(contents.data(), 1, contents.size(), f);
    fclose(f);
}

// Everything left to read in f, which stays open.
static std::string read_all(FILE *f)
{
    std::string data;
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, f)) > 0)
        data.append(buffer, got);
    return data;
}

// A newline at the end adds no empty line, but one in the middle does: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A file that cannot be opened reads as "", the same as an empty one; a caller that must tell them
// apart has to check for the file itself.
std::string read_file(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return "";
    std::string data = read_all(f);
    fclose(f);
    return data;
}

// Catches standard output alone. The pipe is read to its end before pclose waits, so a command
// with much output cannot block on a full pipe. The status is -1 when the command could not be
// started or was ended by a signal.
shell_result shell(const std::string &command)
{
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return {"", -1};
    shell_result r{read_all(pipe), -1};
    int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Splits a description line into words; a "quoted" word keeps blanks.
static std::vector<std::string> split_words(const std::string &line)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ') {
            i++;
            continue;
        }
        std::string word;
        // Quotes count at the start of a word; inside a plain word they are ordinary characters.
        if (line[i] == '"') {
            for (i++; i < line.size() && line[i] != '"'; i++) {
                if (line[i] == '\\' && i + 1 < line.size()) {
                    char c = line[++i];
                    // A backslash makes n a newline and t a tab; before another character it just
                    // drops out, which is how a quote or a backslash gets into a quoted word.
                    word += c == 'n' ? '\n' : c == 't' ? '\t' : c;
                } else {
                    word += line[i];
                }
            }
            i++;
            word = "\x01" + word;  // marks a quoted word, which is never an option
        } else {
            while (i < line.size() && line[i] != ' ')
                word += line[i++];
        }
        words.push_back(word);
    }
    return words;
}

// The contents depend on n alone, so equal sizes give equal files. Steps of 7 run through all 26
// letters before repeating, and i / 251 shifts the pattern by one letter every 251 bytes, so
// blocks at different offsets tend to differ. Bytes 0 to 4 are a, h, o, v, c; byte 251 is (1757 +
// 1) % 26 = 16, a q.
static std::string pattern_bytes(long n)
{
    std::string data(n, '\0');
    for (long i = 0; i < n; i++)
        data[i] = (char)('a' + (i * 7 + i / 251) % 26);
    return data;
}

// A time to be set once the whole tree stands, since creating an entry moves the time of the
// directory it is put in.
struct pending_time {
    std::string path;
    long seconds, nanoseconds;
};

// Each line is a kind, a path below root and further words: d directory, f file, l symbolic link,
// p fifo, h hard link. A directory must come before its contents, and a file before the hard links
// to it. "f a x m=600" makes a file a that holds x with mode 0600. An assertion that fails ends
// this function, not the caller, and leaves the tree half built.
void make_tree(const std::string &root, const std::string &description)
{
    std::vector<pending_time> times;
    std::istringstream lines(description);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> w = split_words(line);
        if (w.empty())
            continue;
        ASSERT_GE(w.size(), 2u) << line;
        std::string path = root + "/" + w[1];
        // -1 means not given: owner and mode then stay as created. The time has a real default, so
        // that entries described without t= agree between two trees.
        long mode = -1, seconds = BASE_TIME, nanoseconds = 0, size = -1;
        int uid = -1, gid = -1;
        std::string content, text;
        bool has_content = false;
        for (size_t i = 2; i < w.size(); i++) {
            const std::string &word = w[i];
            if (word.rfind("m=", 0) == 0)
                mode = strtol(word.c_str() + 2, nullptr, 8);
            else if (word.rfind("t=", 0) == 0)
                sscanf(word.c_str() + 2, "%ld.%ld", &seconds, &nanoseconds);
            else if (word.rfind("size=", 0) == 0)
                size = strtol(word.c_str() + 5, nullptr, 10);
            else if (word.rfind("o=", 0) == 0)
                sscanf(word.c_str() + 2, "%d:%d", &uid, &gid);
            else {
                // The mark in front of a quoted word keeps it from matching the prefixes above, so
                // "m=1" in quotes is content. If several words are content, the last one counts.
                content = word[0] == '\x01' ? word.substr(1) : word;
                has_content = true;
            }
        }
        const std::string &kind = w[0];
        if (kind == "d") {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
        } else if (kind == "f") {
            // size= takes precedence over a content word; with neither, the file is empty.
            write_file(path, size >= 0 ? pattern_bytes(size) : content);
            chmod(path.c_str(), 0644);
        } else if (kind == "l") {
            ASSERT_TRUE(has_content) << line;
            ASSERT_EQ(symlink(content.c_str(), path.c_str()), 0) << path;
        } else if (kind == "p") {
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
        } else if (kind == "h") {
            ASSERT_TRUE(has_content) << line;
            // The content word is the existing name, relative to root like the path itself.
            ASSERT_EQ(link((root + "/" + content).c_str(), path.c_str()), 0) << path;
            continue;  // the entry it names has its attributes
        } else {
            FAIL() << "unknown kind in " << line;
        }
        // Owner before mode: a change of owner clears the set-id bits.
        if (uid >= 0) {
            // With o= holding just a uid, gid is still -1, which lchown takes as leave unchanged.
            ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path;
        }
        if (mode >= 0) {
            ASSERT_EQ(fchmodat(AT_FDCWD, path.c_str(), mode, 0), 0) << path;
        }
        times.push_back({path, seconds, nanoseconds});
    }
    // Children first, so that setting them does not move their parent's time.
    for (auto it = times.rbegin(); it != times.rend(); ++it) {
        timespec ts[2] = {{it->seconds, it->nanoseconds}, {it->seconds, it->nanoseconds}};
        ASSERT_EQ(utimensat(AT_FDCWD, it->path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << it->path;
    }
    // The root comes last, as it is the parent of the top entries and has no line of its own.
    timespec ts[2] = {{BASE_TIME, 0}, {BASE_TIME, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, root.c_str(), ts, 0), 0) << root;
}

// Keeps an entry on one line by escaping newlines, and keeps failure messages short: up to 64
// bytes are shown as they are, longer data as its size and a hash. Two long contents thus compare
// by size and hash, not byte by byte.
static std::string quoted(const std::string &data)
{
    if (data.size() > 64) {
        unsigned long hash = 5381;
        for (unsigned char c : data)
            hash = hash * 33 + c;
        return std::to_string(data.size()) + " bytes #" + std::to_string(hash % 1000000007);
    }
    std::string q = "\"";
    for (char c : data) {
        if (c == '\n')
            q += "\\n";
        else if (c == '"' || c == '\\')
            q += std::string("\\") + c;
        else
            q += c;
    }
    return q + "\"";
}

// One entry of a described tree: its line, and its inode for the groups.
struct described_entry {
    std::string line;
    // An inode number is unique within one file system, so a group is known by device and inode
    // together.
    dev_t dev;
    ino_t ino;
    bool grouped;  // a non-directory with more than one name
};

// " x=NAME=VALUE,..." for the attributes of path, or "".
static std::string attributes_of(const std::string &path)
{
    std::vector<char> names(65536);
    ssize_t n = llistxattr(path.c_str(), names.data(), names.size());
    std::vector<std::string> found;
    // The list is a run of names, each ended by a null, so the step is the name's length plus one.
    // A failed call gives -1, and the loop does not start.
    for (ssize_t at = 0; n > 0 && at < n; at += (ssize_t)strlen(&names[at]) + 1) {
        std::string name = &names[at];
        // The system may put this label on files by itself, so it says nothing about what was
        // mirrored.
        if (name == "security.selinux")
            continue;
        std::vector<char> value(65536);
        ssize_t length = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        std::string v(value.data(), length < 0 ? 0 : (size_t)length);
        // Blanks and commas separate the parts of a line, so a value that holds one, or an
        // unprintable byte, is shown in hex: "a b" becomes 0x612062. An empty value becomes a bare
        // 0x.
        bool text = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
            return c > ' ' && c < 127 && c != ',';
        });
        if (!text) {
            std::string hex = "0x";
            for (unsigned char c : v) {
                char byte[4];
                snprintf(byte, sizeof byte, "%02x", c);
                hex += byte;
            }
            v = hex;
        }
        found.push_back(name + "=" + v);
    }
    // The system promises no order for the list; sorted, equal sets give equal text.
    std::sort(found.begin(), found.end());
    std::string marker;
    for (const std::string &f : found)
        marker += (marker.empty() ? " x=" : ",") + f;
    return marker;
}

// Adds the entries below rel to lines, a directory's own line before those of its contents. base
// stays the same through the recursion while rel grows, so the lines hold paths relative to the
// root and two trees in different places can be compared. A directory that cannot be opened shows
// no contents.
static void describe_dir(const std::string &base, const std::string &rel,
                         std::vector<described_entry> &lines, bool with_times, bool with_owner,
                         int extras)
{
    std::string dir = rel.empty() ? base : base + "/" + rel;
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    // readdir's order is up to the file system. The names are also collected before the recursion
    // starts, so no directory stays open while deeper ones are read.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        std::string r = rel.empty() ? name : rel + "/" + name;
        std::string path = base + "/" + r;
        struct stat sb;
        if (lstat(path.c_str(), &sb) != 0) {
            // An entry that cannot be examined still gets a line, so that it shows up as a
            // difference instead of dropping out.
            lines.push_back({"? " + r, 0, 0, false});
            continue;
        }
        char mode[16];
        snprintf(mode, sizeof mode, "%04o", (unsigned)(sb.st_mode & 07777));
        std::string line;
        if (S_ISDIR(sb.st_mode))
            line = "d " + r + " " + mode;
        else if (S_ISREG(sb.st_mode))
            line = "f " + r + " " + mode + " " + quoted(read_file(path));
        else if (S_ISLNK(sb.st_mode)) {
            char text[8192];
            ssize_t n = readlink(path.c_str(), text, sizeof text);
            // readlink adds no terminating null, so the text is cut by the length returned. The
            // mode is left out for links.
            line = "l " + r + " -> " + std::string(text, n < 0 ? 0 : n);
        } else if (S_ISFIFO(sb.st_mode))
            line = "p " + r + " " + mode;
        else
            line = "s " + r + " " + mode;
        if (with_times) {
            line += " t=" + std::to_string((long)sb.st_mtime);
            // Whole seconds are shown without a fraction, so descriptions that set no nanoseconds
            // stay short.
            if (sb.st_mtim.tv_nsec != 0) {
                char fraction[16];
                snprintf(fraction, sizeof fraction, ".%09ld", (long)sb.st_mtim.tv_nsec);
                line += fraction;
            }
        }
        if (with_owner)
            line += " o=" + std::to_string(sb.st_uid) + ":" + std::to_string(sb.st_gid);
        if (extras & DESCRIBE_XATTRS)
            line += attributes_of(path);
        // A directory's link count can pass one through its subdirectories, so directories are
        // kept out of the groups.
        lines.push_back({line, sb.st_dev, sb.st_ino, !S_ISDIR(sb.st_mode) && sb.st_nlink > 1});
        if (S_ISDIR(sb.st_mode))
            describe_dir(base, r, lines, with_times, with_owner, extras);
    }
}

// The name of an entry's line ("kind NAME ...").
static std::string name_of(const std::string &line)
{
    // The search starts after the kind and its blank: in "f d1/a 0644" it finds the blank after
    // d1/a. A name that itself holds a blank would be cut there.
    size_t end = line.find(' ', 2);
    return line.substr(2, end == std::string::npos ? std::string::npos : end - 2);
}

// One line per entry, each ended by a newline, so an empty or missing root gives "" and counting
// newlines counts entries. Comparing two results as strings compares the trees in whatever the
// flags bring in; hard links are told apart from copies with DESCRIBE_LINKS alone.
std::string describe_tree(const std::string &root, bool with_times, bool with_owner, int extras)
{
    std::vector<described_entry> lines;
    describe_dir(root, "", lines, with_times, with_owner, extras);
    if (extras & DESCRIBE_LINKS) {
        // Every name of a group gets its first name; a group of one name
        // (the others outside the tree) is no group here.
        std::vector<size_t> first(lines.size(), SIZE_MAX);
        // Counts, at the index of a group's first name, the names of that group found in this
        // tree.
        std::vector<int> names(lines.size(), 0);
        for (size_t i = 0; i < lines.size(); i++) {
            if (!lines[i].grouped)
                continue;
            // j runs up to i itself, so a name with no earlier partner becomes its own first. With
            // a and b linked, first is 0 for both and names[0] is 2, and both lines get h=a.
            for (size_t j = 0; j <= i; j++)
                if (lines[j].grouped && lines[j].dev == lines[i].dev && lines[j].ino == lines[i].ino) {
                    first[i] = j;
                    names[j]++;
                    break;
                }
        }
        for (size_t i = 0; i < lines.size(); i++)
            if (first[i] != SIZE_MAX && names[first[i]] > 1)
                lines[i].line += " h=" + name_of(lines[first[i]].line);
    }
    std::string text;
    for (const described_entry &e : lines)
        text += e.line + "\n";
    return text;
}

// Empties the directory open as fd and everything below it, then closes fd.
// It works by descriptor, one directory open at a time, so that paths longer
// than a system call takes and trees deeper than the descriptor limit go
// too; a directory's mode is opened up before it is entered, so that one
// left unreadable or read-only goes as well. On the way up, ".." leads back:
// nothing else renames these directories while the test ends. A directory
// that cannot be entered or removed is passed over after one try.
struct removal_level {
    std::string name;                 // in the level above; "" for the start
    std::vector<std::string> failed;  // subdirectories passed over here
};

// At the top of the loop fd is the directory that levels.back() stands for. A subdirectory that is
// not empty is entered, and once nothing is left to enter, the loop goes up and removes the
// directory it came from. A negative fd, as from a failed open, makes the function do nothing.
static void remove_below(int fd)
{
    std::vector<removal_level> levels(1);
    while (fd >= 0) {
        // This reference is good until levels grows or shrinks, so it must not be used after the
        // push_back or pop_back below.
        std::vector<std::string> &failed = levels.back().failed;
        std::string subdir;
        // closedir closes the descriptor it was given; the duplicate leaves fd open for the calls
        // relative to it.
        if (DIR *d = fdopendir(dup(fd))) {
            while (dirent *e = readdir(d)) {
                const char *name = e->d_name;
                if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
                    continue;
                struct stat sb;
                if (fstatat(fd, name, &sb, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                if (!S_ISDIR(sb.st_mode))
                    unlinkat(fd, name, 0);
                else if (subdir.empty() && unlinkat(fd, name, AT_REMOVEDIR) != 0 &&
                         std::find(failed.begin(), failed.end(), name) == failed.end())
                    subdir = name;
            }
            closedir(d);
        }
        int next = -1;  // none: back at the start, and done
        if (!subdir.empty()) {
            fchmodat(fd, subdir.c_str(), 0700, 0);
            next = openat(fd, subdir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (next >= 0) {
                levels.push_back({subdir, {}});
            } else {
                failed.push_back(subdir);
                next = dup(fd);  // list this level again, without it
            }
        } else if (levels.size() > 1) {
            next = openat(fd, "..", O_RDONLY | O_DIRECTORY);
            // Copied before the pop, because the removal from the level above still needs the
            // name.
            std::string name = levels.back().name;
            levels.pop_back();
            if (next >= 0 && unlinkat(next, name.c_str(), AT_REMOVEDIR) != 0)
                levels.back().failed.push_back(name);
        }
        close(fd);
        fd = next;
    }
}

// The start directory needs its mode opened up here, as remove_below does that just for the
// directories it finds. Failures are not reported; TearDown checks whether the root is gone.
static void remove_tree(const std::string &path)
{
    chmod(path.c_str(), 0700);
    remove_below(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    rmdir(path.c_str());
}

void tree_test::SetUp()
{
    // The descriptions' modes are the modes the trees get, whatever the
    // caller's umask (077 is common for root).
    umask(022);
    const char *tmpdir = getenv("TMPDIR");
    // mkdtemp writes the final name into the string it is given, hence a copy that can be changed.
    // An empty TMPDIR counts as unset.
    std::string templ = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/tolvern-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr) << templ << ": " << strerror(errno);
    root = templ;
    // mkdtemp creates the directory with mode 0700.
    chmod(root.c_str(), 0755);  // reachable for unprivileged runs
    src = root + "/src";
    dst = root + "/dst";
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
    // Both roots start alike, so that an untouched pair has nothing to do.
    timespec ts[2] = {{BASE_TIME, 0}, {BASE_TIME, 0}};
    utimensat(AT_FDCWD, src.c_str(), ts, 0);
    utimensat(AT_FDCWD, dst.c_str(), ts, 0);
    // Made before the test looks at its root, which it then always holds.
    own_binary = "";
    if (running_as_root()) {
        // Another uid may not be able to reach the directory the program was built in, so root
        // puts a copy in the test's own root. start uses it when a run asks for a uid.
        own_binary = root + "/.tolvern";
        write_file(own_binary, read_file(TOLVERN_BINARY));
        ASSERT_EQ(chmod(own_binary.c_str(), 0755), 0);
    }
}

void tree_test::TearDown()
{
    remove_tree(root);
    EXPECT_NE(access(root.c_str(), F_OK), 0) << root << " is left";
}

// Returns "" if rows can run as that uid, otherwise the reason to skip them. The attempt is made
// in a child, since a process that has given up root cannot take it back.
std::string tree_test::nobody_unavailable() const
{
    if (!running_as_root())
        return "needs root to run as uid 65534";
    pid_t pid = fork();
    if (pid == 0) {
        // The order matters: after setuid the process may no longer change its groups. access
        // checks by the real uid, which setuid called by root changes too.
        if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)
            _exit(2);
        _exit(access(own_binary.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return "";
    return "uid 65534 cannot reach " + root + " (set TMPDIR to a directory it can search)";
}

// Replaces $S, $T and $R by the source, the target and the test's root; a dollar sign before
// anything else stays. The text put in is not searched again.
std::string tree_test::expand(const std::string &text) const
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '$' && i + 1 < text.size()) {
            char c = text[i + 1];
            if (c == 'S' || c == 'T' || c == 'R') {
                out += c == 'S' ? src : c == 'T' ? dst : root;
                i++;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Lets a whole test run use another thread count through the environment. A call with its own -j
// argument keeps it, and the pair goes in front, before the paths.
std::vector<std::string> with_jobs(std::vector<std::string> args)
{
    const char *jobs = getenv("TOLVERN_TEST_JOBS");
    if (jobs && *jobs && std::find(args.begin(), args.end(), "-j") == args.end())
        args.insert(args.begin(), {"-j", jobs});
    return args;
}

// Returns while the program is still running; finish must be called to reap the child and to
// collect and remove its output files. tag keeps apart the files of runs that overlap.
background_run tree_test::start(const std::vector<std::string> &args, const run_options &options,
                                const std::string &tag)
{
    bool own = options.uid >= 0 && !own_binary.empty();
    std::vector<std::string> words{own ? own_binary : TOLVERN_BINARY};
    for (const std::string &a : with_jobs(args))
        words.push_back(expand(a));
    std::vector<char *> argv;
    // argv points into the strings of words, so words must not change from here until execv.
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    std::string cwd = options.cwd.empty() ? root : expand(options.cwd);

    // Output goes to files, so that a large log never blocks the child.
    std::string out_path = root + "/." + tag + "out", err_path = root + "/." + tag + "err";
    pid_t pid = fork();
    if (pid == 0) {
        // The files are opened before the uid changes, so the child can write its output even
        // where its new uid could not create a file.
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        if (chdir(cwd.c_str()) != 0)
            _exit(120);
        // The limits are set before root is given up, as raising a hard limit needs privilege. The
        // file size limit also covers the two output files.
        if (options.nofile >= 0) {
            rlimit l{(rlim_t)options.nofile, (rlim_t)options.nofile};
            setrlimit(RLIMIT_NOFILE, &l);
        }
        if (options.fsize >= 0) {
            rlimit l{(rlim_t)options.fsize, (rlim_t)options.fsize};
            setrlimit(RLIMIT_FSIZE, &l);
        }
        if (options.address_space >= 0) {
            rlimit l{(rlim_t)options.address_space, (rlim_t)options.address_space};
            setrlimit(RLIMIT_AS, &l);
        }
        // Groups before uid, for once the uid is changed the process may no longer set them.
        if (options.gid >= 0 && (setgroups(0, nullptr), setgid(options.gid) != 0))
            _exit(121);
        if (options.uid >= 0 && setuid(options.uid) != 0)
            _exit(122);
        execv(argv[0], argv.data());
        // Reached just when execv fails. The codes 120, 121, 122 and 127 show in the result's
        // status which step failed.
        _exit(127);
    }
    return background_run{pid, out_path, err_path};
}

// With signal number 0 it just waits for the run to end. The output is read after waitpid, when
// the program can write no more. A run ended by a signal gives 128 plus its number, as in a shell:
// signal 9 gives 137.
run_result finish(background_run *b, int signal_number)
{
    if (signal_number != 0)
        kill(b->pid, signal_number);
    int status = 0;
    waitpid(b->pid, &status, 0);
    run_result r;
    r.out = read_file(b->out_path);
    r.err = read_file(b->err_path);
    unlink(b->out_path.c_str());
    unlink(b->err_path.c_str());
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

run_result tree_test::run(const std::vector<std::string> &args, const run_options &options)
{
    background_run b = start(args, options, "std");
    return finish(&b, 0);
}

// Runs the program in a forked child without exec, so that setup can set hooks such as
// link_fault_point and the child sees the test's variables as they were at the fork. What it
// changes there does not reach the test process. Unlike start, it does not expand $S, $T or $R in
// args.
background_run start_in_process(const std::string &root, std::vector<std::string> args,
                                void (*setup)(), const std::string &tag)
{
    args = with_jobs(args);
    args.insert(args.begin(), "tolvern");
    std::string out_path = root + "/." + tag + "out", err_path = root + "/." + tag + "err";
    // Text still buffered here would be copied into the child and written out a second time when
    // freopen flushes the old stream.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        if (!freopen(out_path.c_str(), "w", stdout) || !freopen(err_path.c_str(), "w", stderr))
            _exit(120);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        setup();
        int rc = run_program((int)args.size(), argv.data());
        fflush(stdout);
        fflush(stderr);
        // _exit skips the exit handlers and static destructors inherited from the test process. It
        // does not flush stdio either, hence the two calls above.
        _exit(rc);
    }
    return background_run{pid, out_path, err_path};
}

run_result run_in_process(const std::string &root, std::vector<std::string> args,
                          void (*setup)())
{
    background_run b = start_in_process(root, args, setup, "");
    return finish(&b, 0);
}

// Makes outputs comparable by replacing what stands between "Elapsed time " and the next comma:
// "Elapsed time 0:00:07, rc 1" becomes "Elapsed time 0:00:00, rc 1". Without a comma the rest
// stays as it is.
std::string without_elapsed(const std::string &out)
{
    std::string got;
    static const std::string elapsed = "Elapsed time ";
    size_t at = 0;
    for (size_t found; (found = out.find(elapsed, at)) != std::string::npos;) {
        size_t end = out.find(',', found);
        if (end == std::string::npos)
            break;
        got += out.substr(at, found - at) + elapsed + "0:00:00";
        // Goes on at the comma, which is copied with the next piece or with the rest at the end.
        at = end;
    }
    return got + out.substr(at);
}

// The expected texts may hold $S, $T and $R, and the real output holds the paths. EXPECT rather
// than ASSERT, so that one failure shows output, errors and status together.
void tree_test::expect_run(const run_result &r, int status, const std::string &out,
                           const std::string &err)
{
    EXPECT_EQ(without_elapsed(r.out), expand(out));
    EXPECT_EQ(r.err, expand(err));
    EXPECT_EQ(r.status, status);
}

void tree_test::expect_mirrored(bool with_times, bool with_owner)
{
    EXPECT_EQ(describe_tree(dst, with_times, with_owner), describe_tree(src, with_times, with_owner));
}

std::string banner(const std::string &source, const std::string &target, bool inspect)
{
    return "\n\nMirroring " + source + " to " + target + (inspect ? ", inspect mode" : "") + "\n";
}

std::string core_dump(bool big_endian)
{
    // The start of a 64-bit ELF header. The literal is split after \x7f because the E would
    // otherwise be read as another hex digit, and the length is given since such strings may hold
    // nulls.
    std::string head("\x7f" "ELF\x02\x01\x01", 7);
    // Byte 5 names the byte order, and the two-byte file type at offset 16 has to follow it: type
    // 4, a core file, is 04 00 in little-endian and 00 04 in big-endian. Padding to 64 bytes
    // completes the header's size.
    head[5] = big_endian ? 2 : 1;
    head.resize(16, '\0');
    head += big_endian ? std::string("\0\x04", 2) : std::string("\x04\0", 2);
    head.resize(64, '\0');
    return head + "registers and memory";
}

// The whole root is replaced, so its path changes: paths built from root, src or dst before this
// call are stale after it. Rows therefore write $S, $T and $R, which are expanded later.
void tree_test::fresh_trees(const std::string &source, const std::string &target)
{
    TearDown();
    SetUp();
    make_tree(src, source);
    make_tree(dst, target);
}

// Compares device numbers to tell whether /dev/shm can serve as a second file system; false too if
// either cannot be examined.
bool tree_test::shm_elsewhere() const
{
    struct stat shm, here;
    return stat("/dev/shm", &shm) == 0 && stat(root.c_str(), &here) == 0 && shm.st_dev != here.st_dev;
}

// The leading \x01 keeps these two from being equal to a tree description that a row might give.
const char *const E2E_MIRRORED = "\x01mirrored";
const char *const E2E_UNCHANGED = "\x01unchanged";

// Builds the described tree for real and describes that, so modes, times and links a row leaves
// out get the same defaults as in make_tree. The scratch tree lies beside src and dst, so it does
// not show in their descriptions, and it is removed so that the next call can create it again.
std::string tree_test::described(const std::string &description, bool with_times,
                                 bool with_owner, int extras)
{
    std::string want = root + "/.want";
    mkdir(want.c_str(), 0755);
    make_tree(want, description);
    std::string d = describe_tree(want, with_times, with_owner, extras);
    remove_tree(want);
    return d;
}

// Each row gets new trees, and a failed expectation does not stop the rows after it. Rows that
// need a user the test cannot provide are skipped with the reason.
void tree_test::run_rows(const std::vector<e2e_row> &rows)
{
    for (const e2e_row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string why = r.as_nobody ? nobody_unavailable()
                          : r.needs_root && !running_as_root() ? "needs root"
                                                               : "";
        if (!why.empty()) {
            skip_row(r.name, why);
            continue;
        }
        fresh_trees(r.source, r.target);
        run_options options;
        if (r.as_nobody) {
            // Covers the whole root, with the program's copy in it, so that the run can write its
            // trees. It comes before prepare, so what prepare creates belongs to the test's own
            // user.
            give_tree(root, NOBODY);
            options.uid = options.gid = NOBODY;
        }
        if (r.prepare)
            r.prepare();
        // Both descriptions are taken after prepare and before the run, so its changes count as
        // the starting state.
        std::string source_before = describe_tree(src, r.with_times, r.with_owner, r.extras);
        std::string target_before = describe_tree(dst, r.with_times, r.with_owner, r.extras);
        expect_run(run(r.args, options), r.status, r.out, r.err);
        std::string want = r.target_after == E2E_MIRRORED    ? source_before
                           : r.target_after == E2E_UNCHANGED ? target_before
                                                             : described(r.target_after, r.with_times,
                                                                         r.with_owner, r.extras);
        EXPECT_EQ(describe_tree(dst, r.with_times, r.with_owner, r.extras), want);
        EXPECT_EQ(describe_tree(src, r.with_times, r.with_owner, r.extras), source_before);
        // An empty expectation means that the tree has no entries or does not exist, since
        // describe_tree gives "" for both.
        for (const auto &[path, after] : r.trees)
            EXPECT_EQ(describe_tree(expand(path), r.with_times, r.with_owner, r.extras),
                      after.empty() ? "" : described(after, r.with_times, r.with_owner, r.extras))
                << path;
        // Last, because check may run the program again, as the hard link rows do, and the
        // comparisons above are about the first run.
        if (r.check)
            r.check();
    }
}
