// Byte-range locks on the session table's lock file.
//
// fcntl locks belong to the process: a process never conflicts with itself
// and one unlock frees the range for the whole process.  So that a nested
// lock (a stamp inside a registry check, two records of one entry) does not
// release the outer holder's range early, holds are counted per range in
// the process and only the last holder unlocks.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <tuple>

#include "ProcessId.h"
#include "ZwSessionTable.h"
#include "common/log.h"

namespace {

// Holds of this process, per (lock file descriptor, first byte, count).  A
// forked child holds no locks, so the counts are dropped when the pid changes.
typedef std::tuple<int, int, int> HoldKey;
std::map<HoldKey, int>& Holds() {
    static std::map<HoldKey, int> holds;
    static pid_t owner = 0;
    if (owner != sesstbl::SelfPid()) {
        holds.clear();
        owner = sesstbl::SelfPid();
    }
    return holds;
}

long ElapsedMs(const struct timespec& since) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000L + (now.tv_nsec - since.tv_nsec) / 1000000L;
}

int SetLock(int fd, short type, int first, int count, bool wait) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = first;
    fl.l_len = count;
    int rc;
    do {
        rc = fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl);
    } while (rc == -1 && errno == EINTR);
    return rc;
}

// A write lock taken within ms milliseconds: tried again at growing
// intervals (1 ms up to 50 ms) while another process holds the range.  0
// when taken, -1 with errno on failure (EAGAIN when the time ran out).
int SetLockWithin(int fd, int first, int count, int ms) {
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    long pauseUs = 1000;
    for (;;) {
        if (SetLock(fd, F_WRLCK, first, count, false) == 0) return 0;
        if (errno != EAGAIN && errno != EACCES) return -1;
        long left = ms - ElapsedMs(start);
        if (left <= 0) {
            errno = EAGAIN;
            return -1;
        }
        usleep(static_cast<useconds_t>(pauseUs < left * 1000 ? pauseUs : left * 1000));
        pauseUs = pauseUs * 2 > 50000 ? 50000 : pauseUs * 2;
    }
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
        ++it->second;
        m_bSuccess = true;
        return;
    }
    int limit = wait && m_nFirst >= 2 ? m_pTable->GetEntryLockWait() : 0;
    int rc = limit > 0 ? SetLockWithin(fd, m_nFirst, m_nCount, limit)
                       : SetLock(fd, F_WRLCK, m_nFirst, m_nCount, wait);
    if (rc == 0) {
        holds[key] = 1;
        m_bSuccess = true;
        return;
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
    if (--it->second > 0)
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
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = first;
    fl.l_len = count;
    if (fcntl(fd, F_GETLK, &fl) == -1)
        throw Exception(SessTblLockError);
    return fl.l_type == F_UNLCK ? 0 : static_cast<int>(fl.l_pid);
}
