// waitsig and a signal that comes at the last moment before its wait: a
// tracer stops the process just before the first system call that waitsig
// makes and sends the signal there. A wait that first looks for a recorded
// signal and then pauses would sleep through it.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "common/zatmsg.h"

namespace {

constexpr int kMarkFd = -42;  // the child's close of this descriptor marks where waitsig begins

[[noreturn]] void waitingChild() {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(90);
    if (zatcatchsig(SIGUSR1) != 0) _exit(91);
    raise(SIGSTOP);  // the tracer takes over
    close(kMarkFd);
    _exit(waitsig(true) == SIGUSR1 ? 0 : 1);
}

// Resumes the stopped child with `request`, passing on a signal it stopped for.
bool resume(pid_t child, int request, int status) {
    int sig = 0;
    if (WIFSTOPPED(status) && (WSTOPSIG(status) & 0x7f) != SIGTRAP) sig = WSTOPSIG(status);
    return ptrace(static_cast<__ptrace_request>(request), child, nullptr, reinterpret_cast<void*>(static_cast<long>(sig))) == 0;
}

bool stoppedAgain(pid_t child, int* status) { return waitpid(child, status, 0) == child && WIFSTOPPED(*status); }

}  // namespace

TEST(WaitSig, ASignalJustBeforeTheWaitIsNotLost) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the tracer reads x86-64 instructions";
#else
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) waitingChild();
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid <= 0) return;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reap{child};
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 90) GTEST_SKIP() << "no ptrace here";
    ASSERT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGSTOP);
    ASSERT_EQ(ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD)), 0);

    // To the end of the marking close.
    status = 0;  // the SIGSTOP is not passed on
    int markStops = 0;
    for (int i = 0; i < 100000 && markStops < 2; ++i) {
        ASSERT_TRUE(resume(child, PTRACE_SYSCALL, status));
        ASSERT_TRUE(stoppedAgain(child, &status));
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
        user_regs_struct regs;
        ASSERT_EQ(ptrace(PTRACE_GETREGS, child, nullptr, &regs), 0);
        if (regs.orig_rax == SYS_close && static_cast<int>(regs.rdi) == kMarkFd) ++markStops;
        status = 0;
    }
    ASSERT_EQ(markStops, 2);

    // Instruction by instruction to waitsig's first system call.
    bool atSyscall = false;
    for (int i = 0; i < 1000000 && !atSyscall; ++i) {
        ASSERT_EQ(ptrace(PTRACE_SINGLESTEP, child, nullptr, nullptr), 0);
        ASSERT_TRUE(stoppedAgain(child, &status));
        ASSERT_EQ(WSTOPSIG(status), SIGTRAP);
        user_regs_struct regs;
        ASSERT_EQ(ptrace(PTRACE_GETREGS, child, nullptr, &regs), 0);
        errno = 0;
        const long code = ptrace(PTRACE_PEEKTEXT, child, reinterpret_cast<void*>(regs.rip), nullptr);
        ASSERT_EQ(errno, 0);
        atSyscall = (code & 0xffff) == 0x050f;  // "syscall"
    }
    ASSERT_TRUE(atSyscall);

    // The signal comes now; the child must end with it, not sleep.
    ASSERT_EQ(kill(child, SIGUSR1), 0);
    status = 0;
    ASSERT_TRUE(resume(child, PTRACE_CONT, status));
    const time_t deadline = time(nullptr) + 20;
    bool ended = false;
    while (!ended && time(nullptr) < deadline) {
        const pid_t got = waitpid(child, &status, WNOHANG);
        if (got == child && WIFSTOPPED(status)) {
            ASSERT_TRUE(resume(child, PTRACE_CONT, status));
        } else if (got == child) {
            ended = true;
            reap.pid = 0;
        } else {
            struct timespec ts = {0, 10 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
    }
    ASSERT_TRUE(ended) << "waitsig slept through a signal that came just before its wait";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
#endif
}
