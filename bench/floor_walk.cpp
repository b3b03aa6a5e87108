// floor_walk.cpp - the least a mirroring pass over two trees must do when it
// addresses entries by path: list both trees in sorted order, merge the two
// listings and read the status of every entry on each side, without following
// links and without acting on anything. Its time is the floor that a no-op
// resync is measured against.
//
// Usage: floor_walk SOURCE TARGET
// Prints the number of entries looked at; exit status 0, or 2 on bad usage.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

static char source_path[4097];
static char target_path[4097];
static long entries;

// Sorted names of the directory at path; an unreadable directory lists empty.
static std::vector<std::string> list_sorted(const char *path)
{
    std::vector<std::string> names;
    DIR *dir = opendir(path);
    if (!dir)
        return names;
    while (dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        names.emplace_back(e->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());  // std::string compares bytes
    return names;
}

// Appends "/name" to buf at length len; returns the new length, -1 if too long.
static int append(char *buf, size_t len, const std::string &name)
{
    if (len + 1 + name.size() >= sizeof source_path)
        return -1;
    buf[len] = '/';
    memcpy(buf + len + 1, name.c_str(), name.size() + 1);
    return (int)(len + 1 + name.size());
}

// Walks the pair whose paths are in the buffers; a side that is not a
// directory has no names.
static void walk_pair(bool src_dir, bool tgt_dir)
{
    size_t src_len = strlen(source_path);
    size_t tgt_len = strlen(target_path);
    std::vector<std::string> src_names, tgt_names;
    if (src_dir)
        src_names = list_sorted(source_path);
    if (tgt_dir)
        tgt_names = list_sorted(target_path);

    size_t i = 0, j = 0;
    while (i < src_names.size() || j < tgt_names.size()) {
        int order;
        if (i == src_names.size())
            order = 1;
        else if (j == tgt_names.size())
            order = -1;
        else
            order = src_names[i].compare(tgt_names[j]);
        const std::string &name = order <= 0 ? src_names[i] : tgt_names[j];
        bool in_src = order <= 0, in_tgt = order >= 0;
        struct stat st;
        bool child_src_dir = false, child_tgt_dir = false;
        entries++;
        if (append(source_path, src_len, name) < 0 || append(target_path, tgt_len, name) < 0) {
            fprintf(stderr, "name too long: %s\n", name.c_str());
        } else {
            if (in_src && lstat(source_path, &st) == 0)
                child_src_dir = S_ISDIR(st.st_mode);
            if (in_tgt && lstat(target_path, &st) == 0)
                child_tgt_dir = S_ISDIR(st.st_mode);
            if (child_src_dir || child_tgt_dir)
                walk_pair(child_src_dir, child_tgt_dir);
        }
        source_path[src_len] = '\0';
        target_path[tgt_len] = '\0';
        if (in_src)
            i++;
        if (in_tgt)
            j++;
    }
}

int main(int argc, char **argv)
{
    if (argc != 3 || strlen(argv[1]) >= sizeof source_path || strlen(argv[2]) >= sizeof target_path) {
        fprintf(stderr, "usage: floor_walk SOURCE TARGET\n");
        return 2;
    }
    strcpy(source_path, argv[1]);
    strcpy(target_path, argv[2]);
    struct stat src_st, tgt_st;
    bool src_dir = lstat(source_path, &src_st) == 0 && S_ISDIR(src_st.st_mode);
    bool tgt_dir = lstat(target_path, &tgt_st) == 0 && S_ISDIR(tgt_st.st_mode);
    walk_pair(src_dir, tgt_dir);
    printf("%ld entries\n", entries);
    return 0;
}
