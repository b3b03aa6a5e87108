// exception_match_fuzz.cpp - builds a target tree and an exception table
// from the input, walks the tree as the program does (names of a directory
// in byte order, a subtree before its next sibling, excluded entries not
// entered) and checks every lookup against the table itself: a visited path
// that the table names gets its entry, exactly once; an unnamed path with an
// entry below it has exception_below; a node marked as having no more
// exceptions has none at or below it. The walk runs twice, as two pairs.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "exceptions.h"
#include "walk.h"

namespace {

struct reader {
    const uint8_t *data;
    size_t size;
    size_t at;
    int next() { return at < size ? data[at++] : -1; }
};

// Bytes below and above "/", where the walk order and plain byte order of
// whole paths part ways.
const char alphabet[8] = {'a', 'b', '.', '-', '!', ' ', '\x80', '\xff'};

struct tree_node {
    std::string path;
    std::set<std::string> names;  // std::string orders bytes as strcmp does
};

std::vector<tree_node> tree;
std::map<std::string, exception_entry> table;
std::map<std::string, int> found;

void check(bool ok)
{
    if (!ok)
        abort();
}

void add_entry(const std::string &path, int option)
{
    exception_entry e{};
    e.excluded = option == 0;
    e.keep_listing = option == 1;
    e.keep_owner = option == 2;
    e.keep_mode = option == 3;
    table.emplace(path, e);
}

int node_of(const std::string &path)
{
    for (size_t i = 0; i < tree.size(); i++)
        if (tree[i].path == path)
            return (int)i;
    tree.push_back(tree_node{path, {}});
    return (int)tree.size() - 1;
}

void build(reader *r)
{
    tree.assign(1, tree_node{"/t", {}});
    table.clear();
    while (tree.size() < 64) {
        int op = r->next(), parent = r->next(), length = r->next();
        if (op < 0 || parent < 0 || length < 0)
            break;
        parent %= (int)tree.size();
        std::string name;
        for (int i = 0; i < 1 + length % 4; i++) {
            int c = r->next();
            if (c < 0)
                break;
            name += alphabet[c % 8];
        }
        if (name.empty())
            break;
        std::string parent_path = tree[parent].path;
        std::string path = parent_path + "/" + name;
        tree[parent].names.insert(name);
        node_of(path);
        switch (op % 8) {
        case 2: add_entry(path, 0); break;
        case 3: add_entry(path, 1 + (op >> 3) % 3); break;
        case 4: add_entry(path + "/", 0); break;
        case 5: add_entry(path + alphabet[(op >> 3) % 8], 1); break;
        case 6: add_entry(parent_path, 1 + (op >> 3) % 3); break;
        case 7: add_entry((op & 8 ? "/s" : "/u") + path.substr(2), 0); break;
        }
    }
}

bool below(const std::string &entry, const std::string &path)
{
    return entry.size() > path.size() && entry.compare(0, path.size(), path) == 0 &&
           entry[path.size()] == '/';
}

void visit(int index, int inherited)
{
    const std::string path = tree[index].path;  // a copy: tree may grow
    walk_node node{};
    node.tgt_len = (int)path.size();
    memcpy(walker.target_path, path.c_str(), path.size() + 1);
    set_except(&node, inherited);

    auto named = table.find(path);
    bool has_below = false;
    for (const auto &[entry_path, e] : table)
        has_below = has_below || below(entry_path, path);
    if (named != table.end()) {
        check(node.exception != &empty_exception && node.exception->path == path);
        found[path]++;
    } else {
        check(node.exception == &empty_exception);
        check(node.exception_below == has_below);
    }
    if (node.no_more_exceptions)
        check(named == table.end() && !has_below);
    if (node.exception->excluded)
        return;
    for (const std::string &name : tree[index].names)
        visit(node_of(path + "/" + name), node.no_more_exceptions);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reader r{data, size, 0};
    build(&r);
    exception_count = 0;
    for (const auto &[path, e] : table) {
        exceptions[exception_count] = e;
        exceptions[exception_count].path = strdup(path.c_str());
        exceptions[exception_count].length = (int)path.size();
        exception_count++;
    }
    exception_error err;
    check(sort_exceptions(&err) == 0);
    for (int pair = 0; pair < 2; pair++) {
        found.clear();
        walker.exception_cursor = 0;
        visit(0, 0);
        for (const auto &[path, count] : found)
            check(count == 1);
    }
    free_exceptions();
    return 0;
}
