// inode_table.cpp - the table of inodes by device and inode number.
#include "inode_table.h"

#include <cstdlib>

// An open-addressing hash table with linear probing: lookup and insertion share one probe, which
// yields the matching row or the free one where it belongs. The size must be a nonzero power of
// two for the mask, and a free row must remain to end the probe.
static inode_row *slot(inode_row *rows, size_t size, dev_t dev, ino_t ino)
{
    size_t at = (size_t)(ino ^ (dev * 0x9e3779b97f4a7c15ULL)) & (size - 1);
    while (rows[at].used && (rows[at].dev != dev || rows[at].ino != ino))
        at = (at + 1) & (size - 1);
    return &rows[at];
}

inode_row *inode_find(const inode_table *t, dev_t dev, ino_t ino)
{
    if (t->size == 0)
        return nullptr;
    inode_row *row = slot(t->rows, t->size, dev, ino);
    return row->used ? row : nullptr;
}

inode_row *inode_add(inode_table *t, dev_t dev, ino_t ino)
{
    if (inode_row *row = inode_find(t, dev, ino))
        return row;
    // At most half the rows fill: at size 64 the 33rd entry gives 66 > 64 and doubles it. Growing
    // moves the rows, so row pointers returned earlier become invalid.
    if (2 * (t->used + 1) > t->size) {
        size_t size = t->size ? 2 * t->size : 64;
        inode_row *rows = (inode_row *)calloc(size, sizeof *rows);
        // The old table is still untouched here, so a failed growth loses no entry.
        if (rows == nullptr)
            return nullptr;
        for (size_t i = 0; i < t->size; i++)
            if (t->rows[i].used)
                *slot(rows, size, t->rows[i].dev, t->rows[i].ino) = t->rows[i];
        free(t->rows);
        t->rows = rows;
        t->size = size;
    }
    inode_row *row = slot(t->rows, t->size, dev, ino);
    *row = inode_row{dev, ino, 1, nullptr, 0, 0, 0};
    t->used++;
    return row;
}

void inode_clear(inode_table *t)
{
    // The table owns the paths; unused rows hold null from calloc.
    for (size_t i = 0; i < t->size; i++)
        free(t->rows[i].path);
    free(t->rows);
    *t = inode_table{nullptr, 0, 0};
}
