// regress_main.cpp - runs every file of the given corpus directories through
// a fuzz target once, so the corpus serves as a regression test without the
// fuzzing engine.
#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Returns 1 only when path cannot be opened. The target's result is ignored: a failed check there
// aborts the whole process.
static int run_file(const std::string &path)
{
    FILE *in = fopen(path.c_str(), "rb");
    if (in == nullptr) {
        perror(path.c_str());
        return 1;
    }
    std::vector<uint8_t> data;
    uint8_t chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, in)) > 0)
        data.insert(data.end(), chunk, chunk + got);
    fclose(in);
    LLVMFuzzerTestOneInput(data.data(), data.size());
    return 0;
}

int main(int argc, char **argv)
{
    int failed = 0, ran = 0;
    for (int i = 1; i < argc; i++) {
        DIR *dir = opendir(argv[i]);
        // Whatever does not open as a directory is tried as a single input file, so a missing path
        // fails in run_file.
        if (dir == nullptr) {
            failed |= run_file(argv[i]);
            ran++;
            continue;
        }
        std::vector<std::string> names;
        while (dirent *e = readdir(dir))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(dir);
        // readdir promises no order; sorting keeps runs repeatable.
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            failed |= run_file(std::string(argv[i]) + "/" + name);
            ran++;
        }
    }
    printf("%d inputs\n", ran);
    // Running nothing is a failure too: with no arguments or only empty directories, ran is 0 and
    // the exit status 1.
    return failed || ran == 0;
}
