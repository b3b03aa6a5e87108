// shard_engines_test.cpp - the README's recipes for a mirror split over many
// processes, run as written through the engines themselves on this machine:
// GNU parallel (with ":", the local host, for the ssh hosts), Open MPI's
// mpirun and a one-node Slurm cluster that the test starts and stops. The
// engines that listen on the network run in a network namespace of their
// own, reaching nothing but themselves. Each test skips, saying why, where
// its engine cannot run.
//
// The recipes' paths are substituted as recipes.h says: /srv/data, /backup
// and /var below the test's root R, and R/usr/bin, holding the built binary,
// first on the PATH.
#include "harness.h"
#include "recipes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace {

// The README's blocks fenced as "engine-recipe": the shards' recipes.
std::vector<std::string> engine_recipes()
{
    std::vector<std::string> found;
    std::istringstream lines(read_file(TOLVERN_SOURCE_DIR "/README.md"));
    bool fenced = false, marked = false;
    std::string text;
    for (std::string line; std::getline(lines, line);) {
        if (!fenced && line.rfind("```", 0) == 0) {
            std::istringstream info(line.substr(3));
            marked = false;
            for (std::string word; info >> word;)
                marked = marked || word == "engine-recipe";
            fenced = true;
            text.clear();
        } else if (fenced && line == "```") {
            if (marked)
                found.push_back(text);
            fenced = false;
        } else if (fenced) {
            text += line + "\n";
        }
    }
    return found;
}

// The recipe that holds text; fails the test when there is none.
std::string recipe_holding(const std::string &text)
{
    for (const std::string &r : engine_recipes())
        if (r.find(text) != std::string::npos)
            return r;
    ADD_FAILURE() << "README.md has no engine-recipe holding " << text;
    return "";
}

bool have(const std::string &program)
{
    return shell("command -v " + program + " >/dev/null 2>&1").status == 0;
}

// What stops a test that needs a network namespace of its own.
std::string no_namespace()
{
    if (!running_as_root())
        return "a network namespace of its own needs root";
    if (!have("unshare") || !have("ip"))
        return "unshare or ip is not installed";
    if (shell("unshare -n ip link set lo up >/dev/null 2>&1").status != 0)
        return "unshare -n is refused here";
    return "";
}

// Source: a dozen directories at depth 1 and a few files beside them. The
// target holds some of it, changed, and entries the source lacks.
const char *const source_tree =
    "d home\nd home/a\nf home/a/one 1\nd home/b\nf home/b/two 2\nl home/b/link one\n"
    "d proj\nf proj/p1 p\nd proj/x\nf proj/x/y yy\nd c1\nf c1/f c\nd c2\nf c2/f c\n"
    "d c3\nd c3/deep\nf c3/deep/f c\nd c4\np c4/pipe\nd c5\nf c5/f c5\nd c6\nf c6/f c6\n"
    "d c7\nf c7/f c7\nd c8\nf c8/f c8\nd c9\nf c9/f c9\nf top t\nl top-link top\n";
const char *const target_tree =
    "d home m=0700\nd home/a\nf home/a/one old\nf home/a/stale s\nd proj\nf proj/p1 p\n"
    "f c1 was-a-file\nd gone\nf gone/g g\nd c5\nd c5/gone\nf c5/gone/g g\n";

class shard_engines : public tree_test {
protected:
    std::string r() const { return root + "/r"; }

    // R with the trees, the binary in R/usr/bin and the part script of the
    // recipes installed where its first comment line says.
    void install()
    {
        ASSERT_EQ(shell("mkdir -p " + sh_quote(r()) + "/srv/data " + sh_quote(r()) +
                        "/backup/data " + sh_quote(r()) + "/usr/bin " + sh_quote(r()) +
                        "/usr/local/sbin " + sh_quote(r()) + "/var/log")
                      .status,
                  0);
        make_tree(r() + "/srv/data", source_tree);
        make_tree(r() + "/backup/data", target_tree);
        write_file(r() + "/usr/bin/tolvern", read_file(TOLVERN_BINARY));
        ASSERT_EQ(chmod((r() + "/usr/bin/tolvern").c_str(), 0755), 0);
        std::string part = recipe_holding("# /usr/local/sbin/mirror-part");
        write_file(r() + "/usr/local/sbin/mirror-part", substitute(r(), part));
        ASSERT_EQ(chmod((r() + "/usr/local/sbin/mirror-part").c_str(), 0755), 0);
        source_before = describe_tree(r() + "/srv/data");
    }

