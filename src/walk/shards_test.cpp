// shards_test.cpp - the hash that gives each directory its shard: fixed for
// good, since the shards of one mirror may run different builds.
#include "shards.h"

#include <gtest/gtest.h>

TEST(shard_hash, fnv1a_64_of_the_relative_path)
{
    struct row {
        const char *path;
        unsigned long long hash;
        unsigned long long of_7;  // the shard of 7 that walks it
    } rows[] = {
        {"", 0xcbf29ce484222325ull, 2},  // the offset basis
        {"a", 0xaf63dc4c8601ec8cull, 5},
        {"home/alice", 0x52d83ed423e10035ull, 3},
        {"projects/2024/run-17", 0x28d8ba085928a16dull, 1},
    };
    for (const row &r : rows) {
        EXPECT_EQ(shard_hash(r.path), r.hash) << r.path;
        EXPECT_EQ(shard_hash(r.path) % 7, r.of_7) << r.path;
    }
}
