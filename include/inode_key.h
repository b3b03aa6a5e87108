// inode_key.h - an inode as a key of the walk's tables: device and number.
#pragma once

#include <sys/types.h>

#include <functional>

struct inode_key {
    dev_t dev;
    ino_t ino;
    bool operator==(const inode_key &o) const { return dev == o.dev && ino == o.ino; }
};
struct inode_hash {
    size_t operator()(const inode_key &k) const { return std::hash<ino_t>()(k.ino) ^ (size_t)k.dev; }
};
