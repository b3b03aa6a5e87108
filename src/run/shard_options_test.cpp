// shard_options_test.cpp - K and N from --shard=K/N and from each
// launcher's environment, and %K in the report files' names.
#include "options.h"
#include "shards.h"

#include <gtest/gtest.h>

#include <cstdlib>

// Runs the shard option readers over tables of inputs, one table to a test. The first two tests
// feed each row to a parser and compare the shard number and count only where the row expects
// success. The environment test clears the launchers' variables before each row and again at the
// end, since they belong to the whole process. The file name test sets the global shard plan row
// by row, so it saves the plan first and puts it back last.
TEST(shard_options, k_of_n)
{
    struct row {
        const char *text;
        int rc;
        unsigned long long k, n;
    } rows[] = {
        {"0/1", 0, 0, 1}, {"6/7", 0, 6, 7}, {"007/8", 0, 7, 8}, 
        {"2147483646/2147483647", 0, 2147483646, 2147483647},
        {"1/1", -1, 0, 0}, {"0/0", -1, 0, 0}, {"3", -1, 0, 0}, {"/4", -1, 0, 0}, {"1/", -1, 0, 0},
        {"-1/4", -1, 0, 0}, {"1/4/5", -1, 0, 0}, {"1/+4", -1, 0, 0}, {" 1/4", -1, 0, 0},
        {"0/2147483648", -1, 0, 0},
    };
    // "1/4/5" is cut at its first slash, which leaves "4/5" as the count, and that is no whole
    // number. "0/2147483648" is one past the largest count taken.
    for (const row &r : rows) {
        // No row expects 99, so a success that left either value unwritten would show.
        unsigned long long k = 99, n = 99;
        EXPECT_EQ(parse_shard_pair(r.text, &k, &n), r.rc) << r.text;
        if (r.rc == 0) {
            EXPECT_EQ(k, r.k) << r.text;
            EXPECT_EQ(n, r.n) << r.text;
        }
    }
}

// Must name each variable the launcher table reads: one left out could reach a row from the
// environment the tests were started in.
static const char *const launcher_variables[] = {
    "SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_MIN", "SLURM_ARRAY_TASK_COUNT", "SLURM_PROCID",
    "SLURM_NTASKS", "OMPI_COMM_WORLD_RANK", "OMPI_COMM_WORLD_SIZE", "PMI_RANK", "PMI_SIZE",
};

