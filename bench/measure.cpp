// measure.cpp - runs one command and reports its wall time, exit status and
// peak resident set.
//
// Usage: measure REPORT_FILE COMMAND [ARG...]
// Writes "seconds exit_status peak_rss_kib\n" to REPORT_FILE. The command
// inherits standard input, output and error.
//
// The peak comes from wait4's ru_maxrss: the largest resident set of the
// child and of the descendants it waited for. The kernel keeps the peak of
// the address space a process had before exec, so the child must be forked
// from a small process like this one, not from the Python driver, or the
// driver's own size would be reported for every command.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: measure REPORT_FILE COMMAND [ARG...]\n");
        return 2;
    }
    FILE *report = fopen(argv[1], "w");
    if (!report) {
        fprintf(stderr, "%s: %s\n", argv[1], strerror(errno));
        return 2;
    }
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 2;
    }
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        fprintf(stderr, "%s: %s\n", argv[2], strerror(errno));
        _exit(127);
    }
    int status = 0;
    rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) {
        perror("wait4");
        return 2;
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    double seconds = (end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    fprintf(report, "%.6f %d %ld\n", seconds, code, usage.ru_maxrss);
    fclose(report);
    return 0;
}
