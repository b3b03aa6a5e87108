// recipes.cpp - reads the recipes out of the README and the manual page, and
// runs them as cron and systemd would (see recipes.h).
#include "recipes.h"

#include "harness.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstring>
#include <sstream>

// Collects shell recipes from a README, example units and a manual page, rewrites their paths to
// lie under a scratch root, and runs them the way cron, systemd or a plain shell would. The two
// collectors give each recipe a source position, its text and the path it is to be installed at,
// if it names one. The substitution functions turn that text into something that stays under the
// root. The runners parse a cron file, unit file or script, build one quoted shell line per
// command under an emptied environment, and return a verdict holding success and the output
// gathered.
static bool starts_with(const std::string &text, const std::string &prefix)
{
    // The count is clamped to the text's length, so a text shorter than the prefix simply compares
    // unequal.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// "# /path" on the first line, or the second after "#!".
static std::string install_path(const std::string &text)
{
    std::vector<std::string> lines = lines_of(text);
    size_t at = !lines.empty() && starts_with(lines[0], "#!") ? 1 : 0;
    // "# /etc/cron.d/x (root)" has its space at index 15, so 13 characters from index 2 give
    // "/etc/cron.d/x". With no space after the path, find returns npos and the count runs to the
    // end of the line.
    if (at < lines.size() && starts_with(lines[at], "# /"))
        return lines[at].substr(2, lines[at].find(' ', 2) - 2);
    return "";
}

static recipe make_recipe(const std::string &where, const std::string &text)
{
    return {where, text, install_path(text)};
}

std::vector<recipe> readme_recipes()
{
    std::vector<recipe> found;
    std::vector<std::string> lines = lines_of(read_file(TOLVERN_SOURCE_DIR "/README.md"));
    bool fenced = false, marked = false;
    size_t start = 0;
    std::string text;
    for (size_t n = 0; n < lines.size(); n++) {
        const std::string &line = lines[n];
        // Unmarked blocks are tracked too; otherwise their closing fence would be taken for an
        // opening one.
        if (!fenced && starts_with(line, "```")) {
            std::istringstream info(line.substr(3));
            marked = false;
            // The marker must be a word of its own after the backquotes: "```sh recipe" is
            // collected, "```sh recipes" is not.
            for (std::string word; info >> word;)
                marked = marked || word == "recipe";
            fenced = true;
            start = n + 2;
            text.clear();
        } else if (fenced && line == "```") {
            if (marked)
                found.push_back(make_recipe("README.md:" + std::to_string(start), text));
            fenced = false;
        } else if (fenced) {
            text += line + "\n";
        }
    }
    // The example units are recipes as whole files. Their install path is set here, since it comes
    // from the unit's name and not from a heading in the text.
    for (const char *unit : {"tolvern-nightly.service", "tolvern-nightly.timer", "tolvern-watch.service"}) {
        std::string name = std::string("examples/") + unit;
        found.push_back({name, read_file(TOLVERN_SOURCE_DIR "/" + name),
                         std::string("/etc/systemd/system/") + unit});
    }
    return found;
}

// A line of an .EX block as the page shows it. An escape not read here
// fails the test rather than pass through as written.
static std::string roff_text(const std::string &line, const std::string &where)
{
    // No escape in the table begins another, so the order of the entries does not matter. "\&"
    // prints nothing, hence the empty text.
    static const struct {
        const char *escape, *text;
    } escapes[] = {{"\\-", "-"}, {"\\e", "\\"}, {"\\&", ""}, {"\\(aq", "'"}, {"\\(dq", "\""}};
    std::string out;
    for (size_t i = 0; i < line.size();) {
        // Ordinary characters are copied one at a time, while an escape moves i by its own length,
        // so "a\-b\(aqc" becomes "a-b'c".
        if (line[i] != '\\') {
            out += line[i++];
            continue;
        }
        bool known = false;
        for (const auto &e : escapes) {
            if (line.compare(i, strlen(e.escape), e.escape) == 0) {
                out += e.text;
                i += strlen(e.escape);
                known = true;
                break;
            }
        }
        if (!known) {
            ADD_FAILURE() << where << ": roff escape the recipe test does not read: " << line;
            // Copying the backslash and stepping past it keeps the loop moving after the failure
            // has been recorded.
            out += line[i++];
        }
    }
    return out;
}

std::vector<recipe> man_page_recipes()
{
    std::vector<recipe> found;
    std::vector<std::string> lines = lines_of(read_file(TOLVERN_SOURCE_DIR "/doc/tolvern.1"));
    bool marked = false, inside = false;
    size_t start = 0;
    std::string text;
    for (size_t n = 0; n < lines.size(); n++) {
        const std::string &line = lines[n];
        // The line looked for is a roff comment, so the marker does not show on the printed page.
        // It stays in force until an .EX block has been opened and closed.
        if (line == ".\\\" recipe") {
            marked = true;
        } else if (marked && line == ".EX") {
            inside = true;
            start = n + 2;
            text.clear();
        } else if (inside && line == ".EE") {
            found.push_back(make_recipe("doc/tolvern.1:" + std::to_string(start), text));
            // Clearing both flags means the next .EX block needs a marker of its own.
            marked = inside = false;
        } else if (inside) {
            text += roff_text(line, "doc/tolvern.1:" + std::to_string(n + 1)) + "\n";
        }
    }
    return found;
}

// Only the program itself is listed under the bin directories, so "/usr/bin/env" in a recipe still
// names the real one.
static const char *const moved_prefixes[] = {
    "/srv", "/backup", "/home", "/etc", "/var", "/run/lock", "/usr/local/sbin",
    "/usr/bin/tolvern", "/usr/local/bin/tolvern",
};

// The cast is needed because isalnum is undefined for negative values, which a plain char can hold
// for non-ASCII bytes.
static bool name_char(char c)
{
    return isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
}

// Puts root before each moved path that starts a word: not inside another
// path (/backup/home) nor a longer name (/homes).
static std::string substitute_paths(const std::string &root, const std::string &line)
{
    std::string out;
    for (size_t i = 0; i < line.size(); i++) {
        // With root "/r", "cp /srv/a /backup/home" becomes "cp /r/srv/a /r/backup/home": the slash
        // of "/a" follows a name character, and so does that of "/home".
        bool starts_word = i == 0 || !(name_char(line[i - 1]) || line[i - 1] == '/' ||
                                       line[i - 1] == '$' || line[i - 1] == '~');
        if (line[i] == '/' && starts_word) {
            for (const char *prefix : moved_prefixes) {
                size_t end = i + strlen(prefix);
                // The character after the prefix must not continue the name, so "/etc/x" and
                // "/etc" at the end of the line match but "/etcetera" does not.
                if (line.compare(i, strlen(prefix), prefix) == 0 &&
                    (end == line.size() || !name_char(line[end]))) {
                    out += root;
                    // One root is enough; the path itself is then copied by the ordinary code
                    // below, character by character.
                    break;
                }
            }
        }
        out += line[i];
    }
    return out;
}

// Lists the directories under the root first and the real ones after, so a program placed in the
// root wins while system tools are still found. With root "/r", "/usr/bin:/bin" becomes
// "/r/usr/bin:/r/bin:/usr/bin:/bin".
std::string substitute_path_list(const std::string &root, const std::string &dirs)
{
    std::vector<std::string> list;
    std::istringstream in(dirs);
    for (std::string dir; std::getline(in, dir, ':');)
        list.push_back(dir);
    std::string out;
    for (const std::string &dir : list)
        out += root + dir + ":";
    for (const std::string &dir : list)
        out += dir + ":";
    // Both loops end an entry with a colon; the last one is dropped because an empty PATH entry
    // means the current directory.
    out.pop_back();
    return out;
}

std::string substitute(const std::string &root, const std::string &text)
{
    std::string out;
    for (const std::string &line : lines_of(text)) {
        // The value is the offset just past the equals sign, with 0 meaning that the line does not
        // set PATH. PATH lines go through the list function because directories such as /usr/bin
        // are not among the moved prefixes.
        size_t value = starts_with(line, "PATH=")          ? 5
                       : starts_with(line, "export PATH=") ? 12
                                                           : 0;
        if (value)
            out += line.substr(0, value) + substitute_path_list(root, line.substr(value));
        else
            out += substitute_paths(root, line);
        out += "\n";
    }
    return out;
}

// Makes one literal shell word. A single quote cannot be escaped inside single quotes, so it
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string sh_quote(const std::string &word)
{
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

static long file_size(const std::string &path)
{
    return static_cast<long>(read_file(path).size());
}

// Cron's % rule: an unescaped % ends the command, and what follows it, with
// each further % a newline, is its standard input; \% is a %.
static void split_percent(const std::string &line, std::string &command, std::string &input)
{
    // "date +\%F%a%b" gives the command "date +%F" and the input "a", newline, "b". The first bare
    // % only switches to the input; later ones add the newline.
    command.clear();
    input.clear();
    bool in_input = false;
    for (size_t i = 0; i < line.size(); i++) {
        std::string &to = in_input ? input : command;
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '%') {
            to += '%';
            i++;
        } else if (line[i] == '%') {
            if (in_input)
                input += '\n';
            in_input = true;
        } else {
            to += line[i];
        }
    }
}

// Runs each job of a system crontab once, in file order, without looking at its schedule. Success
// means silence, as cron mails whatever a job prints: exit statuses are not examined, and output
// or new mail makes the verdict fail.
verdict run_as_cron(const std::string &root, const std::string &cron_file)
{
    // Debian's cron: SHELL, PATH, HOME and LOGNAME, then the file's own.
    std::vector<std::string> environment = {
        "SHELL=/bin/sh", "PATH=" + substitute_path_list(root, "/usr/bin:/bin"), "HOME=" + root};
    verdict v{true, ""};
    // The size before the run marks where new mail starts, so messages left by earlier runs are
    // not counted. This relies on the mail file only growing.
    long mailed = file_size(root + "/mail");
    for (const std::string &line : lines_of(read_file(cron_file))) {
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            continue;
        std::istringstream in(line);
        // Five time fields and then the user, as in "0 3 * * * root command"; the user is passed
        // on as LOGNAME.
        std::string fields[6];
        for (std::string &field : fields)
            in >> field;
        if (fields[0].find('=') != std::string::npos) {
            // Assignments affect the jobs below them. They are appended, and env lets the last
            // setting of a name win, so a PATH in the file overrides the default one.
            environment.push_back(line.substr(first));
            continue;
        }
        std::string rest;
        std::getline(in, rest);
        std::string command, input;
        split_percent(rest.substr(rest.find_first_not_of(" \t")), command, input);
        // printf %s hands over the input exactly, adding no newline and reading no % in it as a
        // format. The pipe also gives a job without input an empty stdin.
        std::string shell_command = "cd " + sh_quote(root) + " && printf %s " + sh_quote(input) +
                                    " | env -i LOGNAME=" + sh_quote(fields[5]);
        for (const std::string &assignment : environment)
            shell_command += " " + sh_quote(assignment);
        shell_command += " /bin/sh -c " + sh_quote(command) + " 2>&1";
        v.said += shell(shell_command).out;
    }
    std::string mail = read_file(root + "/mail");
    v.said += mail.substr(static_cast<size_t>(mailed));
    v.success = v.said.empty();
    return v;
}

// The unit's lines with continuations joined, as systemd joins them.
static std::vector<std::string> unit_lines(const std::string &text)
{
    std::vector<std::string> joined;
    std::string pending;
    for (std::string line : lines_of(text)) {
        if (pending.empty() && (starts_with(line, "#") || starts_with(line, ";")))
            continue;
        if (!line.empty() && line.back() == '\\') {
            // The backslash becomes a space, so words on either side of the line break stay
            // separate.
            line.back() = ' ';
            pending += line;
            continue;
        }
        joined.push_back(pending + line);
        pending.clear();
    }
    return joined;
}

// An Exec line's words as systemd reads them: quotes, backslash escapes,
// %% for % (another specifier fails the test), ${NAME} and a word $NAME from
// the environment, which these units leave empty, $$ for $.
static std::vector<std::string> exec_words(const std::string &line, const std::string &unit)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        if (isspace(static_cast<unsigned char>(line[i]))) {
            i++;
            continue;
        }
        std::string word;
        char quote = 0;
        // Whitespace ends a word only outside quotes. Quotes are removed as they are read, so
        // --name="a b" is the single word --name=a b, and a bare "" still yields an empty
        // argument.
        for (; i < line.size() && (quote || !isspace(static_cast<unsigned char>(line[i]))); i++) {
            char c = line[i];
            if (c == '\\' && i + 1 < line.size())
                word += line[++i];
            else if (quote && c == quote)
                quote = 0;
            else if (!quote && (c == '"' || c == '\''))
                quote = c;
            else
                word += c;
        }
        std::string expanded;
        for (size_t k = 0; k < word.size(); k++) {
            if (word[k] == '%') {
                if (k + 1 < word.size() && word[k + 1] == '%')
                    expanded += '%';
                else
                    ADD_FAILURE() << unit << ": a specifier the recipe test does not expand: " << line;
                // Steps over the character after the %, both for %% and for a specifier that has
                // just been reported.
                k++;
            } else if (word.compare(k, 2, "$$") == 0) {
                expanded += '$';
                k++;
            } else if (word.compare(k, 2, "${") == 0 && word.find('}', k) != std::string::npos) {
                // Jumps to the closing brace, so the reference expands to nothing while the text
                // around it stays: "a${X}b" becomes "ab".
                k = word.find('}', k);
            } else {
                expanded += word[k];
            }
        }
        bool whole_variable = expanded.size() > 1 && expanded[0] == '$' &&
                              (isalpha(static_cast<unsigned char>(expanded[1])) || expanded[1] == '_');
        if (!whole_variable)
            words.push_back(expanded);
    }
    return words;
}

