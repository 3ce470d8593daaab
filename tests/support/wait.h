// Waits of the tests for what another process or thread does: a condition is
// asked again until it holds, within a bound generous enough for a machine
// that is busy with other work. A test waits for the event it needs (a line in
// a file, a process gone), never a fixed time that "should be enough".
#ifndef ZATWEB_TESTS_SUPPORT_WAIT_H
#define ZATWEB_TESTS_SUPPORT_WAIT_H

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/file_text.h"

namespace testwait {

using std::chrono::milliseconds;

// How long a test waits for an event that comes at once on an idle machine.
constexpr milliseconds kEventBound{60000};

// How much later than its own bound a timed step may end on a busy machine:
// far less than a bound that is not kept at all (or kept in the wrong unit)
// would take.
constexpr milliseconds kLateBy{10000};

// Asks cond until it holds or bound has passed; its last answer.
template <class Cond>
bool Until(Cond cond, milliseconds bound = kEventBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return cond();
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

using ::FileText;

// How often text holds what.
inline size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Waits until the file holds text.
inline bool FileHolds(const std::string& path, const std::string& text,
                      milliseconds bound = kEventBound) {
    return Until([&] { return FileText(path).find(text) != std::string::npos; }, bound);
}

// Waits until the child pid has ended and reaps it (its wait status in
// *status); false while it still runs after bound.
inline bool Reaped(pid_t pid, int* status = nullptr, milliseconds bound = kEventBound) {
    int st = 0;
    bool ended = Until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, bound);
    if (ended && status) *status = st;
    return ended;
}

// Reaps the child pid: ended by itself within bound, or killed after it.
// True when it ended by itself.
inline bool ReapOrKill(pid_t pid, int* status = nullptr, milliseconds bound = kEventBound) {
    if (Reaped(pid, status, bound)) return true;
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    if (status) *status = st;
    return false;
}

// Waits until no process pid is left (of any parent; a child must be reaped).
inline bool Gone(pid_t pid, milliseconds bound = kEventBound) {
    return Until([&] { return kill(pid, 0) != 0; }, bound);
}

// Whether process pid is asleep, waiting in the kernel for something (state
// "S": a poll, a read, a blocked write), rather than running or gone.
inline bool Asleep(pid_t pid) {
    std::string stat = FileText("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

// A step bounded by `bound`: it took the bound (less a tick) and ended no
// more than kLateBy after it.
inline ::testing::AssertionResult TookTheBound(std::chrono::steady_clock::duration took,
                                               milliseconds bound) {
    auto ms = std::chrono::duration_cast<milliseconds>(took).count();
    if (took < bound - milliseconds(10) || took > bound + kLateBy)
        return ::testing::AssertionFailure()
               << "took " << ms << " ms for a bound of " << bound.count() << " ms";
    return ::testing::AssertionSuccess() << "took " << ms << " ms";
}

}  // namespace testwait

#endif
