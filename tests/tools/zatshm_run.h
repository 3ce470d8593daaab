// Runs the zatshm program for its tests: arguments, environment and the
// captured standard output and exit status.
#ifndef TESTS_TOOLS_ZATSHM_RUN_H
#define TESTS_TOOLS_ZATSHM_RUN_H

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#ifndef TOOL_PATH
#define TOOL_PATH ZAT_BINARY_DIR "/tools/zatshm/zatshm"
#endif

namespace zatshmtest {

struct Run {
    std::string out;
    int status = -1;   // exit status, -1 when it did not exit normally
};

// Runs "zatshm args" with TZ=UTC, no configuration path or root unless env
// sets them (NAME=value); it is given up after a minute without output.
inline Run RunZatshm(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    Run r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv{const_cast<char*>("zatshm")};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        setenv("TZ", "UTC", 1);
        unsetenv("ZATWEBCONFPATH");
        unsetenv("ZATWEBROOT");
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        execv(TOOL_PATH, argv.data());
        _exit(127);
    }
    close(fds[1]);
    char buf[4096];
    for (int waited = 0; waited < 600;) {   // a minute without output
        struct pollfd p = {fds[0], POLLIN, 0};
        int ready = poll(&p, 1, 100);
        if (ready == 0) {
            ++waited;
            continue;
        }
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        r.out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

const char kUsage[] =
    "Zatrun shared memory display/dump\n"
    "zatshm options:\n"
    " -m shmid    Shared memory ID to display/dump\n"
    " -o outfile  File to dump memory to; Default: stdout\n"
    " -r shmid    Remove Shared memory ID\n"
    " -l          List all shared memory usage\n"
    " -t          Decode Zatweb shared memory\n"
    " -d dir      Zatweb root directory, where -t finds logs/.shmid\n"
    "\n";

}  // namespace zatshmtest

#endif