// A Type=notify service's command, as systemd runs it: started with
// NOTIFY_SOCKET naming a socket of the root, then, once it said READY=1,
// stopped with SIGTERM as `systemctl stop` does. Its status, or that of an
// end before it was ready; its output in *said.
static int run_notify_service(const std::string &root, const std::string &shell_command,
                              std::string *said)
{
    std::string socket_path = root + "/notify.sock", out_path = root + "/notify.out";
    // A socket file left by an earlier run would make bind fail.
    unlink(socket_path.c_str());
    // The socket is bound before the fork, so the service cannot report before there is something
    // to receive it. Close-on-exec keeps the descriptor out of the service itself.
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    if (sock < 0 || bind(sock, (sockaddr *)&address, sizeof address) != 0) {
        ADD_FAILURE() << socket_path << ": " << strerror(errno);
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // A process group of its own lets the later kill(-pid) reach the service's children as
        // well as the service.
        setpgid(0, 0);
        // The command itself in this process, so that its status is the one
        // waited for: "cd / && env ..." with the env run by exec.
        std::string text = "exec >" + sh_quote(out_path) + " 2>&1 </dev/null; " + shell_command;
        // Depends on the "cd / && env " wording built in run_as_systemd; the two must change
        // together. Without the exec, the shell could remain as the parent, and its status and
        // signal handling would stand in for the service's.
        text.replace(text.find("&& env "), 7, "&& exec env ");
        execl("/bin/sh", "sh", "-c", text.c_str(), (char *)nullptr);
        _exit(127);
    }
    int status = -1;
    bool ready = false;
    // Up to 600 rounds, each waiting at most 50 ms in poll, bound the wait at about 30 seconds.
    // Checking for an exit first means a service that dies early is noticed without waiting that
    // out.
    for (int waited = 0; waited < 30000 && !ready; waited += 50) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            break;
        pollfd p{sock, POLLIN, 0};
        char text[256];
        if (poll(&p, 1, 50) == 1) {
            ssize_t n = recv(sock, text, sizeof text, 0);
            ready = n > 0 && std::string(text, n).find("READY=1") != std::string::npos;
        }
    }
    // A status still at -1 means the service was never reaped, so it is running and must be
    // stopped. If the loop already reaped it, signalling or waiting again would be wrong, as the
    // pid is no longer ours.
    if (ready || status == -1) {
        kill(-pid, SIGTERM);
        waitpid(pid, &status, 0);
    }
    close(sock);
    unlink(socket_path.c_str());
    *said += read_file(out_path);
    unlink(out_path.c_str());
    // Death by signal is reported as a shell does: SIGTERM, 15, gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads the [Service] section first and runs afterwards, so Type and SuccessExitStatus apply
