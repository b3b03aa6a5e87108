// dir_below.h - a directory reached from a held one by a relative path, name
// by name, so that no link on the way is followed and no path is resolved
// from the root of the file system.
#pragma once

// Opens the directory at the relative path dir[0 .. len) ("/a/b", or "a/b";
// empty for top itself) below the directory open on top, each name with
// O_NOFOLLOW | O_DIRECTORY relative to the one before: a new descriptor
// (top's own duplicated for an empty path), or -1 with errno set, nothing
// left open.
int open_dir_below(int top, const char *dir, int len);
// The same, each level entered by enter (a descriptor of the directory
// name in dir, or -1 with errno set), which may make what is missing.
int enter_dir_below(int top, const char *dir, int len, int (*enter)(int dir, const char *name));
