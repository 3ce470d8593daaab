// Request acceptance, polling of the FastCGI listener and registered sockets,
// and orderly termination on SIGTERM, SIGHUP and the FastCGI kit's SIGUSR1.
#include "zpage/zpage.h"
#include "zpage/accept.h"
#include "zpage/fcgi_seam.h"
#include "zpage/header.h"
#include "common/log.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr int maxFds = 6;        // entry 0 is the listener, 1..5 sockets
constexpr int maxInputLoop = 6;  // socket wakes without a request before we give up

struct pollfd pollFds[maxFds] = {{-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0},
                                 {-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0}};
int numFds = 1;
int noInputLoop = 0;
unsigned long requestNumber = 0;

// Written by the signal handler, read by the main flow.
volatile sig_atomic_t bSigTerm = 0;
volatile sig_atomic_t bActive = 0;
volatile sig_atomic_t bWaiting = 0;   // idle and about to wait, or waiting, in poll or accept
volatile sig_atomic_t sigSeen = 0;    // signal number not yet reported
volatile sig_atomic_t sigWhileActive = 0;
bool bSigReady = false;

bool tracing() { return (logCtrlFlgs & LOG_TRACE) != 0; }

const char* signalName(int sig) {
    return sig == SIGHUP ? "SIGHUP" : sig == SIGUSR1 ? "SIGUSR1" : "SIGTERM";
}

// The line of an idle process that a signal ends (written from the handler).
const char* idleLine(int sig) {
    return sig == SIGHUP    ? "Got SIGHUP while idle\n"
           : sig == SIGUSR1 ? "Got SIGUSR1 while idle\n"
                            : "Got SIGTERM while idle\n";
}

// Logs the signal the handler recorded, once.
void reportSignal() {
    int sig = sigSeen;
    if (sig == 0) return;
    sigSeen = 0;
    logPrintf("#Got %s while %s\n", signalName(sig), sigWhileActive ? "active" : "idle");
}

// The handler records the signal; the request loop acts on it at its
// checks. A process that waits in poll or accept (which goes on waiting
// through a signal) has no request and nothing half-done, so the handler
// ends it: with the one line that says why, written by the log's
// signal-safe writer (the wait may be inside the C library, allocating or
// holding a lock of its own), and _exit. The flag is raised before the last
// check ahead of the wait, so a signal is either seen by that check or ends
// the process here: no signal mask has to be closed and opened around every
// wait. SIGUSR1 is the FastCGI kit's own request to stop, which process
// managers send (multiwatch by default): it ends the process the same way,
// a busy one right after its request.
void zpageSignal(int sig) {
    sigSeen = sig;
    sigWhileActive = bActive;
    bSigTerm = 1;
    if (bWaiting && !bActive) {
        logSignalLine(idleLine(sig));
        _exit(0);
    }
}

void installHandler() {
    if (bSigReady) return;
    struct sigaction sa = {};
    sa.sa_handler = zpageSignal;
    sigemptyset(&sa.sa_mask);
    const int stops[] = {SIGTERM, SIGHUP, SIGUSR1};
    for (int sig : stops) sigaddset(&sa.sa_mask, sig);  // one handler at a time
    sa.sa_flags = 0;  // no SA_RESTART: a signal ends a wait in poll
    for (int sig : stops) sigaction(sig, &sa, nullptr);
    bSigReady = true;
}

// Before a wait: the handler in place (a stop that comes during the first
// wait, before any request, ends it like any other), the log flushed and
// ready for the handler's line.
void readyToWait() {
    installHandler();
    logForceFlush();
    logSignalLinePrepare();
}

[[noreturn]] void exitRequested(const char* msg) {
    reportSignal();
    logPrintf("%s", msg);
    logClose();
    exit(0);
}

// Hang-up, error and invalid-descriptor wakes count like socket input without
// a request; too many of them end the process at the next poll.
void countWake() {
    if (noInputLoop++ > maxInputLoop) bSigTerm = 1;
}

}  // namespace

bool zpageInputAvail = false;

int zPageAddPoll(int fd) {
    if (fd == 0) return 0;
    for (int i = 1; i < maxFds; i++) {
        if (pollFds[i].fd == fd) return 1;
        if (pollFds[i].fd == -1) {
            pollFds[i].fd = fd;
            if (numFds < i + 1) numFds = i + 1;
            return 1;
        }
    }
    logPrintf("#Problem: poll set full, fd %d not watched\n", fd);
    return 0;
}

void zPageDelPoll(int fd) {
    if (fd == 0) return;
    for (int i = 1; i < maxFds; i++) {
        if (pollFds[i].fd != fd) continue;
        for (int j = i; j < maxFds - 1; j++) pollFds[j].fd = pollFds[j + 1].fd;
        pollFds[maxFds - 1].fd = -1;
        break;
    }
    numFds = 1;
    while (numFds < maxFds && pollFds[numFds].fd != -1) numFds++;
}

