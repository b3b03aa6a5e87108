// shard_options.cpp - --shard=top|K/N|auto and --shard-depth=D read into the
// walk's shard plan, K and N of --shard=auto taken from the launcher's
// environment, and %K in the report files' names.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "options.h"
#include "run.h"
#include "shards.h"

// A whole number of decimal digits up to most: its value, or -1.
static long long whole_number(const char *text, long long most)
{
    if (text == nullptr || text[0] == '\0')
        return -1;
    long long value = parse_count(text);
    return value > most ? -1 : value;
}

// The most shards: the hash's remainder stays far inside its 64 bits.
static const long long SHARD_COUNT_LIMIT = 2147483647;

int parse_shard_pair(const char *text, unsigned long long *k, unsigned long long *n)
{
    const char *slash = strchr(text, '/');
    if (slash == nullptr)
        return -1;
    std::string first(text, slash - text);
    long long kv = whole_number(first.c_str(), SHARD_COUNT_LIMIT);
    long long nv = whole_number(slash + 1, SHARD_COUNT_LIMIT);
    if (kv < 0 || nv < 1 || kv >= nv)
        return -1;
    *k = (unsigned long long)kv;
    *n = (unsigned long long)nv;
    return 0;
}

// The launchers' variables, in the order they are looked for: the number
// of this process, where its numbers start (job arrays only), and how many
// processes there are.
struct launcher_names {
    const char *index, *start, *count;
};
static const launcher_names launchers[] = {
    {"SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_MIN", "SLURM_ARRAY_TASK_COUNT"},  // job array
    {"SLURM_PROCID", nullptr, "SLURM_NTASKS"},                                 // srun
    {"OMPI_COMM_WORLD_RANK", nullptr, "OMPI_COMM_WORLD_SIZE"},                 // Open MPI
    {"PMI_RANK", nullptr, "PMI_SIZE"},                                         // MPICH, Intel MPI
};

// "NAME=value" for a variable that is set, "NAME unset" for one that is not.
static void note_read(std::string *read, const char *name)
{
    const char *value = getenv(name);
    if (!read->empty())
        *read += ", ";
    *read += name;
    *read += value ? std::string("=") + value : std::string(" unset");
}

int shard_from_environment(unsigned long long *k, unsigned long long *n, std::string *read)
{
    read->clear();
    for (const launcher_names &l : launchers) {
        if (getenv(l.index) == nullptr)
            continue;
        note_read(read, l.index);
        if (l.start)
            note_read(read, l.start);
        note_read(read, l.count);
        long long index = whole_number(getenv(l.index), SHARD_COUNT_LIMIT);
        long long start = l.start ? whole_number(getenv(l.start), SHARD_COUNT_LIMIT) : 0;
        long long count = whole_number(getenv(l.count), SHARD_COUNT_LIMIT);
        if (index < 0 || start < 0 || count < 1 || index < start || index - start >= count)
            return -1;
        *k = (unsigned long long)(index - start);
        *n = (unsigned long long)count;
        return 0;
    }
    for (const launcher_names &l : launchers)
        note_read(read, l.index);
    return -1;
}

void read_shard_options(const char *program_name, const command_line *cl,
                        const run_settings *s)
{
    if (cl->shard == nullptr) {
        if (cl->shard_depth != nullptr)
            usage_error(program_name, "Option --shard-depth takes effect with --shard only: ",
                        cl->shard_depth);
        return;
    }
    if (cl->shard_depth != nullptr) {
        long long depth = whole_number(cl->shard_depth, SHARD_DEPTH_LIMIT);
        if (depth < 1)
            usage_error(program_name,
                        "Wrong depth for option --shard-depth (a whole number from 1 to 2048): ",
                        cl->shard_depth);
        shards.depth = (int)depth;
    }
    if (strcmp(cl->shard, "top") == 0) {
        shards.role = SHARD_TOP;
    } else if (strcmp(cl->shard, "auto") == 0) {
        std::string read;
        if (shard_from_environment(&shards.index, &shards.count, &read) != 0)
            usage_error(program_name, "Option --shard=auto found no shard K of N (0 <= K < N) in: ",
                        read.c_str());
        shards.role = SHARD_PART;
    } else if (parse_shard_pair(cl->shard, &shards.index, &shards.count) == 0) {
        shards.role = SHARD_PART;
    } else {
        usage_error(program_name,
                    "Wrong value for option --shard (top, auto, or K/N with 0 <= K < N): ",
                    cl->shard);
    }
    // The names of one file may lie in directories of different shards.
    if (s->hard_links)
        usage_error(program_name, "Option -H cannot be used with --shard: ", cl->shard);
}

// With --shard: %K in FILE is the shard's number, or "top"; %% is one "%".
const char *shard_file_name(const char *given)
{
    if (given == nullptr || shards.role == SHARD_NONE || strchr(given, '%') == nullptr)
        return given;
    char number[24];
    if (shards.role == SHARD_TOP)
        snprintf(number, sizeof number, "top");
    else
        snprintf(number, sizeof number, "%llu", shards.index);
    std::string name;
    for (const char *p = given; *p; p++) {
        if (p[0] == '%' && p[1] == 'K') {
            name += number;
            p++;
        } else if (p[0] == '%' && p[1] == '%') {
            name += '%';
            p++;
        } else {
            name += *p;
        }
    }
    char *kept = strdup(name.c_str());  // lives for the whole run
    if (kept == nullptr)
        fatal("Out of memory");
    return kept;
}
