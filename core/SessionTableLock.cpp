// Byte-range locks on the session table's lock file.
//
// fcntl locks belong to the process: a process never conflicts with itself
// and one unlock frees the range for the whole process.  So that a nested
// lock (a stamp inside a registry check, two records of one entry) does not
// release the outer holder's range early, holds are counted per range in
// the process and only the last holder unlocks.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <tuple>

#include "ProcessId.h"
#include "ZwSessionTable.h"
#include "common/log.h"

namespace {

// Holds of this process, per (lock file descriptor, first byte, count): how
// many Lock objects share the range, and which taking of it they share
// (every real lock gets a new serial).  A forked child holds no locks, so
// the holds are dropped when the pid changes.
typedef std::tuple<int, int, int> HoldKey;
struct Hold {
    int count;
    uint64_t serial;
};
uint64_t lastSerial = 0;

std::map<HoldKey, Hold>& Holds() {
    static std::map<HoldKey, Hold> holds;
    static pid_t owner = 0;
    if (owner != sesstbl::SelfPid()) {
        holds.clear();
        owner = sesstbl::SelfPid();
    }
    return holds;
}

struct flock Range(short type, int first, int count) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = first;
    fl.l_len = count;
    return fl;
}

int SetLock(int fd, short type, int first, int count, bool wait) {
    struct flock fl = Range(type, first, count);
    int rc;
    do {
        rc = fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl);
    } while (rc == -1 && errno == EINTR);
    return rc;
}

// The bound of a wait for a lock: a timer of the process whose signal
// interrupts the blocking fcntl.  The signal is a real-time one of its own
// with a handler that does nothing, so neither the engine's SIGTERM and
// SIGHUP nor the alarms (SIGALRM) of the message-queue routines are touched.
// It fires at the bound and every few milliseconds after, so that one that
// comes just before the fcntl starts to wait is followed by another.
// Timers are not inherited: a forked child makes its own.
class WaitTimer {
public:
    static const long kRepeatMs = 5;

    // Arms the timer; false when the process has none.
    bool Arm(long ms) {
        if (!Ready()) return false;
        struct itimerspec t = {};
        t.it_value = Span(ms > 0 ? ms : 1);
        t.it_interval = Span(kRepeatMs);
        return timer_settime(m_timer, 0, &t, nullptr) == 0;
    }
    void Disarm() {
        struct itimerspec off = {};
        timer_settime(m_timer, 0, &off, nullptr);
    }

private:
    static void Interrupt(int) {}
    static struct timespec Span(long ms) { return {ms / 1000, (ms % 1000) * 1000000L}; }

    bool Ready() {
        if (m_owner == sesstbl::SelfPid()) return m_ok;
        m_owner = sesstbl::SelfPid();
        const int sig = SIGRTMIN + 4;
        struct sigaction sa = {};
        sa.sa_handler = Interrupt;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;   // no SA_RESTART: the fcntl must return
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, sig);
        struct sigevent ev = {};
        ev.sigev_notify = SIGEV_SIGNAL;
        ev.sigev_signo = sig;
        m_ok = sigaction(sig, &sa, nullptr) == 0 &&
               sigprocmask(SIG_UNBLOCK, &mask, nullptr) == 0 &&
               timer_create(CLOCK_MONOTONIC, &ev, &m_timer) == 0;
        if (!m_ok) logPrintf("#Problem: no timer for session lock waits, errno %d\n", errno);
        return m_ok;
    }

    pid_t m_owner = 0;
    bool m_ok = false;
    timer_t m_timer = timer_t();
};

long MsSince(const struct timespec& since) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000L + (now.tv_nsec - since.tv_nsec) / 1000000L;
}

