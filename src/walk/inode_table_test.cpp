// inode_table_test.cpp - rows stay found across the table's doublings.
#include <gtest/gtest.h>

#include "inode_table.h"

TEST(inode_table, rows_found_after_growing_and_absent_ones_not)
{
    inode_table t{};
    // Two devices with the same inode numbers, past several doublings.
    for (ino_t ino = 1; ino <= 1000; ino++) {
        for (dev_t dev = 7; dev <= 8; dev++) {
            inode_row *row = inode_add(&t, dev, ino * 64);
            ASSERT_NE(row, nullptr);
            row->names = (nlink_t)(ino + dev);
        }
    }
    EXPECT_EQ(t.used, 2000u);
    EXPECT_EQ(inode_add(&t, 8, 640)->names, 18u);  // an existing row, kept as it was
    for (ino_t ino = 1; ino <= 1000; ino++) {
        for (dev_t dev = 7; dev <= 8; dev++) {
            const inode_row *row = inode_find(&t, dev, ino * 64);
            ASSERT_NE(row, nullptr) << dev << ":" << ino;
            EXPECT_EQ(row->names, (nlink_t)(ino + dev));
        }
        EXPECT_EQ(inode_find(&t, 9, ino * 64), nullptr);
        EXPECT_EQ(inode_find(&t, 7, ino * 64 + 1), nullptr);
    }
    inode_clear(&t);
    EXPECT_EQ(inode_find(&t, 7, 64), nullptr);
}