    // The shell's start: R's directories first on the PATH.
    std::string environment() const
    {
        return "PATH=" + sh_quote(r() + "/usr/bin:" + r() + "/usr/local/sbin") +
               ":\"$PATH\"; export PATH; ";
    }

    void expect_mirrored_by(const std::string &engine)
    {
        EXPECT_EQ(describe_tree(r() + "/backup/data"), source_before) << engine;
        EXPECT_EQ(describe_tree(r() + "/srv/data"), source_before) << engine;
    }

    // Each process's summary: "top" and 0 to 7, each with status 0 or 1.
    void expect_summaries()
    {
        for (std::string k : {"top", "0", "1", "2", "3", "4", "5", "6", "7"}) {
            std::string text = read_file(r() + "/var/log/tolvern/data-" + k + ".json");
            EXPECT_TRUE(text.find("\"exit_status\": 0,") != std::string::npos ||
                        text.find("\"exit_status\": 1,") != std::string::npos)
                << "summary of " << k << ":\n" << text;
        }
    }

    std::string source_before;
};

}  // namespace

TEST_F(shard_engines, gnu_parallel_on_the_local_host)
{
    if (!have("parallel"))
        GTEST_SKIP() << "GNU parallel is not installed";
    install();
    std::string recipe = recipe_holding("parallel -S host1,host2");
    // ":" is parallel's name for the local host, run without ssh.
    recipe.replace(recipe.find("host1,host2"), 11, ":");
    shell_result got = shell(environment() + substitute(r(), recipe) + " 2>&1");
    EXPECT_EQ(got.status, 0) << got.out;
    expect_mirrored_by("GNU parallel");
}

TEST_F(shard_engines, open_mpi_mpirun_bound_to_the_loopback)
{
    if (!have("mpirun"))
        GTEST_SKIP() << "Open MPI's mpirun is not installed";
    std::string why = no_namespace();
    if (!why.empty())
        GTEST_SKIP() << why << ": mpirun would listen on every address";
    install();
    std::string recipe = recipe_holding("mpirun ");
    write_file(root + "/recipe.sh", substitute(r(), recipe));
    // As root, and with more ranks than this machine may have processors:
    // the variables of --allow-run-as-root and --oversubscribe, so that the
    // recipe runs as written.
    shell_result got = shell(environment() +
                             "export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 "
                             "OMPI_MCA_rmaps_base_oversubscribe=1; "
                             "timeout 120 unshare -n sh -c 'ip link set lo up && sh " +
                             sh_quote(root + "/recipe.sh") + "' 2>&1");
    EXPECT_EQ(got.status, 0) << got.out;
    expect_mirrored_by("mpirun");
    expect_summaries();
}

namespace {

// Starts a one-node Slurm cluster in the network namespace the script runs
// in, with munge, its state and logs in DIR, runs the command given, and
// stops the daemons it started, by their process IDs, however it ends. The
// node claims 8 processors, whatever the machine has, so that 8 tasks run
// at once. Slurm asks for
// addresses with AI_ADDRCONFIG, which finds none while only the loopback
// has one: a pair of virtual links joined to each other alone gives one
// that reaches nowhere.
const char *const slurm_cluster = R"(set -e
D=$1; shift
ip link set lo up
ip link add tolvern0 type veth peer name tolvern1
ip addr add 198.18.0.1/32 dev tolvern0
ip link set tolvern0 up
ip link set tolvern1 up
mkdir -p $D/munge $D/state $D/spool $D/log
chmod 0755 $D/munge
dd if=/dev/urandom of=$D/munge/key bs=1024 count=1 2>/dev/null
chmod 0400 $D/munge/key
stop() {
    for pid in $D/slurmd.pid $D/slurmctld.pid $D/munge/pid; do
        [ -s $pid ] && kill $(cat $pid) 2>/dev/null
    done
}
trap stop EXIT
trap 'exit 143' TERM INT
munged --key-file=$D/munge/key --socket=$D/munge/socket --pid-file=$D/munge/pid \
    --log-file=$D/munge/log --seed-file=$D/munge/seed --force
H=$(hostname -s)
cat >$D/slurm.conf <<CONF
ClusterName=tolvern
SlurmctldHost=$H(127.0.0.1)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$D/munge/socket
StateSaveLocation=$D/state
SlurmdSpoolDir=$D/spool
SlurmctldPidFile=$D/slurmctld.pid
SlurmdPidFile=$D/slurmd.pid
SlurmctldLogFile=$D/log/slurmctld.log
SlurmdLogFile=$D/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
MpiDefault=none
ReturnToService=2
SlurmdParameters=config_overrides
NodeName=$H NodeAddr=127.0.0.1 CPUs=8 State=UNKNOWN
PartitionName=test Nodes=$H Default=YES MaxTime=INFINITE State=UP OverSubscribe=YES
CONF
export SLURM_CONF=$D/slurm.conf
slurmctld -f $D/slurm.conf
slurmd -f $D/slurm.conf
set +e
for i in $(seq 100); do sinfo -h -o %T 2>/dev/null | grep -q idle && break; sleep 0.2; done
"$@"
)";

}  // namespace

