// exception_match.cpp - the walk order of target paths and the lookup of the
// exception for each walked node. One cursor moves forward through the sorted
// table over a whole pair; the driver resets it to 0 before each pair.
//
// The walk reaches the names of a directory in byte order of the names alone,
// and a directory's subtree before its next sibling. Comparing whole paths
// with "/" below every other byte gives that same order: lib/keep comes before
// lib.old, as the walk meets them. Both the table sort and the lookup use it,
// so the cursor never passes an entry the walk has yet to reach.
#include <cassert>

#include "exceptions.h"
#include "walk.h"

static int walk_rank(unsigned char c)
{
    if (c == '/')
        return 0;
    return c < '/' ? c + 1 : c;
}

// Compares the first n bytes of a and b in walk order.
static int compare_prefix(const char *a, const char *b, int n)
{
    for (int i = 0; i < n; i++)
        if (a[i] != b[i])
            return walk_rank((unsigned char)a[i]) - walk_rank((unsigned char)b[i]);
    return 0;
}

int compare_walk_order(const char *a, int a_len, const char *b, int b_len)
{
    int c = compare_prefix(a, b, a_len < b_len ? a_len : b_len);
    if (c != 0)
        return c;
    return (a_len > b_len) - (a_len < b_len);
}

void set_except(walk_node *node, int inherited)
{
    node->exception_below = 0;
    node->exception = &empty_exception;
    node->no_more_exceptions = inherited;
    // Nothing below a node without exceptions can have one.
    if (inherited)
        return;
    int Lt = node->tgt_len;
    while (walker.exception_cursor < exception_count) {
        const exception_entry *entry = &exceptions[walker.exception_cursor];
        int Le = entry->length;
        int n = Le < Lt ? Le : Lt;
        int c = compare_prefix(entry->path, walker.target_path, n);
        if (c < 0) {  // the walk has gone beyond this entry
            walker.exception_cursor++;
            continue;
        }
        if (c > 0) {  // no later entry can match here or below
            node->no_more_exceptions = 1;
            return;
        }
        if (Le < Lt) {  // an ancestor, or a name this one extends
            walker.exception_cursor++;
            continue;
        }
        if (Le > Lt) {
            // Below this node, or a sibling extending its name (/t/ab for
            // /t/a), which the walk reaches only after this whole subtree.
            // Everything lies below a root of "/".
            if (entry->path[Lt] == '/' || Lt == 1)
                node->exception_below = 1;
            else
                node->no_more_exceptions = 1;
            return;
        }
        assert(Le == Lt);
        // The cursor stays, so the children find the entries after it.
        node->exception = entry;
        return;
    }
    node->no_more_exceptions = 1;
}
