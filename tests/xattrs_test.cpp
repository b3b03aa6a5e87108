// xattrs_test.cpp - -X: user.*, trusted.* and security.* attributes and
// ACLs mirrored on every kind, stale ones removed, a capability kept across
// a change of owner, and the refusals of a target that cannot hold them.
#include "harness.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/xattr.h>

#include <algorithm>
#include <thread>

namespace {

// One extended attribute to plant on an entry. The value is a std::string so that binary data with
// zero bytes, such as an ACL or a capability set, keeps its full size.
struct attribute {
    const char *path;  // below the tree's root
    const char *name;
    std::string value;
};

// Sets the attributes in the given order on entries that must already exist. lsetxattr acts on a
// link itself, not on what it points to, and flags of 0 create or replace. A failed assertion
// leaves this helper but not the test that called it.
void set_attributes(const std::string &root, const std::vector<attribute> &attributes)
{
    for (const attribute &a : attributes) {
        std::string path = root + "/" + a.path;
        ASSERT_EQ(lsetxattr(path.c_str(), a.name, a.value.data(), a.value.size(), 0), 0)
            << path << " " << a.name << ": " << strerror(errno);
    }
}

// The attributes below root, one sorted line "path name=hex" each.
void describe_below(const std::string &root, const std::string &rel,
                    std::vector<std::string> &lines)
{
    std::string path = rel.empty() ? root : root + "/" + rel;
    char names[4096];
    // The names come back one after another, each ended by a zero byte, which is why the loop
    // steps by strlen + 1. A failed call returns -1, so the loop is not entered and the entry adds
    // no lines of its own.
    ssize_t n = llistxattr(path.c_str(), names, sizeof names);
    for (const char *name = names; n > 0 && name < names + n; name += strlen(name) + 1) {
        char value[1024];
        ssize_t length = lgetxattr(path.c_str(), name, value, sizeof value);
        std::string hex;
        for (ssize_t i = 0; i < length; i++) {
            char byte[4];
            // Without the cast a byte of 0x80 or more could be sign-extended and print as
            // ffffff80, which the four-byte buffer would cut short. The value "1" gives 31.
            snprintf(byte, sizeof byte, "%02x", (unsigned char)value[i]);
            hex += byte;
        }
        lines.push_back((rel.empty() ? "." : rel) + " " + name + "=" + hex);
    }
    struct stat sb;
    if (lstat(path.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
        return;
    // Only the names are taken from this listing: from the third character of a line up to the
    // next space. Each line has to end in a newline for the scan to advance.
    std::string listing = describe_tree(path, false, false);
    for (size_t at = 0; at < listing.size();) {
        size_t end = listing.find('\n', at);
        std::string line = listing.substr(at, end - at);
        at = end + 1;
        std::string name = line.substr(2, line.find(' ', 2) - 2);
        // A name with a slash lies deeper and is reached by the recursion into its own directory;
        // taking it here too would list its attributes twice.
        if (name.find('/') == std::string::npos)
            describe_below(root, rel.empty() ? name : rel + "/" + name, lines);
    }
}

// Paths in the result are relative, with "." for the root itself, so the strings for a source and
// a target can be compared directly. A tree without attributes gives an empty string.
std::string describe_attributes(const std::string &root)
{
    std::vector<std::string> lines;
    describe_below(root, "", lines);
    // Neither the order of attribute names nor that of directory entries is guaranteed, so two
    // equal trees could otherwise give different text.
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    return text;
}

// A POSIX ACL as the kernel stores it: owner rw, user 1000 rw, group r,
// mask rw, others r (the mode's group bits become the mask's: 0664).
std::string acl_with_user_1000()
{
    // Each entry is 8 bytes without padding, so the value is a 4-byte version followed by 5 * 8
    // bytes, 44 in all. The kernel wants the entries in ascending tag order, and 0xffffffff stands
    // for no id in those that name no particular user.
    struct entry {
        uint16_t tag, perm;
        uint32_t id;
    } entries[] = {{0x01, 6, 0xffffffff}, {0x02, 6, 1000}, {0x04, 4, 0xffffffff},
                   {0x10, 6, 0xffffffff}, {0x20, 4, 0xffffffff}};
    uint32_t version = 2;
    std::string value((const char *)&version, sizeof version);
    value.append((const char *)entries, sizeof entries);
    return value;
}

// cap_net_bind_service,cap_net_admin=ep, as a revision 2 capability set.
std::string net_capabilities()
{
    // The first word joins the revision with the effective flag in bit 0. The second holds the
    // permitted capabilities 0 to 31: bits 10 and 12 make 0x1400. The inheritable word and both
    // upper words stay 0, for 20 bytes in all.
    uint32_t data[5] = {0x02000000 | 1, (1u << 10) | (1u << 12), 0, 0, 0};
    return std::string((const char *)data, sizeof data);
}

}  // namespace

using xattrs = tree_test;


TEST_F(xattrs, mirrored_set_and_removed)
{
    const std::string xattrs_line = "Setting xattrs for ------> ";
    const std::string file_and_dir = "f a x\nd d\nf d/in y";
    // A row: the attributes set on the trees before the run, the entries
    // each run compares, the first run's statistics after that count;
    // mirrored, else the target keeps its attributes, and then a second run
    // finds nothing to do.
    auto row = [&](const char *name, const std::string &source, const std::string &target,
                   const std::vector<attribute> &source_attributes,
                   const std::vector<attribute> &target_attributes,
                   const std::vector<std::string> &options, const std::string &out, int rc,
                   long entries, const std::string &statistics, bool mirrored, bool root_only) {
        std::vector<std::string> args = options;
        args.insert(args.end(), {"-e", "none", "$S", "$T"});
        bool inspect = std::find(args.begin(), args.end(), "-i") != args.end();
        e2e_row r{name, source, target, args, rc,
                  banner("$S", "$T", inspect) + out + report(rc, compared(entries) + statistics),
                  "", mirrored ? E2E_MIRRORED : E2E_UNCHANGED};
        r.extras = DESCRIBE_XATTRS;
        r.needs_root = root_only;  // trusted.* attributes, capabilities and owners
        r.prepare = [this, source_attributes, target_attributes] {
            set_attributes(src, source_attributes);
            set_attributes(dst, target_attributes);
        };
        if (mirrored)
            r.check = [this, args, entries] {
                expect_run(run(args), 0, banner() + report(0, compared(entries)));
            };
        return r;
    };
    run_rows({
        row("user attributes on a first mirror", file_and_dir, "",
            {{"a", "user.one", "1"}, {"d", "user.two", "2"}, {"d/in", "user.three", "3"}}, {},
            {"-X"},
            "Creating file -----------> $T/a\nCreating directory ------> $T/d\n"
            "Setting times for -------> $T\n",
            1, 4, statistic("created", 3) + small_copy_bytes(), true, false),
        row("user attributes set and a stale one removed", file_and_dir, file_and_dir,
            {{"a", "user.one", "1"}, {"d", "user.two", "2"}},
            {{"d", "user.two", "old"}, {"d", "user.gone", "x"}, {"d/in", "user.gone", "y"}}, {"-X"},
            xattrs_line + "$T/a\n" + xattrs_line + "$T/d/in\n" + xattrs_line + "$T/d\n", 1,
            4, "", true, false),
        row("-v names the attributes set and removed", file_and_dir, file_and_dir,
            {{"a", "user.one", "1"}, {"d", "user.two", "2"}},
            {{"d", "user.two", "old"}, {"d", "user.gone", "x"}}, {"-X", "-v"},
            xattrs_line + "$T/a : user.one\n" + xattrs_line + "$T/d : user.two -user.gone\n", 1,
            4, "", true, false),
        row("inspect mode shows the changes and makes none", file_and_dir, file_and_dir,
            {{"a", "user.one", "1"}}, {{"d", "user.gone", "x"}}, {"-X", "-i"},
            xattrs_line + "$T/a\n" + xattrs_line + "$T/d\n", 1, 4, "", false, false),
        row("without -X no attribute is read", file_and_dir, file_and_dir,
            {{"a", "user.one", "1"}}, {{"d", "user.gone", "x"}}, {}, "", 0, 4, "", false,
            false),
        row("an access ACL on a file, a default ACL on a directory", "f a x m=0664\nd d",
            "f a x m=0664\nd d",
            {{"a", "system.posix_acl_access", acl_with_user_1000()},
             {"d", "system.posix_acl_default", acl_with_user_1000()}},
            {}, {"-X"}, xattrs_line + "$T/a\n" + xattrs_line + "$T/d\n", 1, 3, "", true,
            false),
        // A change of owner clears the capability: it is set after the owner.
        row("a capability on a file owned by another user", "f a x o=1000:1000", "f a x",
            {{"a", "security.capability", net_capabilities()}}, {}, {"-X"},
            "Setting owner for -------> $T/a : 1000.1000\n" + xattrs_line + "$T/a\n", 1,
            2, "", true, true),
        row("a new file with a capability and another owner", "f a x o=1000:1000", "",
            {{"a", "security.capability", net_capabilities()}}, {}, {"-X"},
            "Creating file -----------> $T/a\nSetting times for -------> $T\n", 1,
            2, statistic("created", 1) + small_copy_bytes(), true, true),
        row("trusted attributes on a file, a link and a pipe", "f a x\nl l foo\np p",
            "f a x\nl l foo\np p",
            {{"a", "trusted.a", "1"}, {"l", "trusted.l", "2"}, {"p", "trusted.p", "3"}}, {},
            {"-X"}, xattrs_line + "$T/a\n" + xattrs_line + "$T/l\n" + xattrs_line + "$T/p\n", 1,
            4, "", true, true),
        row("a new link and pipe get theirs silently", "l l foo\np p", "",
            {{"l", "trusted.l", "2"}, {"p", "trusted.p", "3"}}, {}, {"-X"},
            "Setting link ------------> $T/l as foo\nCreating named pipe -----> $T/p\n"
            "Setting times for -------> $T\n",
            1, 3, statistic("created", 2), true, true),
    });
}

// A target that refuses an attribute: each entry reports the first refusal
// once, with the system's reason, and the pair ends with the entry's error;
// what it could set it sets. The next run meets the same refusal.
TEST_F(xattrs, refused_by_the_target)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to mount a ramfs, or to run as uid 65534";
    // Shared start of both error texts; each row adds the system's reason. The ramfs row has two
    // attributes that would be refused but expects a single message.
    const char *const refused = "setxattr failed\n$T/a: ";
    struct row {
        const char *name;
        std::vector<attribute> source_attributes;
        bool ramfs;  // else run as uid 65534
        std::string err;
        // The value "1" is the byte 0x31, hence user.one=31.
        std::string kept;  // the target's attributes afterwards
    } rows[] = {
        // Ramfs has no attributes at all; this kernel's tmpfs has user.* ones.
        {"a file system without attributes", {{"a", "user.one", "1"}, {"a", "user.two", "2"}},
         true, std::string(refused) + "Operation not supported\n", ""},
        // A capability needs the privilege; trusted.* ones it cannot even see.
        {"a capability as uid 65534",
         {{"a", "user.one", "1"}, {"a", "security.capability", net_capabilities()},
          {"a", "trusted.hidden", "3"}},
         false, std::string(refused) + "Operation not permitted\n", "a user.one=31\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        if (!r.ramfs && !nobody_unavailable().empty()) {
            skip_row(r.name, nobody_unavailable());
            continue;
        }
        // The fixture is torn down and set up by hand because all rows share one test, and each
        // needs trees untouched by the row before.
        TearDown();
        SetUp();
        make_tree(src, "f a x");
        run_options options;
        if (!r.ramfs) {
            give_tree(root, NOBODY);  // first: a change of owner clears a capability
            options.uid = options.gid = NOBODY;
        }
        // This happens while the test still acts as root, which trusted.* attributes and
        // capabilities require; only the program under test runs as uid 65534.
        set_attributes(src, r.source_attributes);
        // unshare changes the mount namespace of the calling thread alone. A thread per row keeps
        // the ramfs out of sight of the main thread, and the mount goes away with the namespace.
        // Runs and checks must stay in this thread, as elsewhere the target's path leads to the
        // directory underneath.
        std::thread walker([&] {
            if (r.ramfs) {
                // A failed assertion here returns from the lambda, which ends the thread and skips
                // the rest of the row's checks.
                ASSERT_EQ(unshare(CLONE_NEWNS), 0);
                // Where / is a shared mount, the new namespace would pass the ramfs on to the
                // original one; making every mount private first prevents that.
                ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
                ASSERT_EQ(mount("ramfs", dst.c_str(), "ramfs", 0, "mode=0755"), 0);
                // The root of the new mount is a different directory with a modification time of
                // its own, so it is set again here.
                set_time(dst);
            }
            const std::vector<std::string> args{"-X", "-e", "none", "$S", "$T"};
            expect_run(run(args, options), 2,
                       banner() + "Creating file -----------> $T/a\n" +
                           "Setting times for -------> $T\n" +
                           report(-6, compared(2) + statistic("created", 1) + small_copy_bytes()),
                       r.err);
            EXPECT_EQ(describe_attributes(dst), r.kept);
            expect_mirrored(true, r.ramfs);
            // The file now exists, so this run reports an attempt to set attributes instead of a
            // creation and has no created count, but it fails with the same error and status.
            expect_run(run(args, options), 2,
                       banner() + "Setting xattrs for ------> $T/a\n" + report(-6, compared(2)),
                       r.err);
        });
        // The lambda holds references to the row and its options, so the thread has to end before
        // the next row begins.
        walker.join();
    }
}
