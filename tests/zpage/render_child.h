// Pages rendered in a child process, for the tests of what a page may cost:
// a page that ends its process (a stack overflow, memory that runs out, a
// heap past the bound the test sets) is a failed case, not the end of the
// test program.
#ifndef ZATWEB_TESTS_ZPAGE_RENDER_CHILD_H
#define ZATWEB_TESTS_ZPAGE_RENDER_CHILD_H

#include "common/log.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                          void (*)(const volatile void*));
#endif

// The exit code of a child whose heap grew past the bound it was given.
constexpr int kHeapPastBound = 97;

// What a page rendered in a child process gave.
struct ChildPage {
    bool alive = false;
    int status = 0;
    std::string body;

    // How the child ended.
    std::string end() const {
        if (WIFEXITED(status) && WEXITSTATUS(status) == kHeapPastBound) return "heap past its bound";
        if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
        return "signal " + std::to_string(WTERMSIG(status));
    }
};

#if defined(__SANITIZE_ADDRESS__)
inline size_t childHeapBase = 0, childHeapBound = 0;
// Every allocation checks the heap in use, so the child ends at the first
// byte past its bound, before a swelling page takes the machine's memory.
inline void childCheckHeap(const volatile void*, size_t) {
    if (__sanitizer_get_current_allocated_bytes() > childHeapBase + childHeapBound) _exit(kHeapPastBound);
}
inline void childFreed(const volatile void*) {}
#endif

// Bytes of the heap in use, as the allocator in use counts them.
inline size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks + mallinfo2().hblkhd;
#endif
}

// Bounds the heap of this (child) process: from now on it may grow by at
// most bound bytes. Without the sanitizer's allocator, the address space is
// bounded instead.
inline void BoundHeap(size_t bound) {
#if defined(__SANITIZE_ADDRESS__)
    childHeapBase = __sanitizer_get_current_allocated_bytes();
    childHeapBound = bound;
    __sanitizer_install_malloc_and_free_hooks(childCheckHeap, childFreed);
#else
    size_t pages = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%zu", &pages) != 1) pages = 0;
        fclose(f);
    }
    size_t limit = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + bound;
    rlimit mem = {limit, limit};
    setrlimit(RLIMIT_AS, &mem);
#endif
}

// Renders in a child process; heap, when given, bounds how far the child's
// heap may grow while it renders (the child ends with kHeapPastBound, or with
// the allocation that fails, when it grows further); cpuSeconds, when given,
// bounds the processor time it may take (it ends with SIGXCPU past it).
inline ChildPage InChild(const std::function<std::string()>& render, size_t heap = 0, unsigned cpuSeconds = 0) {
    int fds[2];
    ChildPage r;
    if (pipe(fds) != 0) return r;
    pid_t pid = SpawnChild([&] {
        close(fds[0]);
        if (cpuSeconds) {
            rlimit cpu = {cpuSeconds, cpuSeconds + 5};
            setrlimit(RLIMIT_CPU, &cpu);
        }
        if (heap) {
            BoundHeap(heap);
        } else {
#if !defined(__SANITIZE_ADDRESS__)
            rlimit mem = {size_t(2) << 30, size_t(2) << 30};
            setrlimit(RLIMIT_AS, &mem);
#endif
        }
        std::string body = render();
        logForceFlush();
        for (size_t at = 0; at < body.size();) {
            ssize_t n = write(fds[1], body.data() + at, body.size() - at);
            if (n <= 0) return 98;
            at += static_cast<size_t>(n);
        }
        return 0;
    });
    close(fds[1]);
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) r.body.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (pid > 0 && waitpid(pid, &r.status, 0) == pid) r.alive = WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
    return r;
}

// The case a process that InFreshProcess started runs, or null in any other.
inline const char* FreshCase() { return getenv("ZAT_FRESH_CASE"); }

// Runs the test under way again, alone, in a new process of this program
// with ZAT_FRESH_CASE=what in its environment: a process whose heap holds
// nothing that earlier tests or cases left behind (freed memory that a
// forked child would grow into without growing its heap). asanOptions, when
// given, are added to the sanitizer's options of that process. Its wait status.
inline int InFreshProcess(const std::string& what, const std::string& asanOptions = "") {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("ZAT_FRESH_CASE", what.c_str(), 1);
        if (!asanOptions.empty()) {
            const char* given = getenv("ASAN_OPTIONS");
            setenv("ASAN_OPTIONS", ((given && *given ? std::string(given) + ":" : "") + asanOptions).c_str(), 1);
        }
        execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

#endif
