// core_dump.h - whether a file of the walk is an ELF core dump, which the
// mirror leaves out.
#pragma once

struct walk_node;
struct entry_status;

// Whether the node's regular file on one side, of status st, is an ELF core
// dump: the ELF magic, then an e_type of ET_CORE in the file's byte order
// (at most 64 bytes are read). Most files named core are not. One that
// cannot be read counts as none; its error is met where it is read as any
// file is.
int is_core_dump(int side, const walk_node *node, const entry_status *st);
