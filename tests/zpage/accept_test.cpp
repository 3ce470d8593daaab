// Request acceptance: the poll set, poll results and termination.
#include "zpage/zpage.h"
#include "zpage/accept.h"
#include "tests/support/fcgi_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "common/log.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs body in a child whose descriptor 0 (the FastCGI listener) is the read
// end of a pipe that the parent holds open; returns the child's wait status.
// sendAfter, when set, is called in the parent with the child's pid.
int runChild(const std::function<void(int listenerWrite)>& body,
             const std::function<void(pid_t)>& sendAfter = nullptr) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[0], 0);
        close(fds[0]);
        alarm(120);  // never hang the test run
        body(fds[1]);
        _exit(99);
    }
    close(fds[0]);
    if (sendAfter) sendAfter(pid);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[1]);
    return status;
}

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status); }

}  // namespace

TEST(Accept, PollSetStaysContiguous) {
    // Runs in a child: the poll set is process state.
    int status = runChild([](int) {
        bool ok = zpageNumPollFds() == 1;
        zPageAddPoll(0);                      // the listener's descriptor is ignored
        ok = ok && zpageNumPollFds() == 1;
        zPageAddPoll(7);
        zPageAddPoll(9);
        zPageAddPoll(7);                      // no duplicate
        ok = ok && zpageNumPollFds() == 3 && zpagePollFd(1) == 7 && zpagePollFd(2) == 9;
        zPageAddPoll(11);
        zPageDelPoll(9);                      // middle entry: the rest moves down
        ok = ok && zpageNumPollFds() == 3 && zpagePollFd(1) == 7 && zpagePollFd(2) == 11 &&
             zpagePollFd(3) == -1;
        for (int fd = 20; fd < 23; fd++) ok = ok && zPageAddPoll(fd) == 1;
        ok = ok && zpageNumPollFds() == 6 && zPageAddPoll(30) == 0;  // a sixth socket is refused
        zPageDelPoll(7);
        ok = ok && zpageNumPollFds() == 5 && zpagePollFd(1) == 11 && zpagePollFd(5) == -1;
        _exit(ok ? 0 : 1);
    });
    EXPECT_EQ(exitCode(status), 0);
}

TEST(Accept, PollReportsListenerSocketAndTimeout) {
    int status = runChild([](int listenerWrite) {
        int sock[2];
        if (pipe(sock) != 0) _exit(2);
        zPageAddPoll(sock[0]);
        if (zPagePoll(0) != 0) _exit(3);                 // nothing ready: time-out at once
        if (write(sock[1], "x", 1) != 1) _exit(4);
        if (zPagePoll(0) != sock[0] + 1) _exit(5);       // socket input: descriptor + 1
        if (write(listenerWrite, "x", 1) != 1) _exit(6);
        if (zPagePoll(0) != 1) _exit(7);                 // the listener comes first
        _exit(fcgicap::finishCount() == 3 ? 0 : 8);      // every poll completes the response
    });
    EXPECT_EQ(exitCode(status), 0);
}

TEST(Accept, EighthSocketWakeRequestsTermination) {
    int reached[2];
    ASSERT_EQ(pipe(reached), 0);
    int status = runChild([&](int) {
        int sock[2];
        if (pipe(sock) != 0) _exit(2);
        zPageAddPoll(sock[0]);
        if (write(sock[1], "x", 1) != 1) _exit(4);
        for (int i = 1; i <= 8; i++)                    // the eighth still reports the socket
            if (zPagePoll(0) != sock[0] + 1) _exit(10 + i);
        if (write(reached[1], "8", 1) != 1) _exit(6);   // no poll ended the process before
        zPagePoll(0);                                    // ends the process with status 0
        _exit(5);
    });
    close(reached[1]);
    char mark = 0;
    EXPECT_EQ(read(reached[0], &mark, 1), 1);
    close(reached[0]);
    EXPECT_EQ(mark, '8');
    EXPECT_EQ(exitCode(status), 0);
}

// A SIGTERM that arrives after the termination check of zPagePoll or
// zPageAccept but before the wait begins ends an idle process at once. The
// child's log goes into a full pipe, so its first log write after the check
// blocks; the signal comes while it is blocked, then the pipe is drained.
TEST(Accept, SigtermJustBeforeTheWaitEndsTheProcess) {
    for (bool accept : {false, true}) {
        SCOPED_TRACE(accept ? "accept" : "poll");
        TempDir dir("zpage_accept");
        ASSERT_FALSE(dir.path().empty());
        std::string log = dir.File("window.log");
        int logPipe[2], ready[2];
        ASSERT_EQ(pipe(logPipe), 0);
        ASSERT_EQ(pipe(ready), 0);
        int status = runChild(
            [&](int) {
                logOptions("tF");                         // log lines wait for a flush
                logOpen(log.c_str(), 0);
                if (zPageAccept() != 1) _exit(2);        // installs the handler
                logForceFlush();
                int fd = fileno(logGetFILE());
                if (dup2(logPipe[1], fd) < 0) _exit(3);
                int flags = fcntl(fd, F_GETFL);
                fcntl(fd, F_SETFL, flags | O_NONBLOCK);
                char junk[4096] = {};
                while (write(fd, junk, sizeof junk) > 0) {
                }
                fcntl(fd, F_SETFL, flags);
                logPrintf("#held until the next flush\n");
                if (write(ready[1], "r", 1) != 1) _exit(4);
                if (accept) {
                    zPageAccept();                        // must not accept a request
                    _exit(5);
                }
                zPagePoll(60000);                         // must not wait for the time-out
                _exit(6);
            },
            [&](pid_t pid) {
                close(logPipe[1]);
                char c;
                if (read(ready[0], &c, 1) != 1) return;
                testwait::Until([&] { return testwait::Asleep(pid); });   // blocked on the log
                kill(pid, SIGTERM);
                char buf[4096];
                while (read(logPipe[0], buf, sizeof buf) > 0) {
                }
            });
        close(logPipe[0]);
        close(ready[0]);
        close(ready[1]);
        EXPECT_EQ(exitCode(status), 0);
    }
}

TEST(Accept, AcceptFailureReturnsZeroAndTerminateEndsBeforeAccept) {
    int status = runChild([](int) {
        fcgicap::setAcceptResult(-1);
        if (zPageAccept() != 0) _exit(2);
        fcgicap::setAcceptResult(0);
        if (zPageAccept() != 1 || !zpageInputAvail) _exit(3);
        zPageTerminate();
        zPageAccept();                                   // ends the process
        _exit(4);
    });
    EXPECT_EQ(exitCode(status), 0);
}

// Reads the one byte a child writes once it is where the test wants it.
bool childReady(int fd) {
    char c;
    return read(fd, &c, 1) == 1;
}

TEST(Accept, SigtermWhileIdleEndsAtOnce) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // Before the wait or during it, the signal ends the process with status 0.
    int status = runChild(
        [&](int) {
            if (zPageAccept() != 1) _exit(2);            // installs the handler
            if (write(ready[1], "r", 1) != 1) _exit(4);
            zPagePoll(-1);                               // waits without limit
            _exit(3);
        },
        [&](pid_t pid) {
            if (childReady(ready[0])) kill(pid, SIGTERM);
        });
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(exitCode(status), 0);
}

int waitReadyFd = -1;

// Inside the wait: another thread takes the log's stream lock and keeps it,
// as a wait that is itself logging would; SIGTERM is left to this thread.
void holdTheLogsLock() {
    sigset_t term, before;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &before);
    std::thread([] {
        flockfile(logGetFILE());
        if (write(waitReadyFd, "r", 1) != 1) _exit(5);
        for (;;) pause();
    }).detach();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// An idle worker waiting in accept (libfcgi waits on through a signal) ends