void zPageStopAccept() { FCGX_ShutdownPending(); }

void zPageTerminate() {
    if (tracing())
        logPrintf("#Process termination requested while %s\n", bActive ? "active" : "idle");
    bSigTerm = 1;
}

unsigned long zPageRequestNumber() { return requestNumber; }

void zPageFinish() {
    FCGI_Finish();
    bActive = 0;
}

int zPagePoll(int timeoutMs) {
    zPageFinish();
    if (bSigTerm) exitRequested("#Exiting from Poll as requested\n");

    pollFds[0].fd = 0;
    for (int i = 0; i < numFds; i++) {
        // A host that hangs up is told apart from a host that sends.
        pollFds[i].events = i == 0 ? POLLIN : POLLIN | POLLRDHUP;
        pollFds[i].revents = 0;
    }
    if (tracing()) {
        if (numFds <= 1) {
            logPrintf("#Waiting for poll %d secs, %s\n", timeoutMs / 1000, "but no sockets");
        } else {
            logPrintf("#Waiting for poll %d secs, %s", timeoutMs / 1000, "and for socket fds: ");
            for (int i = 1; i < numFds; i++) logPrintf("%d ", pollFds[i].fd);
            logPrintf("\n");
        }
    }
    readyToWait();   // a signal during the wait ends the process at once
    bWaiting = 1;
    // One that came since the check above would otherwise wait out the time-out.
    if (bSigTerm) {
        bWaiting = 0;
        exitRequested("#Exiting from Poll as requested\n");
    }
    errno = 0;
    int sts = poll(pollFds, static_cast<nfds_t>(numFds), timeoutMs);
    int err = errno;
    bWaiting = 0;
    if (bSigTerm) {
        reportSignal();
        logPrintf("#Exiting after Poll as requested; sts %d, errno %d\n", sts, err);
        logClose();
        exit(0);
    }
    if (sts == 0) {
        if (tracing()) logPrintf("#Poll timeout\n");
        return 0;
    }
    if (sts < 0) {
        if (tracing()) logPrintf("#Error %d from Poll errno %d\n", sts, err);
        return sts;
    }

    int lastInvalid = -1;
    for (int i = 0; i < numFds; i++) {
        short ev = pollFds[i].revents;
        int fd = pollFds[i].fd;
        if (ev & POLLHUP) {
            logPrintf("#Poll fd %d got POLLHUP\n", fd);
            countWake();
        }
        if (ev & POLLERR) {
            logPrintf("#Poll fd %d got POLLERR\n", fd);
            countWake();
        }
        if (ev & POLLNVAL) {
            logPrintf("#Poll fd %d got POLLNVAL\n", fd);
            countWake();
            lastInvalid = fd;
        }
        if (!(ev & POLLIN)) continue;
        if (i == 0) return 1;
        if (noInputLoop++ > maxInputLoop) {
            bSigTerm = 1;
        } else if (!(ev & (POLLRDHUP | POLLHUP | POLLERR))) {
            // A hang-up is no FastCGI fault: the caller reads the end of the
            // connection and forgets it.
            logPrintf("#WARNING %d: Input fd %d but FastCGI not ready\n", noInputLoop, fd);
            if (noInputLoop % 3 == 1) sleep(1);
        }
        return fd + 1;
    }
    if (lastInvalid > 0) zPageDelPoll(lastInvalid);
    return -1;
}

int zPageAccept() {
    errno = 0;
    bActive = 0;
    if (bSigTerm) exitRequested("#Exiting before Accept as requested\n");
    noInputLoop = 0;
    // A closed connection must come back from a write as EPIPE, never kill
    // the process.
    static bool pipeIgnored = false;
    if (!pipeIgnored) {
        signal(SIGPIPE, SIG_IGN);
        pipeIgnored = true;
    }
    readyToWait();  // a signal during the wait ends the process at once
    bWaiting = 1;
    // A signal that came after the check above but before the handler could
    // see bWaiting would otherwise wait for the next request.
    if (bSigTerm) {
        bWaiting = 0;
        exitRequested("#Exiting before Accept as requested\n");
    }
    int sts = FCGI_Accept();
    bWaiting = 0;
    if (sts < 0) {
        if (tracing()) logPrintf("#Error %d from Accept errno %d\n", sts, errno);
        if (bSigTerm) exitRequested("#Exiting as requested\n");
        return 0;
    }
    zpageInputAvail = true;
    zpageResponseBegin();
    requestNumber++;
    bActive = 1;
    if (tracing()) logPrintf("#Ready with FastCGI input\n");
    return 1;
}

int zpageNumPollFds() { return numFds; }
int zpagePollFd(int i) { return i >= 0 && i < maxFds ? pollFds[i].fd : -1; }
