// hard_links.cpp - -H: the run's record of the first mirrored name of each
// source inode with several names, and of which source inode kept each
// target inode with several names.
#include "hard_links.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>

#include "dir_levels.h"
#include "exceptions.h"
#include "inode_key.h"
#include "tasks.h"
#include "walk.h"
#include "walk_state.h"

namespace {

struct first_record {
    std::string path;
    inode_key target;
};

// Shared by the walking threads and owned here, under links_lock. Each
// lookup and record is made in the entry's turn of the walk (wait_for_turn
// and has_other_names), so that "first" means first in walk order. Only
// inodes with more than one name are kept: memory grows with them alone.
std::mutex links_lock;
// Source inode -> its first mirrored name.
std::unordered_map<inode_key, first_record, inode_hash> first_names;
// Target inode with several names -> the source inode whose name kept it.
std::unordered_map<inode_key, inode_key, inode_hash> kept_by;

}  // namespace

void forget_hard_links()
{
    std::lock_guard<std::mutex> hold(links_lock);
    first_names.clear();
    kept_by.clear();
}

int hard_link_decision(const walk_node *node, int target_kind, const entry_status *src,
                       const entry_status *tgt)
{
    // A name an exception protects keeps its own inode, and lends it to none.
    if (node->exception != &empty_exception)
        return LINK_AS_BEFORE;
    inode_key source{src->dev, src->ino};
    if (src->nlink > 1) {
        wait_for_turn();
        std::lock_guard<std::mutex> hold(links_lock);
        auto found = first_names.find(source);
        if (found != first_names.end()) {
            const first_record &r = found->second;
            if (target_kind == KIND_FILE && r.target.ino != 0 && tgt->dev == r.target.dev &&
                tgt->ino == r.target.ino)
                return LINK_KEPT;
            snprintf(walker.link_target, sizeof walker.link_target, "%s", r.path.c_str());
            return LINK_TO_FIRST;
        }
    }
    // A target inode with other names stays with the first source inode
    // whose name has it; any other's name gets a file of its own.
    if (target_kind == KIND_FILE && has_other_names(node)) {
        std::lock_guard<std::mutex> hold(links_lock);
        auto kept = kept_by.emplace(inode_key{tgt->dev, tgt->ino}, source).first;
        if (!(kept->second == source))
            return LINK_SPLIT;
    }
    return src->nlink > 1 ? LINK_FIRST : LINK_AS_BEFORE;
}

void remember_first(const entry_status *src, dev_t dev, ino_t ino)
{
    std::lock_guard<std::mutex> hold(links_lock);
    first_names[inode_key{src->dev, src->ino}] =
        first_record{std::string(walker.target_path), inode_key{dev, ino}};
}