// The batch recipe (top as one job, then a job array that waits on it with
// afterok), then, on the start trees again, the srun recipe.
TEST_F(shard_engines, slurm_batch_and_srun_on_a_cluster_of_its_own)
{
    for (const char *program : {"slurmctld", "slurmd", "sbatch", "srun", "munged"})
        if (!have(program))
            GTEST_SKIP() << program << " is not installed (slurm-wlm, munge)";
    std::string why = no_namespace();
    if (!why.empty())
        GTEST_SKIP() << why << ": the cluster would listen on every address";
    std::string veth = "unshare -n ip link add tolvern0 type veth peer name tolvern1";
    if (shell(veth + " 2>/dev/null").status != 0)
        GTEST_SKIP() << "no virtual links here: Slurm needs an address besides the loopback's";
    install();
    std::string start = sh_quote(root + "/start");
    ASSERT_EQ(shell("cp -a " + sh_quote(r() + "/backup/data") + " " + start).status, 0);
    write_file(root + "/cluster.sh", slurm_cluster);
    write_file(root + "/batch.sh", substitute(r(), recipe_holding("sbatch ")));
    write_file(root + "/srun.sh", substitute(r(), recipe_holding("srun ")));
    // The jobs run in R; the array must not wait for ever on its dependency.
    // The cluster runs in namespaces of its own: the network's, and the
    // processes', whose end takes every daemon and job step with it.
    std::string b = sh_quote(r() + "/backup");
    write_file(root + "/jobs.sh",
               "cd " + sh_quote(r()) + " && sh " + sh_quote(root + "/batch.sh") + " || exit 1\n"
               "for i in $(seq 500); do [ -z \"$(squeue -h)\" ] && break; sleep 0.2; done\n"
               "squeue -h; scontrol show job -o >" + sh_quote(root + "/jobs.txt") + "\n"
               "mv " + b + "/data " + b + "/batch && cp -a " + start + " " + b + "/data || exit 1\n"
               "timeout 60 sh " + sh_quote(root + "/srun.sh") + "; echo srun status $?\n");
    shell_result got = shell(environment() + "timeout -k 10 200 unshare -n -p -f --mount-proc sh " +
                             sh_quote(root + "/cluster.sh") + " " + sh_quote(root + "/slurm") +
                             " sh " + sh_quote(root + "/jobs.sh") + " 2>&1");
    EXPECT_EQ(got.status, 0) << got.out << read_file(root + "/slurm/log/slurmctld.log");
    // srun's status: its tasks' largest, 1 for "something done".
    EXPECT_NE(got.out.find("srun status 1\n"), std::string::npos) << got.out;
    // Top and the 8 tasks of the array, each completed.
    std::string jobs = read_file(root + "/jobs.txt");
    size_t completed = 0;
    for (const std::string &line : lines_of(jobs))
        if (line.find("JobState=COMPLETED") != std::string::npos)
            completed++;
    EXPECT_EQ(completed, 9u) << jobs;
    expect_mirrored_by("srun");
    EXPECT_EQ(describe_tree(r() + "/backup/batch"), source_before) << "sbatch";
    expect_summaries();
}
