// The message client's signal record: the handlers that fill it, waitsig and
// the alarm.
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/signals.h"
#include "common/zatmsg.h"
#include "common/zatmsg_internal.h"

ZatSigRecord zatSig = {};

namespace {

enum { kRing = 8, kReapRetries = 100 };
// rd and wr count modulo twice the ring, so that a full ring is not taken
// for an empty one.
enum { kCountMod = 2 * kRing };
enum { kCountMask = 0x3fffffff };

// Counts of the alarms and of the signals that end a wait for a confirmation
// (the alarm and the shutdown signals), and the last of those.
volatile sig_atomic_t alarms = 0, stops = 0, lastStop = 0;

int recorded() { return (zatSig.wr - zatSig.rd + kCountMod) % kCountMod; }

void push(int sig) {
    zatSig.ring[zatSig.wr % kRing] = sig;
    zatSig.wr = (zatSig.wr + 1) % kCountMod;
    if (recorded() > kRing) zatSig.rd = (zatSig.rd + 1) % kCountMod;  // the oldest is lost
}

int pop() {
    if (zatSig.rd == zatSig.wr) return 0;
    const int sig = zatSig.ring[zatSig.rd % kRing];
    zatSig.rd = (zatSig.rd + 1) % kCountMod;
    return sig;
}

void recordSignal(int sig) {
    push(sig);
    if (sig == SIGALRM) {
        zatSig.alarm = 1;
        alarms = (alarms + 1) & kCountMask;
    }
    if (sig == SIGTERM || sig == SIGUSR2) zatSig.shutdown = 1;
    if (sig == SIGHUP || sig == SIGPIPE || sig == SIGTERM) zatSig.hangup = 1;
    if (sig == SIGALRM || sig == SIGTERM || sig == SIGUSR2) {
        lastStop = sig;
        stops = (stops + 1) & kCountMask;
    }
}

void catchSignal(int sig) {
    const int saved = errno;
    recordSignal(sig);
    errno = saved;
    zatmsg_detail::jumpIntoReceive();
}

void catchChild(int sig) {
    const int saved = errno;
    for (int i = 0; i < kReapRetries; ++i) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            zatSig.childPid = pid;
            zatSig.childStatus = status;
            continue;
        }
        if (pid < 0 && errno == EINTR) continue;
        break;
    }
    recordSignal(sig);
    errno = saved;
    zatmsg_detail::jumpIntoReceive();
}

// Every signal held while the main line reads or rewrites the ring that the
// handlers fill.
class RingHold {
public:
    RingHold() {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &before_);
    }
    ~RingHold() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
    RingHold(const RingHold&) = delete;
    RingHold& operator=(const RingHold&) = delete;
    const sigset_t& before() const { return before_; }

private:
    sigset_t before_;
};

}  // namespace

int zatmsg_detail::alarmsSoFar() { return alarms; }
int zatmsg_detail::stopsSoFar() { return stops; }
int zatmsg_detail::lastStopSignal() { return lastStop; }

void zatmsg_detail::forgetRecordedAlarms() {
    RingHold hold;
    int kept[kRing];
    int n = 0;
    for (int sig; (sig = pop()) != 0;) {
        if (sig != SIGALRM) kept[n++] = sig;
    }
    for (int i = 0; i < n; ++i) push(kept[i]);
    zatSig.alarm = 0;
}

// One handler at a time: a second signal must not jump out of the handler
// that is recording the first (an alarm left half-recorded would leave the
// wait unbounded).
int zatcatchsig(int sig) { return zatsetsigHeld(sig, catchSignal) == SIG_ERR ? -1 : 0; }
int zatcatchcld() { return zatsetsigHeld(SIGCHLD, catchChild) == SIG_ERR ? -1 : 0; }

int zattablesig(const int* sigs) {
    int rc = 0;
    for (; sigs && *sigs; ++sigs) rc |= zatcatchsig(*sigs);
    return rc;
}

int resetsig(int sig) { return zatsetsig(sig, SIG_DFL) == SIG_ERR ? -1 : 0; }

int waitsig(bool wait) {
    RingHold hold;
    // Tested with every signal held: one that comes after the test ends
    // sigsuspend at once instead of slipping in before the wait.
    if (wait && zatSig.rd == zatSig.wr) sigsuspend(&hold.before());
    return pop();
}

namespace {

int64_t micros(const timeval& t) { return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec; }

}  // namespace

zatmsg_detail::WaitBound::WaitBound(int secs) : alarmsAtStart_(alarmsSoFar()) {
    zatcatchsig(SIGALRM);
    getitimer(ITIMER_REAL, &callers_);
    own_ = !timerisset(&callers_.it_value) || callers_.it_value.tv_sec >= secs;
    if (!own_) return;
    clock_gettime(CLOCK_MONOTONIC, &start_);
    itimerval ours = {};
    ours.it_value.tv_sec = secs;
    setitimer(ITIMER_REAL, &ours, nullptr);
}

zatmsg_detail::WaitBound::~WaitBound() {
    if (!own_) return;
    const itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    // The caller never asked for this alarm.
    if (rang()) forgetRecordedAlarms();
    if (!timerisset(&callers_.it_value)) return;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t spent = (now.tv_sec - start_.tv_sec) * int64_t{1000000} + (now.tv_nsec - start_.tv_nsec) / 1000;
    int64_t left = micros(callers_.it_value) - spent;
    if (left < 1000) left = 1000;  // its time is up: it rings at once
    itimerval back = callers_;
    back.it_value.tv_sec = static_cast<time_t>(left / 1000000);
    back.it_value.tv_usec = static_cast<suseconds_t>(left % 1000000);
    setitimer(ITIMER_REAL, &back, nullptr);
}

bool zatmsg_detail::WaitBound::rang() const { return alarmsSoFar() != alarmsAtStart_; }

void setAlarm(int secs) {
    zatcatchsig(SIGALRM);
    alarm(0);
    // Alarms recorded earlier belong to an earlier wait.
    zatmsg_detail::forgetRecordedAlarms();
    alarm(static_cast<unsigned>(secs));
}

void resetAlarm() {
    alarm(0);
    zatSig.alarm = 0;
}

bool pidAlive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }
