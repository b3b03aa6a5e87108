// floor_copy.cpp - the least a copy of a tree's file data must do: create the
// directories and move every regular file's bytes through one 16 KiB buffer
// in a plain read/write loop. No links, pipes, owners, modes or times. On the
// tree of big files this is the floor the first mirror is measured against.
//
// Usage: floor_copy SOURCE TARGET   (TARGET must exist)
// Exit status 0, 1 when some copy failed, 2 on bad usage.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

static char source_path[4097];
static char target_path[4097];
static char buffer[16384];
static int failed;

static void report(const char *path)
{
    fprintf(stderr, "%s: %s\n", path, strerror(errno));
    failed = 1;
}

// Copies the file at source_path to a new file at target_path.
static void copy_data()
{
    int in = open(source_path, O_RDONLY);
    if (in < 0)
        return report(source_path);
    int out = open(target_path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (out < 0) {
        close(in);
        return report(target_path);
    }
    for (;;) {
        ssize_t got = read(in, buffer, sizeof buffer);
        if (got < 0) {
            report(source_path);
            break;
        }
        if (got == 0)
            break;
        if (write(out, buffer, got) != got) {
            report(target_path);
            break;
        }
    }
    close(in);
    close(out);
}

// Copies the directory whose paths are in the buffers; both exist.
static void copy_dir()
{
    size_t src_len = strlen(source_path);
    size_t tgt_len = strlen(target_path);
    DIR *dir = opendir(source_path);
    if (!dir)
        return report(source_path);
    while (dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        size_t n = strlen(e->d_name);
        if (src_len + 1 + n >= sizeof source_path || tgt_len + 1 + n >= sizeof target_path) {
            fprintf(stderr, "name too long: %s\n", e->d_name);
            failed = 1;
            continue;
        }
        source_path[src_len] = '/';
        memcpy(source_path + src_len + 1, e->d_name, n + 1);
        target_path[tgt_len] = '/';
        memcpy(target_path + tgt_len + 1, e->d_name, n + 1);
        struct stat st;
        if (lstat(source_path, &st) != 0) {
            report(source_path);
        } else if (S_ISDIR(st.st_mode)) {
            if (mkdir(target_path, 0755) != 0)
                report(target_path);
            else
                copy_dir();
        } else if (S_ISREG(st.st_mode)) {
            copy_data();
        }
        source_path[src_len] = '\0';
        target_path[tgt_len] = '\0';
    }
    closedir(dir);
}

int main(int argc, char **argv)
{
    if (argc != 3 || strlen(argv[1]) >= sizeof source_path || strlen(argv[2]) >= sizeof target_path) {
        fprintf(stderr, "usage: floor_copy SOURCE TARGET\n");
        return 2;
    }
    strcpy(source_path, argv[1]);
    strcpy(target_path, argv[2]);
    copy_dir();
    return failed;
}