// A write lock taken within ms milliseconds: a free range at once, a busy
// one by waiting in the system (taken the moment its holder lets go) until
// the timer ends the wait.  0 when taken, -1 with errno on failure (EAGAIN
// when the time ran out, EDEADLK when the holder waits for a lock of ours).
int SetLockWithin(int fd, int first, int count, int ms) {
    if (SetLock(fd, F_WRLCK, first, count, false) == 0) return 0;
    if (errno != EAGAIN && errno != EACCES) return -1;
    static WaitTimer timer;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    if (!timer.Arm(ms)) return -1;
    struct flock fl = Range(F_WRLCK, first, count);
    int rc;
    for (;;) {
        rc = fcntl(fd, F_SETLKW, &fl);
        if (rc == 0 || errno != EINTR) break;
        // The timer, or another signal (a graceful stop goes on waiting).
        if (MsSince(start) >= ms) {
            errno = EAGAIN;
            break;
        }
    }
    int err = errno;
    timer.Disarm();
    errno = err;
    return rc;
}

}  // namespace

CZwSessionTable::Lock::Lock(CZwSessionTable* table, LockSelector selector, bool wait)
    : m_pTable(table), m_nFirst(selector), m_nCount(1), m_bSuccess(false) {
    DoLock(wait);
}

CZwSessionTable::Lock::Lock(CZwSessionTable* table, int entry, int count, bool wait)
    : m_pTable(table), m_nFirst(2 + entry), m_nCount(count), m_bSuccess(false) {
    DoLock(wait);
}

void CZwSessionTable::Lock::DoLock(bool wait) {
    int fd = m_pTable ? m_pTable->GetLockingFileDescriptor() : -1;
    if (fd < 0 || m_nFirst < 0 || m_nCount < 0)
        return;
    auto& holds = Holds();
    auto key = std::make_tuple(fd, m_nFirst, m_nCount);
    auto it = holds.find(key);
    if (it != holds.end()) {
        ++it->second.count;
        m_nSerial = it->second.serial;
        m_bSuccess = true;
        return;
    }
    int limit = wait && m_nFirst >= 2 ? m_pTable->GetEntryLockWait() : 0;
    int rc = limit > 0 ? SetLockWithin(fd, m_nFirst, m_nCount, limit)
                       : SetLock(fd, F_WRLCK, m_nFirst, m_nCount, wait);
    if (rc == 0) {
        m_nSerial = ++lastSerial;
        holds[key] = Hold{1, m_nSerial};
        m_bSuccess = true;
        return;
    }
    if (limit > 0 && errno == EDEADLK) {
        // Waiting would never end: the holder waits for an entry of ours.
        logPrintf("#Problem: session entry %d held by P%d, which waits for this process\n",
                  GetStartEntry(), HolderOf(m_pTable, m_nFirst, m_nCount));
        throw Exception(ZatTimeout);
    }
    if (errno != EAGAIN && errno != EACCES)
        throw Exception(SessTblLockError);
    if (limit > 0) {
        logPrintf("#Problem: session entry %d held by P%d; not waited for longer than %d ms\n",
                  GetStartEntry(), HolderOf(m_pTable, m_nFirst, m_nCount), limit);
        throw Exception(ZatTimeout);
    }
    // busy
}

CZwSessionTable::Lock::~Lock() {
    if (!m_bSuccess)
        return;
    int fd = m_pTable->GetLockingFileDescriptor();
    auto& holds = Holds();
    auto it = holds.find(std::make_tuple(fd, m_nFirst, m_nCount));
    if (it == holds.end())
        return;   // taken before a fork: the child never held it
    if (--it->second.count > 0)
        return;
    holds.erase(it);
    SetLock(fd, F_UNLCK, m_nFirst, m_nCount, false);
}

int CZwSessionTable::Lock::GetLockProcessId() const {
    return m_bSuccess ? 0 : HolderOf(m_pTable, m_nFirst, m_nCount);
}

int CZwSessionTable::Lock::HolderOf(CZwSessionTable* table, int first, int count) {
    int fd = table ? table->GetLockingFileDescriptor() : -1;
    if (fd < 0)
        return -1;
    struct flock fl = Range(F_WRLCK, first, count);
    if (fcntl(fd, F_GETLK, &fl) == -1)
        throw Exception(SessTblLockError);
    return fl.l_type == F_UNLCK ? 0 : static_cast<int>(fl.l_pid);
}