TEST(shard_options, k_and_n_from_the_launchers_environment)
{
    struct row {
        std::vector<std::pair<const char *, const char *>> env;
        int rc;
        unsigned long long k, n;
        const char *read;
    } rows[] = {
        // A job array's task, which also has srun's variables; its numbers
        // need not start at 0.
        {{{"SLURM_ARRAY_TASK_ID", "12"}, {"SLURM_ARRAY_TASK_MIN", "10"},
          {"SLURM_ARRAY_TASK_COUNT", "4"}, {"SLURM_PROCID", "0"}, {"SLURM_NTASKS", "1"}},
         0, 2, 4,
         "SLURM_ARRAY_TASK_ID=12, SLURM_ARRAY_TASK_MIN=10, SLURM_ARRAY_TASK_COUNT=4"},
        {{{"SLURM_PROCID", "3"}, {"SLURM_NTASKS", "8"}, {"PMI_RANK", "0"}, {"PMI_SIZE", "1"}},
         0, 3, 8, "SLURM_PROCID=3, SLURM_NTASKS=8"},
        {{{"OMPI_COMM_WORLD_RANK", "0"}, {"OMPI_COMM_WORLD_SIZE", "1"}}, 0, 0, 1,
         "OMPI_COMM_WORLD_RANK=0, OMPI_COMM_WORLD_SIZE=1"},
        {{{"PMI_RANK", "5"}, {"PMI_SIZE", "6"}}, 0, 5, 6, "PMI_RANK=5, PMI_SIZE=6"},
        // Nonsense: the first launcher found is the one read.
        {{{"SLURM_ARRAY_TASK_ID", "3"}, {"SLURM_ARRAY_TASK_MIN", "5"},
          {"SLURM_ARRAY_TASK_COUNT", "4"}, {"SLURM_PROCID", "0"}, {"SLURM_NTASKS", "1"}},
         -1, 0, 0, "SLURM_ARRAY_TASK_ID=3, SLURM_ARRAY_TASK_MIN=5, SLURM_ARRAY_TASK_COUNT=4"},
        {{{"SLURM_ARRAY_TASK_ID", "7"}, {"SLURM_ARRAY_TASK_COUNT", "8"}}, -1, 0, 0,
         "SLURM_ARRAY_TASK_ID=7, SLURM_ARRAY_TASK_MIN unset, SLURM_ARRAY_TASK_COUNT=8"},
        {{{"SLURM_PROCID", "4"}, {"SLURM_NTASKS", "4"}}, -1, 0, 0, "SLURM_PROCID=4, SLURM_NTASKS=4"},
        {{{"OMPI_COMM_WORLD_RANK", "x"}, {"OMPI_COMM_WORLD_SIZE", "2"}}, -1, 0, 0,
         "OMPI_COMM_WORLD_RANK=x, OMPI_COMM_WORLD_SIZE=2"},
        {{{"PMI_RANK", ""}, {"PMI_SIZE", "2"}}, -1, 0, 0, "PMI_RANK=, PMI_SIZE=2"},
        {{{"PMI_SIZE", "2"}}, -1, 0, 0,
         "SLURM_ARRAY_TASK_ID unset, SLURM_PROCID unset, OMPI_COMM_WORLD_RANK unset, PMI_RANK unset"},
    };
    for (const row &r : rows) {
        // A job array's index left from an earlier row would be found first and hide the launcher
        // this row is about.
        for (const char *name : launcher_variables)
            unsetenv(name);
        for (const auto &[name, value] : r.env)
            setenv(name, value, 1);
        unsigned long long k = 99, n = 99;
        std::string read;
        // The first row gives 12 - 10 = 2 of 4; an index of 3 with a start of 5 lies before the
        // start and is refused.
        EXPECT_EQ(shard_from_environment(&k, &n, &read), r.rc) << r.read;
        // Compared on failure too, because the usage error shows this text to the user.
        EXPECT_EQ(read, r.read);
        if (r.rc == 0) {
            EXPECT_EQ(k, r.k) << r.read;
            EXPECT_EQ(n, r.n) << r.read;
        }
    }
    for (const char *name : launcher_variables)
        unsetenv(name);
}

TEST(shard_options, report_file_names)
{
    shard_plan kept = shards;
    struct row {
        int role;
        unsigned long long k;
        const char *given, *name;
    } rows[] = {
        {SHARD_PART, 3, "/run/s-%K.json", "/run/s-3.json"},
        {SHARD_TOP, 0, "/run/s-%K.json", "/run/s-top.json"},
        {SHARD_PART, 12, "/run/%K/%%K-%x%.prom", "/run/12/%K-%x%.prom"},
        {SHARD_PART, 1, "/run/plain.json", "/run/plain.json"},
        {SHARD_NONE, 0, "/run/s-%K.json", "/run/s-%K.json"},
    };
    for (const row &r : rows) {
        shards.role = r.role;
        shards.index = r.k;
        // In "%%K" the two percent signs are consumed together, so the K after them is plain text;
        // "%x" stays as it is.
        const char *got = shard_file_name(r.given);
        EXPECT_STREQ(got, r.name) << r.given;
        // A name with nothing to replace comes back as the same pointer, here a string literal
        // that must not be freed; otherwise it is a strdup copy.
        if (got != r.given)
            free((void *)got);  // the run keeps its names to the end; a test need not
    }
    EXPECT_EQ(shard_file_name(nullptr), nullptr);
    shards = kept;
}
