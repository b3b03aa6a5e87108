// inode_table.h - a table of inodes by device and inode number, for the
// walk's records of inodes with several names (-H's first names, inspect
// mode's removed names). Open addressing, doubled before it is half full.
// It holds no lock: each table's owner says which one guards it.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct inode_row {
    dev_t dev;
    ino_t ino;
    int used;  // 0: a free slot
    // What the owner keeps for the inode: a malloc'd path (freed by
    // inode_clear), another inode, a count of names.
    char *path;
    dev_t other_dev;
    ino_t other_ino;
    nlink_t names;
};

struct inode_table {
    inode_row *rows;
    size_t size, used;
};

// The inode's row, or nullptr when it has none.
inode_row *inode_find(const inode_table *t, dev_t dev, ino_t ino);
// The inode's row, added with its other fields 0 if it had none; nullptr
// without memory, the table then as it was.
inode_row *inode_add(inode_table *t, dev_t dev, ino_t ino);
// Frees the rows and their paths; the table is then empty.
void inode_clear(inode_table *t);
