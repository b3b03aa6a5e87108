// recipes_test.cpp - every script, cron file and unit of the README and the
// manual page, as written there, run as cron and systemd run them, on a
// good source, then a missing one, an empty one (no marker) and a changed
// one. A missing or empty source must leave the mirror and what it keeps
// as they were and be judged a failure (a unit that fails, a cron job that
// sends mail); a good one must be mirrored and judged a success.
//
// The recipes are read from the docs themselves (recipes.h says how they
// are marked) with one substitution: every path they work on (below /srv,
// /backup, /home, /etc, /var, /run/lock, /usr/local/sbin, and
// /usr/bin/tolvern, /usr/local/bin/tolvern) gets a temporary root R in
// front, and a PATH, set by the recipe or given by cron or systemd, lists
// R's copies of its directories before the directories themselves. The
// built binary stands in R/usr/bin (as the Debian package installs it) in
// one run and in R/usr/local/bin (as `cmake --install` does) in another;
// R/usr/bin/mail keeps in R/mail what it is sent.
#include "harness.h"
#include "recipes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

namespace {

// How a row's job is started: "cron:FILE", "unit:FILE" (installed paths,
// before the substitution) or "sh:TEXT" (the commands recipe holding TEXT).
struct job_row {
    const char *doc;      // "README.md" or "doc/tolvern.1"
    const char *start;
    const char *prepare;  // commands run first, after the substitution too
    const char *setup;    // a commands recipe holding this text, run after prepare, or ""
    const char *source;
    const char *mirror;   // equals the source after a good run
    const char *guarded;  // unchanged by a failed run
    const char *old;      // made before the failed runs; only a good run may remove it
    const char *kept;     // where a good run keeps the file it removes, or ""
    const char *fresh;    // removed before each run, or ""
};

const job_row rows[] = {
    {"README.md", "cron:/etc/cron.d/mirror-home", "", "home.except <<'EOF'", "/home",
     "/backup/home", "/backup/home", "", "", ""},
    {"README.md", "unit:/etc/systemd/system/tolvern-nightly.service", "mkdir -p /backup/data", "",
     "/srv/data", "/backup/data", "/backup/data", "", "", ""},
    {"README.md", "unit:/etc/systemd/system/tolvern-data-kept.service",
     "mkdir -p /backup/data /backup/.removed", "", "/srv/data", "/backup/data", "/backup/data",
     "/backup/.removed/2000-01-01", "/backup/.removed", ""},
    {"README.md", "cron:/etc/cron.d/tolvern-data-kept", "mkdir -p /backup/data /backup/.removed", "",
     "/srv/data", "/backup/data", "/backup/data", "/backup/.removed/2000-01-01", "/backup/.removed",
     ""},
    {"README.md", "cron:/etc/cron.d/tolvern-data",
     "mkdir -p /backup/data /var/lib/prometheus/node-exporter", "", "/srv/data", "/backup/data",
     "/backup/data", "", "", ""},
    {"README.md", "unit:/etc/systemd/system/tolvern-watch.service", "mkdir -p /backup/data", "",
     "/srv/data", "/backup/data", "/backup/data", "", "", ""},
    {"README.md", "unit:/etc/systemd/system/snapshot-data.service", "", "", "/srv/data",
     "/backup/snap/latest", "/backup/snap", "/backup/snap/2000-01-01", "", ""},
    {"README.md", "cron:/etc/cron.d/snapshot-data", "", "", "/srv/data", "/backup/snap/latest",
     "/backup/snap", "/backup/snap/2000-01-01", "", ""},
    {"doc/tolvern.1", "cron:/etc/cron.d/mirror-home", "mkdir -p /backup/home", "", "/home",
     "/backup/home", "/backup/home", "", "", ""},
    {"doc/tolvern.1", "cron:/etc/cron.d/tolvern-data-kept", "mkdir -p /backup/data /backup/.removed",
     "", "/srv/data", "/backup/data", "/backup/data", "/backup/.removed/2000-01-01",
     "/backup/.removed", ""},
    {"doc/tolvern.1", "sh:--link-dest", "mkdir -p /backup/snap && cp -a /srv/data /backup/snap/2026-12-23",
     "", "/srv/data", "/backup/snap/2026-12-24", "/backup/snap/2026-12-23", "", "",
     "/backup/snap/2026-12-24"},
};

const char good_source[] = "f .tolvern-source\nd sub\nf sub/a one\nf b two\n";
const char changed_source[] = "f .tolvern-source\nd sub\nf sub/a one-changed\nf c three\n";

std::vector<recipe> recipes_of(const std::string &doc)
{
    return doc == "README.md" ? readme_recipes() : man_page_recipes();
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The commands recipe that holds text.
const recipe *commands_holding(const std::vector<recipe> &recipes, const std::string &text)
{
    for (const recipe &r : recipes)
        if (r.path.empty() && r.text.find(text) != std::string::npos)
            return &r;
    return nullptr;
}

class recipes_test : public tree_test {
protected:
    // A fresh R for one set of recipes: the system's directories, the built
    // binary in bin_dir, the recipes with a path installed there.
    void install(const std::vector<recipe> &recipes, const std::string &bin_dir)
    {
        r_root = root + "/r" + std::to_string(++roots);
        ASSERT_EQ(shell("mkdir -p " + sh_quote(r_root) + "/run/lock " + sh_quote(r_root) +
                        "/var/log " + sh_quote(r_root) + "/usr/bin " + sh_quote(r_root) +
                        "/usr/local/bin " + sh_quote(r_root) + "/usr/share/man/man1")
                      .status,
                  0);
        ASSERT_EQ(symlink(TOLVERN_BINARY, (r_root + bin_dir + "/tolvern").c_str()), 0);
        write_file(r_root + "/usr/bin/mail",
                   "#!/bin/sh\n{ echo \"mail $*\"; cat; } >>" + sh_quote(r_root + "/mail") + "\n");
        chmod((r_root + "/usr/bin/mail").c_str(), 0755);
        write_file(r_root + "/usr/share/man/man1/tolvern.1", read_file(TOLVERN_SOURCE_DIR "/doc/tolvern.1"));
        for (const recipe &r : recipes) {
            if (r.path.empty())
                continue;
            std::string path = r_root + r.path;
            ASSERT_EQ(shell("mkdir -p " + sh_quote(path.substr(0, path.rfind('/')))).status, 0);
            write_file(path, substitute(r_root, r.text));
            chmod(path.c_str(), starts_with_shebang(r.text) ? 0755 : 0644);
        }
    }

    static bool starts_with_shebang(const std::string &text) { return text.compare(0, 2, "#!") == 0; }

    void set_source(const job_row &row, const char *description)
    {
        std::string source = r_root + row.source;
        ASSERT_EQ(shell("rm -rf " + sh_quote(source) + " && mkdir -p " + sh_quote(source)).status, 0);
        if (description)
            make_tree(source, description);
    }

    verdict run_job(const job_row &row, const std::vector<recipe> &recipes)
    {
        if (*row.fresh)
            shell("rm -rf " + sh_quote(r_root + row.fresh));
        std::string start = row.start;
        std::string what = start.substr(start.find(':') + 1);
        if (start.compare(0, 5, "cron:") == 0)
            return run_as_cron(r_root, r_root + what);
        if (start.compare(0, 5, "unit:") == 0)
            return run_as_systemd(r_root, r_root + what);
        const recipe *commands = commands_holding(recipes, what);
        if (!commands)
            return {false, "no commands recipe holds " + what + "\n"};
        return run_commands(r_root, substitute(r_root, commands->text));
    }

    std::string tree(const char *path) { return describe_tree(realpath_of(r_root + path)); }

    static std::string realpath_of(const std::string &path)
    {
        char resolved[PATH_MAX];
        return realpath(path.c_str(), resolved) ? resolved : path + " (unresolved)";
    }

    void expect_mirrored_by(const job_row &row, const verdict &v, const char *step)
    {
        SCOPED_TRACE(step);
        EXPECT_TRUE(v.success) << v.said;
        EXPECT_EQ(tree(row.mirror), describe_tree(r_root + row.source));
    }

    // One row on one layout: a good night, a missing source, an empty one,
    // and a changed one.
    void run_row(const job_row &row, const std::string &bin_dir)
    {
        std::vector<recipe> recipes = recipes_of(row.doc);
        install(recipes, bin_dir);
        if (HasFatalFailure())
            return;
        set_source(row, good_source);
        if (*row.prepare) {
            ASSERT_EQ(run_commands(r_root, substitute(r_root, row.prepare)).said, "status 0\n");
        }
        if (*row.setup) {
            const recipe *setup = commands_holding(recipes, row.setup);
            ASSERT_NE(setup, nullptr) << "no commands recipe holds " << row.setup;
            verdict v = run_commands(r_root, substitute(r_root, setup->text));
            ASSERT_TRUE(v.success) << setup->where << ":\n" << v.said;
        }
        expect_mirrored_by(row, run_job(row, recipes), "a good source");

        if (*row.old) {
            ASSERT_EQ(mkdir((r_root + row.old).c_str(), 0755), 0);
            set_time(r_root + row.old, 946684800);  // 2000-01-01
        }
        std::string guarded = tree(row.guarded);
        for (const char *description : {(const char *)nullptr, ""}) {
            SCOPED_TRACE(description ? "an empty source" : "a missing source");
            if (description)
                set_source(row, description);
            else
                shell("rm -rf " + sh_quote(r_root + row.source));
            verdict v = run_job(row, recipes);
            EXPECT_FALSE(v.success) << "judged a success:\n" << v.said;
            EXPECT_EQ(tree(row.guarded), guarded);
            if (*row.old) {
                EXPECT_TRUE(exists(r_root + row.old)) << row.old << " removed";
            }
        }

        set_source(row, changed_source);
        expect_mirrored_by(row, run_job(row, recipes), "a changed source");
        if (*row.old) {
            EXPECT_FALSE(exists(r_root + row.old)) << row.old << " not removed";
        }
        if (*row.kept) {
            EXPECT_NE(shell("find " + sh_quote(r_root + row.kept) + " -name b -type f").out, "")
                << "the removed file b is not kept below " << row.kept;
        }
    }

    std::string r_root;
    int roots = 0;
};

// The layouts whose binary a tolvern installed on this machine could stand
// in for: the recipes' PATHs also search the real directories.
std::string shadowed_layout(const std::string &bin_dir)
{
    const char *other = bin_dir == "/usr/bin" ? "/usr/local/bin/tolvern" : "/usr/bin/tolvern";
    return access(other, F_OK) == 0 ? std::string(other) + " is installed here" : "";
}

}  // namespace

TEST_F(recipes_test, a_missing_or_empty_source_fails_and_leaves_the_mirror)
{
    for (const char *bin_dir : {"/usr/bin", "/usr/local/bin"}) {
        std::string why = shadowed_layout(bin_dir);
        if (!why.empty()) {
            skip_row(std::string("tolvern in ") + bin_dir, why);
            continue;
        }
        for (const job_row &row : rows) {
            SCOPED_TRACE(std::string(row.doc) + " " + row.start + ", tolvern in " + bin_dir);
            run_row(row, bin_dir);
        }
    }
}

// Each recipe is run by a row, or named by one that is (a script, an
// exception file); timers are only verified.
TEST_F(recipes_test, every_recipe_is_run)
{
    for (const char *doc : {"README.md", "doc/tolvern.1"}) {
        std::vector<recipe> recipes = recipes_of(doc);
        std::set<const recipe *> run;
        for (const job_row &row : rows) {
            if (doc != std::string(row.doc))
                continue;
            std::string start = row.start;
            std::string what = start.substr(start.find(':') + 1);
            for (const recipe &r : recipes) {
                if (start[0] == 's' ? r.path.empty() && r.text.find(what) != std::string::npos : r.path == what)
                    run.insert(&r);
                if (*row.setup && r.path.empty() && r.text.find(row.setup) != std::string::npos)
                    run.insert(&r);
            }
        }
        // What a run recipe names is used too: a script, an exception file.
        for (size_t before = 0; before != run.size();) {
            before = run.size();
            for (const recipe &r : recipes)
                for (const recipe *by : std::set<const recipe *>(run))
                    if (!r.path.empty() && by->text.find(r.path) != std::string::npos)
                        run.insert(&r);
        }
        for (const recipe &r : recipes) {
            bool timer = r.path.size() > 6 && r.path.compare(r.path.size() - 6, 6, ".timer") == 0;
            EXPECT_TRUE(run.count(&r) || timer) << r.where << ": a recipe no row runs:\n" << r.text;
        }
        EXPECT_GE(recipes.size(), 3u) << doc << ": its recipes are no longer marked";
    }
}

TEST_F(recipes_test, units_pass_systemd_analyze_verify)
{
    if (shell("command -v systemd-analyze >/dev/null").status != 0) {
        skip_row("systemd-analyze verify", "systemd-analyze is not installed (Debian: systemd)");
        return;
    }
    // Documentation=man:tolvern(1) is checked with man when there is one.
    bool have_man = shell("command -v man >/dev/null").status == 0;
    for (const char *doc : {"README.md", "doc/tolvern.1"}) {
        std::vector<recipe> recipes = recipes_of(doc);
        install(recipes, "/usr/bin");
        if (HasFatalFailure())
            return;
        for (const recipe &r : recipes) {
            if (r.path.compare(0, 20, "/etc/systemd/system/") != 0)
                continue;
            shell_result v = shell("cd " + sh_quote(r_root) + " && MANPATH=" + sh_quote(r_root + "/usr/share/man") +
                                   " systemd-analyze verify" + (have_man ? "" : " --man=no") + " " +
                                   sh_quote(r_root + r.path) + " 2>&1");
            EXPECT_EQ(v.status, 0) << r.where << ":\n" << v.out;
            EXPECT_EQ(v.out, "") << r.where;
        }
    }
}