// there at once, and its log says why, whatever the wait holds inside the C
// library: the handler takes no lock of the log's stream (nor allocates).
TEST(Accept, SigtermWhileWaitingInAcceptEndsAndIsLogged) {
    TempDir dir("zpage_accept");
    ASSERT_FALSE(dir.path().empty());
    std::string log = dir.File("accept.log");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    waitReadyFd = ready[1];
    int status = runChild(
        [&](int) {
            logOpen(log.c_str(), 0);
            if (zPageAccept() != 1) _exit(2);            // installs the handler
            zPageFinish();
            fcgicap::setAcceptWaits(true);
            fcgicap::setAcceptWaitHook(holdTheLogsLock);
            zPageAccept();                               // waits for ever
            _exit(3);
        },
        [&](pid_t pid) {
            if (childReady(ready[0])) kill(pid, SIGTERM);
        });
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(exitCode(status), 0);  // not ended by the child's 20-second alarm
    std::string text = dir.Text("accept.log");
    EXPECT_NE(text.find("Got SIGTERM while idle\n"), std::string::npos) << text;
}

TEST(Accept, SigtermWhileBusyFinishesTheRequest) {
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    int status = runChild([&](int) {
        if (zPageAccept() != 1) _exit(2);
        raise(SIGHUP);                                   // during the request
        if (write(done[1], "done", 4) != 4) _exit(3);    // the request goes on
        zPagePoll(-1);                                   // and the next poll ends it
        _exit(4);
    });
    close(done[1]);
    char buf[8] = {};
    EXPECT_EQ(read(done[0], buf, sizeof buf), 4);
    close(done[0]);
    EXPECT_EQ(exitCode(status), 0);
}

// A host that hangs up between requests wakes the poll like input, but it
// is no FastCGI fault: no warning and no pause; a host that sends still gets
// the warning.
TEST(Accept, HangUpWhileIdleIsNoFastCgiFault) {
    TempDir dir("zpage_accept");
    ASSERT_FALSE(dir.path().empty());
    std::string log = dir.File("poll.log");
    int status = runChild([&](int) {
        logOptions("A");
        logOpen(log.c_str(), 0);
        int gone[2], sends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, gone) != 0) _exit(2);
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sends) != 0) _exit(2);
        zPageAddPoll(gone[0]);
        close(gone[1]);
        if (zPagePoll(0) != gone[0] + 1) _exit(3);
        logPrintf("#hang-up polled\n");
        zPageDelPoll(gone[0]);
        zPageAddPoll(sends[0]);
        if (write(sends[1], "x", 1) != 1 || zPagePoll(0) != sends[0] + 1) _exit(4);
        logClose();
        _exit(0);
    });
    EXPECT_EQ(exitCode(status), 0);
    std::string t = dir.Text("poll.log");
    size_t at = t.find("hang-up polled");
    ASSERT_NE(at, std::string::npos) << t;
    EXPECT_EQ(t.substr(0, at).find("FastCGI not ready"), std::string::npos) << t;
    EXPECT_NE(t.find("FastCGI not ready", at), std::string::npos) << t;
}

TEST(Accept, TraceListsSocketsAndInvalidDescriptorIsDropped) {
    TempDir dir("zpage_accept");
    ASSERT_FALSE(dir.path().empty());
    std::string log = dir.File("poll.log");
    int status = runChild([&](int) {
        logOptions("tA");
        logOpen(log.c_str(), 0);
        zPagePoll(0);
        int p[2];
        if (pipe(p) != 0 || dup2(p[0], 7) < 0 || dup2(p[0], 9) < 0) _exit(2);
        zPageAddPoll(7);
        zPageAddPoll(9);
        zPagePoll(0);
        close(9);                             // now invalid: reported and dropped
        if (zPagePoll(0) != -1 || zpageNumPollFds() != 2 || zpagePollFd(1) != 7) _exit(3);
        logClose();
        _exit(0);
    });
    EXPECT_EQ(exitCode(status), 0);
    std::string text = dir.Text("poll.log");
    EXPECT_NE(text.find("Waiting for poll 0 secs, but no sockets\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Waiting for poll 0 secs, and for socket fds: 7 9 \n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Poll fd 9 got POLLNVAL\n"), std::string::npos) << text;
}
