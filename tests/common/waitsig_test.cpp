// waitsig and a signal that comes at the last moment before its wait. A
// tracer runs waitsig in a child once for each of its system calls up to the
// one it sleeps in: it holds the child just before the call's "syscall"
// instruction, after everything the child did since the previous call, and
// sends the signal there. A signal that arrives in any such gap must end the
// wait. A wait that pauses after looking for a recorded signal sleeps through
// one that comes before the pause, whether it looked with the signals held
// and let them go before pausing (lost in the gap before the pause) or not
// (lost before its first call).
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "common/zatmsg.h"
#include "tests/support/wait.h"

#if defined(__x86_64__)
namespace {

constexpr int kMarkFd = -42;  // the child's close of this descriptor marks where waitsig begins
// A waitsig that makes more system calls than this before it sleeps, or runs
// more instructions between two of them, is wrong anyway.
constexpr int kMostCalls = 16;
constexpr long kMostSteps = 1000000;

[[noreturn]] void waitingChild() {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(90);
    if (zatcatchsig(SIGUSR1) != 0) _exit(91);
    raise(SIGSTOP);  // the tracer takes over
    close(kMarkFd);
    _exit(waitsig(true) == SIGUSR1 ? 0 : 1);
}

bool ptraceOk(int request, pid_t child, long data = 0) {
    return ptrace(static_cast<__ptrace_request>(request), child, nullptr, reinterpret_cast<void*>(data)) == 0;
}

// The child stopped again: at a system call's entry or exit (PTRACE_SYSCALL),
// after one instruction (PTRACE_SINGLESTEP).
bool stoppedAgain(pid_t child, int* status) { return waitpid(child, status, 0) == child && WIFSTOPPED(*status); }

bool atSyscallStop(int status) { return WSTOPSIG(status) == (SIGTRAP | 0x80); }

enum class Outcome {
    NoPtrace,    // the child could not be traced (and has ended)
    Woke,        // the child ended with waitsig's return of the signal
    Failed,      // it ended otherwise, or a step of the tracer failed
    SleptEarly,  // it slept in an earlier call: there is no n-th gap (it woke when signalled)
    Lost,        // it still waits after the signal: lost
};

// Runs the child on (PTRACE_CONT, signals passed on) until it ends; false
// while it still runs after the bound.
bool runToEnd(pid_t child, int* status) {
    bool resumeFailed = false;
    const bool ended = testwait::Until([&] {
        int st = 0;
        if (waitpid(child, &st, WNOHANG) != child) return false;
        if (!WIFSTOPPED(st)) {
            *status = st;
            return true;
        }
        const int sig = atSyscallStop(st) || WSTOPSIG(st) == SIGTRAP ? 0 : WSTOPSIG(st);
        resumeFailed = !ptraceOk(PTRACE_CONT, child, sig);
        return resumeFailed;
    });
    return ended && !resumeFailed;
}

// One traced run of the child, the signal sent just before the n-th system
// call that waitsig makes (from 0).
Outcome signalBeforeCall(pid_t child, int n) {
    int status = 0;
    if (waitpid(child, &status, 0) != child) return Outcome::Failed;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 90) return Outcome::NoPtrace;
    if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGSTOP) return Outcome::Failed;
    if (!ptraceOk(PTRACE_SETOPTIONS, child, PTRACE_O_TRACESYSGOOD)) return Outcome::Failed;

    // To the exit of the marking close (its SIGSTOP is not passed on).
    int markStops = 0;
    while (markStops < 2) {
        if (!ptraceOk(PTRACE_SYSCALL, child) || !stoppedAgain(child, &status)) return Outcome::Failed;
        if (!atSyscallStop(status)) continue;
        user_regs_struct regs;
        if (!ptraceOk(PTRACE_GETREGS, child, reinterpret_cast<long>(&regs))) return Outcome::Failed;
        if (regs.orig_rax == SYS_close && static_cast<int>(regs.rdi) == kMarkFd) ++markStops;
    }

    // Over n calls of waitsig, entry and exit; one that does not return sleeps.
    for (int stops = 0; stops < 2 * n;) {
        if (!ptraceOk(PTRACE_SYSCALL, child)) return Outcome::Failed;
        bool stopped = false;
        if (!testwait::Until([&] {
                stopped = waitpid(child, &status, WNOHANG) == child;
                return stopped || testwait::Asleep(child);
            }))
            return Outcome::Failed;
        if (!stopped) {
            if (kill(child, SIGUSR1) != 0 || !runToEnd(child, &status)) return Outcome::Lost;
            return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Outcome::SleptEarly : Outcome::Failed;
        }
        if (!WIFSTOPPED(status) || !atSyscallStop(status)) return Outcome::Failed;
        ++stops;
    }

    // Instruction by instruction to the n-th call's "syscall".
    for (long steps = 0;; ++steps) {
        if (steps == kMostSteps) return Outcome::Failed;
        user_regs_struct regs;
        if (!ptraceOk(PTRACE_GETREGS, child, reinterpret_cast<long>(&regs))) return Outcome::Failed;
        errno = 0;
        const long code = ptrace(PTRACE_PEEKTEXT, child, reinterpret_cast<void*>(regs.rip), nullptr);
        if (errno != 0) return Outcome::Failed;
        if ((code & 0xffff) == 0x050f) break;
        if (!ptraceOk(PTRACE_SINGLESTEP, child) || !stoppedAgain(child, &status) || WSTOPSIG(status) != SIGTRAP)
            return Outcome::Failed;
    }

    // The signal comes now; the child must end with it, not sleep.
    if (kill(child, SIGUSR1) != 0 || !ptraceOk(PTRACE_CONT, child)) return Outcome::Failed;
    if (!runToEnd(child, &status)) return Outcome::Lost;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Outcome::Woke : Outcome::Failed;
}

}  // namespace
#endif

TEST(WaitSig, ASignalJustBeforeTheWaitIsNotLost) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the tracer reads x86-64 instructions";
#else
    bool slept = false;
    for (int n = 0; n <= kMostCalls && !slept; ++n) {
        SCOPED_TRACE("signal before system call " + std::to_string(n) + " of waitsig");
        fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) waitingChild();
        const Outcome run = signalBeforeCall(child, n);
        if (waitpid(child, nullptr, WNOHANG) == 0) {  // still running: a run that went wrong
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        if (run == Outcome::NoPtrace) GTEST_SKIP() << "no ptrace here";
        ASSERT_TRUE(run != Outcome::Lost) << "waitsig slept through a signal that came before a system call of its own";
        ASSERT_TRUE(run == Outcome::Woke || run == Outcome::SleptEarly) << "the tracer or the child failed";
        slept = run == Outcome::SleptEarly;
    }
    EXPECT_TRUE(slept) << "waitsig made more than " << kMostCalls << " system calls without sleeping";
#endif
}
