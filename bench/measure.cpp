// measure.cpp - runs one command and reports its wall time and peak memory, for bench/run.
// A child's peak resident size, as wait4 reports it, includes the memory of the process it was
// forked from (the kernel keeps the old image's high-water mark across exec), so a command
// spawned straight from Python would never show less than Python's own size. This small
// program forks the command from itself instead, so the floor is this program's size.
//
//   measure TIMEOUT_SECONDS STDIN STDOUT STDERR command [args...]
//
// Prints "STATUS WALL_SECONDS MAXRSS_KB" on its own standard output; STATUS is the exit
// status, "signal-N" for a command killed by signal N, or "timeout".
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t timed_out = 0;
pid_t child = 0;

void on_alarm(int) {
    timed_out = 1;
    if (child > 0) kill(child, SIGKILL);
}

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

int open_or_die(const char *path, int flags) {
    int const fd = open(path, flags, 0644);
    if (fd < 0) {
        perror(path);
        exit(125);
    }
    return fd;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 6) {
        fprintf(stderr, "use: measure TIMEOUT_SECONDS STDIN STDOUT STDERR command [args...]\n");
        return 125;
    }
    unsigned const limit = unsigned(strtoul(argv[1], nullptr, 10));
    int const in = open_or_die(argv[2], O_RDONLY);
    int const out = open_or_die(argv[3], O_WRONLY | O_CREAT | O_TRUNC);
    int const err = open_or_die(argv[4], O_WRONLY | O_CREAT | O_TRUNC);
    struct sigaction action = {};
    action.sa_handler = on_alarm;
    sigaction(SIGALRM, &action, nullptr);

    double const start = now();
    child = fork();
    if (child < 0) {
        perror("fork");
        return 125;
    }
    if (child == 0) {
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execvp(argv[5], argv + 5);
        perror(argv[5]);
        _exit(127);
    }
    if (limit > 0) alarm(limit);
    int status = 0;
    rusage usage = {};
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            perror("wait4");
            return 125;
        }
    }
    double const wall = now() - start;
    alarm(0);
    if (timed_out) {
        printf("timeout %.6f %ld\n", wall, usage.ru_maxrss);
    } else if (WIFSIGNALED(status)) {
        printf("signal-%d %.6f %ld\n", WTERMSIG(status), wall, usage.ru_maxrss);
    } else {
        printf("%d %.6f %ld\n", WEXITSTATUS(status), wall, usage.ru_maxrss);
    }
    return 0;
}
