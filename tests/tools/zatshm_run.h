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
    std::string err;   // standard error
    int status = -1;   // exit status, -1 when it did not exit normally
};

// Runs "zatshm args" with TZ=UTC, no configuration path or root unless env
// sets them (NAME=value); it is given up after a minute without output.
// Standard output and standard error are kept apart.
inline Run RunZatshm(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    Run r;
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0) return r;
    if (pipe(errPipe) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return r;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(outPipe[1]);
        close(errPipe[0]);
        close(errPipe[1]);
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
    close(outPipe[1]);
    close(errPipe[1]);
    // Both streams are read until the program closes them (or a minute passes
    // without output).
    struct pollfd p[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* into[2] = {&r.out, &r.err};
    char buf[4096];
    for (int waited = 0, open = 2; open > 0 && waited < 600;) {
        int ready = poll(p, 2, 100);
        if (ready == 0) {
            ++waited;
            continue;
        }
        if (ready < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || p[i].revents == 0) continue;
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, static_cast<size_t>(n));
                continue;
            }
            close(p[i].fd);
            p[i].fd = -1;
            --open;
        }
    }
    for (const struct pollfd& f : p)
        if (f.fd >= 0) close(f.fd);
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
