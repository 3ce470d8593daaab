// Forking helpers for the tests that need several processes.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <functional>

// Runs body in a child process whose exit code is its result (99 when it
// throws); the parent gets the child's pid.
inline pid_t SpawnChild(const std::function<int()>& body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
        }
        _exit(code);
    }
    return pid;
}