// wherever they stand in it. Commands run in the order pre, start, post, and the first failure
// that is not ignored ends the run.
verdict run_as_systemd(const std::string &root, const std::string &unit_file)
{
    bool notify = false;
    std::vector<std::string> pre, start, post;
    // Status 0 is always accepted and the unit adds to it: "SuccessExitStatus=1 2" gives 0, 1 and
    // 2.
    std::vector<int> success_status = {0};
    bool in_service = false;
    for (const std::string &line : unit_lines(read_file(unit_file))) {
        if (starts_with(line, "[")) {
            in_service = line == "[Service]";
            continue;
        }
        size_t eq = line.find('=');
        if (!in_service || eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "ExecStartPre")
            pre.push_back(value);
        else if (key == "ExecStart")
            start.push_back(value);
        else if (key == "ExecStartPost")
            post.push_back(value);
        else if (key == "Type")
            notify = value == "notify";
        else if (key == "SuccessExitStatus")
            for (std::istringstream in(value); in;) {
                int status;
                if (in >> status)
                    success_status.push_back(status);
            }
    }
    std::string path = substitute_path_list(root, "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    verdict v{true, ""};
    for (const std::vector<std::string> *commands : {&pre, &start, &post}) {
        for (std::string command : *commands) {
            // A leading "-" means that a failing status does not fail the unit. It is removed
            // before the prefix check, so "-+command" is still reported.
            bool ignore_failure = starts_with(command, "-");
            if (ignore_failure)
                command.erase(0, 1);
            if (strchr("@+!:", command[0]))
                ADD_FAILURE() << unit_file << ": an Exec prefix the recipe test does not take: " << command;
            std::string shell_command = "cd / && env -i PATH=" + sh_quote(path);
            if (notify && commands == &start)
                shell_command += " NOTIFY_SOCKET=" + sh_quote(root + "/notify.sock");
            // The words are already split and expanded, so quoting each one stops the shell from
            // interpreting them a second time.
            for (const std::string &word : exec_words(command, unit_file))
                shell_command += " " + sh_quote(word);
            shell_result r;
            if (notify && commands == &start)
                r.status = run_notify_service(root, shell_command, &v.said);
            else
                r = shell(shell_command + " </dev/null 2>&1"), v.said += r.out;
            bool ok = false;
            for (int status : success_status)
                ok = ok || r.status == status;
            if (!ok && !ignore_failure) {
                v.said += "unit failed: status " + std::to_string(r.status) + " from " + command + "\n";
                v.success = false;
                return v;
            }
        }
    }
    return v;
}

// Runs the text as one script from the root. Status 1 passes as well as 0, and the status is
// appended to the output so that a caller can tell the two apart.
verdict run_commands(const std::string &root, const std::string &text)
{
    shell_result r = shell("cd " + sh_quote(root) + " && env -i HOME=" + sh_quote(root) + " PATH=" +
                           sh_quote(substitute_path_list(root, "/usr/local/bin:/usr/bin:/bin")) +
                           " /bin/sh -c " + sh_quote(text) + " </dev/null 2>&1");
    return {r.status == 0 || r.status == 1, r.out + "status " + std::to_string(r.status) + "\n"};
}
