// dir_rules.cpp - the filter files of one directory, named by the dir-merge
// rules: read as the walk enters the directory (from the source, or from
// the target for a directory only the target holds, which is being
// removed), their rules put ahead of the inherited ones in a new chain for
// the directory's entries. A file that cannot be read, or holds a refused
// rule, fails the directory: it is not entered, never with part of its
// rules.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "actions.h"
#include "exclude_pattern.h"
#include "filter_rules.h"
#include "printable.h"
#include "walk.h"

struct chain_context {
    rule_chain *chain;
    int slot;
    const char *dir;  // relative to the pair's root, "" for the root
};

static int take_chain_rule(const parsed_rule *rule, void *context, const char **why)
{
    const chain_context *c = (const chain_context *)context;
    return add_chain_rule(c->chain, c->slot, rule, c->dir, why);
}

// Reads one file into chain (made above up when first needed). 0, or -1
// with f filled.
static int read_one(int dir_fd, int slot, const char *dir, const rule_chain *up, rule_chain **chain,
                    rules_failure *f)
{
    f->slot = slot;
    f->why = nullptr;
    f->refused = nullptr;
    // Not through a link, nor from a pipe or a device: the rules are the
    // tree's own, and a refused line is printed.
    int fd = openat(dir_fd, dir_merge_name(slot), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW |
                                                      O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP)
            errno = 0;  // a link
        return errno == ENOENT ? 0 : -1;
    }
    struct stat sb;
    int unread = fstat(fd, &sb) != 0;
    if (unread || !S_ISREG(sb.st_mode)) {
        int saved = unread ? errno : 0;
        close(fd);  // read only: nothing of ours to lose
        errno = saved;
        return -1;
    }
    FILE *in = fdopen(fd, "r");
    if (in == nullptr) {
        int saved = errno;
        close(fd);  // read only: nothing of ours to lose
        errno = saved;
        return -1;
    }
    int rc = 0;
    if (*chain == nullptr && (*chain = new_chain(up)) == nullptr) {
        errno = ENOMEM;
        rc = -1;
    }
    chain_context c{*chain, slot, dir};
    if (rc == 0)
        rc = read_rule_lines(in, RULES_FULL, RULE_EXCLUDE, take_chain_rule, &c, &f->line, &f->why,
                             &f->refused);
    int saved = errno;
    fclose(in);
    errno = saved;
    return rc;
}

int read_dir_rules(int dir_fd, const char *dir, const rule_chain *up, rule_chain **out,
                   rules_failure *f)
{
    *out = nullptr;
    for (int slot = 0; slot < dir_merge_count; slot++)
        if (read_one(dir_fd, slot, dir, up, out, f) != 0) {
            int saved = errno;
            free_chain(*out);
            *out = nullptr;
            errno = saved;
            return -1;
        }
    return 0;
}

int enter_dir_rules(int side, walk_node *node, int dir_fd, rule_chain **mine)
{
    *mine = nullptr;
    if (dir_merge_count == 0)
        return 0;
    const char *dir = node->depth > 0 ? walker.target_path + exclude_root_at : "";
    rules_failure f;
    if (read_dir_rules(dir_fd, dir, node->rules, mine, &f) != 0) {
        int saved = errno;
        std::string file = side == SIDE_SOURCE ? walker.source_path : walker.target_path;
        if (file != "/")
            file += "/";
        file += dir_merge_name(f.slot);
        if (f.why == nullptr)
            log_err("Filter file %s: %s\n", printable(file.c_str()),
                    saved != 0 ? strerror(saved) : "Not a regular file");
        else
            log_err("Wrong rule on line %d of filter file %s (%s): %s\n", f.line,
                    printable(file.c_str()), f.why, printable(f.refused));
        free(f.refused);
        no_actions();
        return RC_LIST;
    }
    if (*mine != nullptr)
        node->rules = *mine;
    return 0;
}
