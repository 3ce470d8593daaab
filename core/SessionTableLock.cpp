// Byte-range locks on the session table's lock file.
//
// fcntl locks belong to the process: a process never conflicts with itself
// and one unlock frees the range for the whole process.  So that a nested
// lock (a stamp inside a registry check, two records of one entry) does not
// release the outer holder's range early, holds are counted per range in
// the process and only the last holder unlocks.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <tuple>

#include "ZwSessionTable.h"

namespace {

// Holds of this process, per (lock file descriptor, first byte, count).  A
// forked child holds no locks, so the counts are dropped when the pid changes.
typedef std::tuple<int, int, int> HoldKey;
std::map<HoldKey, int>& Holds() {
    static std::map<HoldKey, int> holds;
    static pid_t owner = 0;
    if (owner != getpid()) {
        holds.clear();
        owner = getpid();
    }
    return holds;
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
    if (SetLock(fd, F_WRLCK, m_nFirst, m_nCount, wait) == 0) {
        holds[key] = 1;
        m_bSuccess = true;
        return;
    }
    if (errno == EAGAIN || errno == EACCES)
        return;   // busy
    throw Exception(SessTblLockError);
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
