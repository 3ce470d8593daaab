// The session table: creation and attach, the process registry, counters,
// stamps and the entry lookups.
#include "ZwSessionTable.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/random.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/log.h"
#include "ProcessId.h"
#include "SessTableWords.h"

using sesstbl::Ld;
using sesstbl::Now;
using sesstbl::St;

namespace {

static_assert(CZwSessionTable::cm_nControlBlockSize == 2048, "control block is 2048 bytes");
static_assert(CZwSessionTable::cm_nEntrySize == 224, "an entry is 224 bytes");
static_assert(CZwSessionTable::E_ADDRESS + 8 == CZwSessionTable::cm_nEntrySize, "entry layout");
static_assert(CZwSessionTable::E_PIB + CZwSessionTable::cm_nPibSize == CZwSessionTable::E_ADDRESS,
              "entry layout");
static_assert(CZwSessionTable::CB_PIDS + 4 * CZwSessionTable::gnMaxNumberOfPids ==
                  CZwSessionTable::CB_POOL_LOW,
              "control block layout");

const char kShmIdFile[] = "../logs/.shmid";
const char kDefaultDataDir[] = "./latestmcsdata/";
// Pool ranges used when none is configured.
const uint32_t kInitPoolLow = 1, kInitPoolHigh = 50000;
const uint32_t kPickPoolLow = 1, kPickPoolHigh = 50001;

// Each lock file is opened once per process and shared by every handle of
// its table: closing any descriptor of it would drop all of the process's
// locks on it.
struct LockFileUse {
    std::string path;
    int fd;
    int refs;
};
// Never destroyed: handles of static objects close their files at exit.
std::vector<LockFileUse>& OpenLockFiles() {
    static auto* files = new std::vector<LockFileUse>;
    return *files;
}

void LogErrno(int err) { logPrintf("#Error was %d '%s'\n", err, strerror(err)); }

uint32_t RandomWord() {
    uint32_t v;
    ssize_t n;
    do {
        n = getrandom(&v, sizeof v, 0);
    } while (n == -1 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof v))
        throw Result(Unknown);
    return v;
}

}  // namespace


// ---- Guid_t ----

void CZwSessionTable::Guid_t::Set(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    m_w[0] = a;
    m_w[1] = b;
    m_w[2] = c;
    m_w[3] = d;
}

bool CZwSessionTable::Guid_t::operator==(const Guid_t& o) const {
    return memcmp(m_w, o.m_w, sizeof m_w) == 0;
}

std::string CZwSessionTable::Guid_t::ToText() const {
    // Asked for every page: digits by hand rather than through a format.
    static const char hex[] = "0123456789abcdef";
    std::string text(32, '0');
    for (int w = 0; w < 4; ++w)
        for (int d = 0; d < 8; ++d)
            text[static_cast<size_t>(w * 8 + d)] = hex[(m_w[w] >> (28 - 4 * d)) & 0xF];
    return text;
}

bool CZwSessionTable::Guid_t::FromText(const char* text, Guid_t& guid) {
    if (!text)
        return false;
    uint32_t w[4] = {0, 0, 0, 0};
    for (int i = 0; i < 32; ++i) {
        char c = text[i];
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return false;   // also stops at the end of a short text
        w[i / 8] = (w[i / 8] << 4) | static_cast<uint32_t>(v);
    }
    guid.Set(w[0], w[1], w[2], w[3]);
    return true;
}

// ---- Handle ----

CZwSessionTable::CZwSessionTable()
    : m_nLockFd(-1), m_nShmId(-1), m_pAddress(nullptr), m_nEntries(0), m_nNextTry(0) {}

CZwSessionTable::~CZwSessionTable() { Close(); }

void CZwSessionTable::Close() {
    DropScreenFiles();
    if (m_pAddress) {
        shmdt(m_pAddress);
        m_pAddress = nullptr;
    }
    CloseLockFile();
}

key_t CZwSessionTable::TableKey() { return ftok(".", 'j'); }

std::string CZwSessionTable::LockFilePath(key_t key) {
    char suffix[16];
    snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(key));
    return std::string(ZAT_LOCK_FILE) + suffix;
}

void CZwSessionTable::CloseLockFile() {
    if (m_nLockFd < 0)
        return;
    auto& files = OpenLockFiles();
    for (auto it = files.begin(); it != files.end(); ++it)
        if (it->fd == m_nLockFd) {
            if (--it->refs == 0) {
                close(it->fd);
                files.erase(it);
            }
            break;
        }
    m_nLockFd = -1;
}

void CZwSessionTable::OpenLockFile(const std::string& path) {
    auto& files = OpenLockFiles();
    for (auto& f : files)
        if (f.path == path) {
            if (f.fd != m_nLockFd) {
                CloseLockFile();
                ++f.refs;
                m_nLockFd = f.fd;
            }
            return;
        }
    CloseLockFile();
    // The file sits in a shared directory: never follow a link, and use only
    // a regular file of our own.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        logPrintf("#Lock file %s is not a regular file of user %d\n", path.c_str(),
                  static_cast<int>(geteuid()));
        close(fd);
        errno = EPERM;
        return;
    }
    files.push_back({path, fd, 1});
    m_nLockFd = fd;
}

// Writes the segment's id to the id file for zatshm. Every process that
// attaches writes it again, also while zatshm reads it: the id is written
// aside and renamed into place, so that a reader finds the whole id, never
// a file emptied for the new one.
void CZwSessionTable::WriteShmIdFile(int id) {
    char aside[sizeof kShmIdFile + 16];
    snprintf(aside, sizeof aside, "%s.%d", kShmIdFile, static_cast<int>(getpid()));
    int fd = open(aside, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char text[16];
    int n = snprintf(text, sizeof text, "%d\n", id);
    bool written = write(fd, text, static_cast<size_t>(n)) == n;
    if (close(fd) != 0)
        written = false;
    if (!written || rename(aside, kShmIdFile) != 0) {
        logPrintf("#Problem writing %s\n", kShmIdFile);
        unlink(aside);
    }
}

// Attaches to the table of key, creating it with size bytes unless
// attachOnly; clears a new table.  Unless attachOnly, the caller holds the
// control block's lock.
Result CZwSessionTable::AttachOrCreate(key_t key, size_t size, bool attachOnly, int poolLow,
                                       int poolHigh) {
    int id = -1;
    if (m_nEntries != 0 && !attachOnly) {
        int old = shmget(key, 0, 0);
        struct shmid_ds ds;
        if (old != -1 && shmctl(old, IPC_STAT, &ds) == 0 && ds.shm_nattch == 0 &&
            ds.shm_perm.uid == geteuid() && shmctl(old, IPC_RMID, nullptr) == 0 &&
            (logCtrlFlgs & LOG_TRACE))
            logPrintf("#Removed old shared memory; Size %d\n", static_cast<int>(ds.shm_segsz));
        id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
        if (id == -1 && errno != EEXIST) {
            int err = errno;
            logPrintf("#Problem creating shared memory Key %X shmsize %d\n",
                      static_cast<unsigned>(key), static_cast<int>(size));
            LogErrno(err);
        }
    }
    if (id == -1) {
        // An existing table is used with the size it was created with; a
        // changed number of entries takes effect with the next table.
        id = shmget(key, size, 0);
        if (id == -1)
            id = shmget(key, 0, 0);
        if (id == -1) {
            int err = errno;
            logPrintf("#Problem acessing shared memory Key %X shmsize %d\n",
                      static_cast<unsigned>(key), static_cast<int>(size));
            LogErrno(err);
            sleep(1);
            return SessTblIPCError;
        }
    }
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_segsz < static_cast<size_t>(cm_nControlBlockSize)) {
        logPrintf("#Problem acessing shared memory Key %X shmsize %d\n",
                  static_cast<unsigned>(key), static_cast<int>(size));
        return SessTblIPCError;
    }
    int have = static_cast<int>((ds.shm_segsz - cm_nControlBlockSize) / cm_nEntrySize);
    if (have > cm_nMaxEntries)
        have = cm_nMaxEntries;
    if (m_nEntries != 0 && have != m_nEntries)
        logPrintf("#Note session table has %d entries; %d take effect with the next table\n",
                  have, m_nEntries);
    m_nEntries = have;

    void* at = shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
        LogErrno(errno);
        return SessTblShmAttachError;
    }
    m_pAddress = static_cast<unsigned char*>(at);
    m_nShmId = id;
    WriteShmIdFile(id);
    if (attachOnly)
        return ResultSuccess;

    uint32_t low = static_cast<uint32_t>(poolLow), high = static_cast<uint32_t>(poolHigh);
    if (poolLow < 1) {
        low = kInitPoolLow;
        high = kInitPoolHigh;
    }
    unsigned char* cb = m_pAddress;
    uint32_t marker = Ld(cb + CB_MARKER);
    if (marker != cm_nMarker) {
        if (marker != 0)
            logPrintf("#Note Shm old marker was %X\n", marker);
        memset(cb, 0, ds.shm_segsz);
        St(cb + CB_LAST_ACCESSED, Now());
        St(cb + CB_POOL_LOW, low);
        St(cb + CB_POOL_HIGH, high);
        St(cb + CB_MARKER, cm_nMarker);
    }
    if (Ld(cb + CB_POOL_LOW) != low) {
        St(cb + CB_POOL_LOW, low);
        St(cb + CB_POOL_HIGH, high);
    }
    uint32_t current = Ld(cb + CB_POOL_CURRENT);
    if (current < low || current > high)
        St(cb + CB_POOL_CURRENT, low);
    St(cb + CB_ENTRIES, static_cast<uint32_t>(m_nEntries));
    return ResultSuccess;
}

Result CZwSessionTable::Init(int entries, int poolLow, int poolHigh) {
    bool attachOnly = entries == 0 && poolLow == 0 && poolHigh == 0;
    if (entries < 0 || entries > cm_nMaxEntries) {
        logPrintf("#Invalid number of session entries %d\n", entries);
        return SessTblIPCError;
    }
    if (entries != 0)
        m_nEntries = entries;
    size_t size = cm_nControlBlockSize + static_cast<size_t>(cm_nEntrySize) * m_nEntries;

    key_t key = TableKey();
    if (key == -1) {
        logPrintf("#Error getting Shm Key\n");
        return SessTblIPCError;
    }
    std::string lockPath = LockFilePath(key);
    OpenLockFile(lockPath);
    if (m_nLockFd < 0) {
        int err = errno;
        char cwd[PATH_MAX];
        logPrintf("#Problem opening sesstbl_lock in cwd[%s] shmsize %d\n",
                  getcwd(cwd, sizeof cwd) ? cwd : "", static_cast<int>(size));
        LogErrno(err);
        logPrintf("#Lock file %s\n", lockPath.c_str());
        return SessTblLockFileError;
    }
    if (logCtrlFlgs & LOG_TRACE) {
        logPrintf("#Note Shm Key %X, Size %d; Entries %d\n", static_cast<unsigned>(key),
                  static_cast<int>(size), m_nEntries);
        logPrintf("Uid: %d; Euid: %d; Gid: %d; Egid: %d\n", static_cast<int>(getuid()),
                  static_cast<int>(geteuid()), static_cast<int>(getgid()),
                  static_cast<int>(getegid()));
    }
    if (m_pAddress) {   // a re-Init attaches afresh
        shmdt(m_pAddress);
        m_pAddress = nullptr;
    }

    if (attachOnly)
        return AttachOrCreate(key, size, true, 0, 0);
    {
        // Workers started together: one creates the table (or removes a
        // left-over one nobody is attached to) while the others wait, so
        // that all of them attach to the same table.  Attaching alone
        // neither creates nor removes and waits for nobody.
        Lock creating(this, Lock::LockControlBlock, true);
        Result r = AttachOrCreate(key, size, false, poolLow, poolHigh);
        if (r != ResultSuccess)
            return r;
    }

    Result r = CheckCleanerProcessRunning();
    if (r != 0 && r != SessTblNoCleanerProcess)
        logPrintf("#Problem %d starting Cleaner Process\n", r);
    if (r == SessTblNoCleanerProcess && CheckProcessIDs() == 1 && (logCtrlFlgs & LOG_DEBUG))
        logPrintf("#First Zatweb process starting\n");
    return r;
}

// ---- Control block ----

Result CZwSessionTable::RegisterProcessID(int pid) {
    Lock lock(this, Lock::LockControlBlock, true);
    unsigned char* pids = m_pAddress + CB_PIDS;
    int freeSlot = -1;
    for (int i = 0; i < gnMaxNumberOfPids; ++i) {
        uint32_t p = Ld(pids + 4 * i);
        if (p == static_cast<uint32_t>(pid))
            return ResultSuccess;   // a re-registered process keeps its one slot
        if (p == 0 && freeSlot < 0)
            freeSlot = i;
    }
    if (freeSlot < 0)
        return SessTblFull;
    St(pids + 4 * freeSlot, static_cast<uint32_t>(pid));
    return ResultSuccess;
}

Result CZwSessionTable::UnregisterProcessID(int pid) {
    // The cleaner that removed the segment still shuts down through here.
    if (!m_pAddress)
        return Result(1);
    Lock lock(this, Lock::LockControlBlock, true);
    unsigned char* pids = m_pAddress + CB_PIDS;
    bool found = false;
    for (int i = 0; i < gnMaxNumberOfPids; ++i)
        if (Ld(pids + 4 * i) == static_cast<uint32_t>(pid)) {
            St(pids + 4 * i, 0);
            found = true;
        }
    return found ? ResultSuccess : Result(1);
}

int CZwSessionTable::CheckProcessIDs() {
    Lock lock(this, Lock::LockControlBlock, true);
    unsigned char* pids = m_pAddress + CB_PIDS;
    uint32_t self = static_cast<uint32_t>(sesstbl::SelfPid());
    bool cleared = false, others = false;
    for (int i = 0; i < gnMaxNumberOfPids; ++i) {
        uint32_t p = Ld(pids + 4 * i);
        if (p == 0 || p == self)
            continue;
        if (p <= INT32_MAX && kill(static_cast<pid_t>(p), 0) == -1 && errno == ESRCH) {
            St(pids + 4 * i, 0);
            cleared = true;
            if (logCtrlFlgs & LOG_DEBUG)
                logPrintf("#Process %d found missing\n", static_cast<int>(p));
        } else {
            others = true;
        }
    }
    if (cleared) {
        int to = 0;
        for (int i = 0; i < gnMaxNumberOfPids; ++i) {
            uint32_t p = Ld(pids + 4 * i);
            if (p != 0)
                St(pids + 4 * to++, p);
        }
        for (; to < gnMaxNumberOfPids; ++to)
            St(pids + 4 * to, 0);
    }
    return others ? 0 : 1;
}

Result CZwSessionTable::CheckCleanerProcessRunning() {
    // Asked without taking the byte: a probe that held it even for a moment
    // would make a cleaner starting at that instant give up, leaving none.
    return Lock::HolderOf(this, Lock::LockCleaner, 1) == 0 ? SessTblNoCleanerProcess : ResultSuccess;
}

uint32_t CZwSessionTable::GetNextNewSessionId() {
    Lock lock(this, Lock::LockControlBlock, true);
    uint32_t id = Ld(m_pAddress + CB_SESSION_COUNTER) + 1;
    if (id == 0 || id > (UINT32_MAX >> 5))
        id = 1;   // 0 means a free entry; word 0 of the GUID is id * 32
    St(m_pAddress + CB_SESSION_COUNTER, id);
    return id;
}

// The pool numbers that entries in use carry, but for the entry except
// (which is being given a number), in ascending order.  A freed entry keeps
// its number, but nobody holds it any more.
std::vector<uint32_t> CZwSessionTable::HeldPoolNumbers(const unsigned char* except) const {
    std::vector<uint32_t> held;
    for (int i = 0; i < m_nEntries; ++i) {
        const unsigned char* e = Entry(i);
        uint32_t n = Ld(e + E_POOL);
        if (e != except && n != 0 && Ld(e + E_LOCAL_ID) != 0)
            held.push_back(n);
    }
    std::sort(held.begin(), held.end());
    return held;
}

// The first number from `from` on, in the pool's round low ... high - 1,
// that no entry in use but except carries; 0 when every one is held.  The
// caller holds the control-block lock.
uint32_t CZwSessionTable::FreePoolNumber(uint32_t from, const unsigned char* except) const {
    const unsigned char* cb = m_pAddress;
    uint32_t low = Ld(cb + CB_POOL_LOW), high = Ld(cb + CB_POOL_HIGH);
    std::vector<uint32_t> held = HeldPoolNumbers(except);
    // Of held.size() + 1 numbers in a row at least one is free.
    uint64_t span = high > low ? high - low : 1;
    uint64_t tries = std::min<uint64_t>(span, held.size() + 1);
    uint32_t n = from < low || from >= high ? low : from;
    for (uint64_t k = 0; k < tries; ++k) {
        if (!std::binary_search(held.begin(), held.end(), n))
            return n;
        n = n + 1 >= high || n + 1 < low ? low : n + 1;
    }
    return 0;
}

uint32_t CZwSessionTable::GetNextPidPool() { return NextPidPool(nullptr); }

uint32_t CZwSessionTable::NextPidPool(const unsigned char* except) {
    // The counter runs low + 1 ... high - 1, then low again, passing over
    // numbers that an open session holds; it stays where it is when all are.
    Lock lock(this, Lock::LockControlBlock, true);
    uint32_t current = Ld(m_pAddress + CB_POOL_CURRENT);
    uint32_t n = FreePoolNumber(current + 1, except);
    if (n != 0)
        St(m_pAddress + CB_POOL_CURRENT, n);
    return n;
}

bool CZwSessionTable::PoolNumberFree(uint32_t n, const unsigned char* except) const {
    if (n == 0)
        return false;
    for (int i = 0; i < m_nEntries; ++i) {
        const unsigned char* e = Entry(i);
        if (e != except && Ld(e + E_LOCAL_ID) != 0 && Ld(e + E_POOL) == n)
            return false;
    }
    return true;
}

uint32_t CZwSessionTable::AssignPidPool(Record& record, uint32_t wanted) {
    // Chosen and written under the control-block lock: two workers asking
    // for the same number at once cannot both find it free.
    Lock lock(this, Lock::LockControlBlock, true);
    unsigned char* own = record.m_pEntry;
    const unsigned char* cb = m_pAddress;
    uint32_t low = Ld(cb + CB_POOL_LOW), high = Ld(cb + CB_POOL_HIGH);
    uint32_t carried = Ld(own + E_POOL);
    uint32_t pool;
    if (wanted >= low && wanted < high && PoolNumberFree(wanted, own))
        pool = wanted;
    else if (PoolNumberFree(carried, own))
        pool = carried;   // the host knows the program by the number its start carried
    else
        pool = NextPidPool(own);
    St(own + E_POOL, pool);
    return pool;
}

void CZwSessionTable::TellPoolExhausted() {
    uint32_t low = Ld(m_pAddress + CB_POOL_LOW), high = Ld(m_pAddress + CB_POOL_HIGH);
    logPrintf("#Problem: every pid pool number between %d and %d is held by an open session\n",
              static_cast<int>(low), static_cast<int>(high > low ? high - 1 : low));
}

void CZwSessionTable::PickUnusedPidPool(unsigned char* entry) {
    Lock lock(this, Lock::LockControlBlock, true);
    unsigned char* cb = m_pAddress;
    if (Ld(cb + CB_POOL_LOW) == 0) {
        St(cb + CB_POOL_LOW, kPickPoolLow);
        St(cb + CB_POOL_HIGH, kPickPoolHigh);
    }
    uint32_t low = Ld(cb + CB_POOL_LOW), high = Ld(cb + CB_POOL_HIGH);
    if (logCtrlFlgs & LOG_TRACE)
        logPrintf("#Get unused PID between %d and %d\n", static_cast<int>(low),
                  static_cast<int>(high));
    uint32_t n = FreePoolNumber(low, entry);
    if (n != 0 && (logCtrlFlgs & LOG_TRACE))
        logPrintf("#Pick PIDPOOL %d\n", static_cast<int>(n));
    St(entry + E_POOL, n);   // assigned before another process can look
}

void CZwSessionTable::SetCleanerPid() {
    St(m_pAddress + CB_CLEANER_PID, static_cast<uint32_t>(sesstbl::SelfPid()));
}

int CZwSessionTable::GetCleanerPid() const {
    return static_cast<int>(Ld(m_pAddress + CB_CLEANER_PID));
}

void CZwSessionTable::SetLastAccessed(uint32_t time) {
    // The registry check runs at most once a second per process.
    static uint32_t lastCheck = 0;
    bool check = time % 3 == 1 && time != lastCheck;
    // Every record stamps the table twice; nearly always the stamp holds
    // this second already, and writing it again would change nothing.
    if (!check && Ld(m_pAddress + CB_LAST_ACCESSED) == time)
        return;
    Lock lock(this, Lock::LockControlBlock, true);
    St(m_pAddress + CB_LAST_ACCESSED, time);
    if (check) {
        lastCheck = time;
        CheckProcessIDs();
    }
}

uint32_t CZwSessionTable::GetLastAccessed() {
    Lock lock(this, Lock::LockControlBlock, true);
    return Ld(m_pAddress + CB_LAST_ACCESSED);
}

void CZwSessionTable::SetLastReconfigured(uint32_t time) {
    SetLastReconfigured(CZwFileStamp(time, 0));
}

void CZwSessionTable::SetLastReconfigured(const CZwFileStamp& stamp) {
    Lock lock(this, Lock::LockControlBlock, true);
    St(m_pAddress + CB_LAST_RECONFIGURED, stamp.Seconds());
    St(m_pAddress + CB_LAST_RECONFIGURED_NS, stamp.Nanoseconds());
}

uint32_t CZwSessionTable::GetLastReconfigured() {
    Lock lock(this, Lock::LockControlBlock, true);
    return Ld(m_pAddress + CB_LAST_RECONFIGURED);
}

CZwFileStamp CZwSessionTable::GetLastReconfiguredStamp() {
    Lock lock(this, Lock::LockControlBlock, true);
    return CZwFileStamp(Ld(m_pAddress + CB_LAST_RECONFIGURED),
                        Ld(m_pAddress + CB_LAST_RECONFIGURED_NS));
}

CZwFileStamp CZwSessionTable::PeekLastReconfiguredStamp() const {
    return CZwFileStamp(Ld(m_pAddress + CB_LAST_RECONFIGURED),
                        Ld(m_pAddress + CB_LAST_RECONFIGURED_NS));
}

// ---- Entries ----

unsigned char* CZwSessionTable::Entry(int i) const {
    if (!m_pAddress || i < 0 || i >= m_nEntries) {
        logPrintf("#Session table entry %d used without a table\n", i);
        abort();
    }
    return m_pAddress + cm_nControlBlockSize + static_cast<size_t>(cm_nEntrySize) * i;
}

unsigned char* CZwSessionTable::GetSessionTableAddress() const {
    return m_pAddress ? m_pAddress + cm_nControlBlockSize : nullptr;
}

int CZwSessionTable::GetNumberOfNotEmptyEntries() const {
    int n = 0;
    for (int i = 0; i < m_nEntries; ++i)
        if (Ld(Entry(i) + E_LOCAL_ID) != 0)
            ++n;
    return n;
}

void CZwSessionTable::RemoveByPos(int i) {
    if (i >= 0 && i < m_nEntries)
        St(Entry(i) + E_LOCAL_ID, 0);
}

bool CZwSessionTable::FindGuid(unsigned int localId, Guid_t& guid) const {
    for (int i = 0; localId != 0 && i < m_nEntries; ++i) {
        const unsigned char* e = Entry(i);
        if (Ld(e + E_LOCAL_ID) != localId)
            continue;
        for (int w = 0; w < 4; ++w)
            guid[w] = Ld(e + E_GUID + 4 * w);
        return true;
    }
    return false;
}

Result CZwSessionTable::ExpireAll() {
    Lock lock(this, Lock::LockControlBlock, true);
    for (int i = 0; i < m_nEntries; ++i)
        St(Entry(i) + E_LOCAL_ID, 0);
    return ResultSuccess;
}

// Common ending of the lookups: *out keeps the record for 0 and 4002 only.
template <class Body>
static Result Lookup(CZwSessionTable::Record** out, bool keep, Body body) {
    CZwSessionTable::Record* record = nullptr;
    Result r;
    try {
        r = body(record);
    } catch (const CZwSessionTable::Exception& e) {
        r = static_cast<Result>(e.GetResult());
    } catch (Result thrown) {
        r = thrown;
    } catch (...) {
        r = Unknown;
    }
    if (r < 0 || !out || !keep) {
        delete record;
        record = nullptr;
    }
    if (out)
        *out = record;
    return r;
}

Result CZwSessionTable::Get(const Guid_t& guid, Record** out, bool wait, bool stamp) {
    if (!out)
        return ResultSuccess;
    *out = nullptr;
    return Lookup(out, true, [&](Record*& record) -> Result {
        for (int i = 0; i < m_nEntries; ++i) {
            Guid_t g;
            for (int w = 0; w < 4; ++w)
                g[w] = Ld(Entry(i) + E_GUID + 4 * w);
            if (g != guid)
                continue;
            record = new Record(this, static_cast<unsigned>(i), wait, stamp);
            if (!record->IsLockSuccessful())
                return SessTblRecordLocked;
            // The entry may have been given to another session while we
            // waited for its lock.
            record->GetSessionGuid(g);
            if (g != guid)
                throw SessTblInvalidSessGuid;
            return ResultSuccess;
        }
        throw SessTblInvalidSessGuid;
    });
}

Result CZwSessionTable::Get(unsigned int localId, Record** out, bool wait, bool stamp) {
    if (out)
        *out = nullptr;
    if (localId == 0) {
        if (!out)
            return ResultSuccess;
        return Lookup(out, true, [&](Record*& record) { return NewEntry(&record, stamp, false); });
    }
    return Lookup(out, out != nullptr, [&](Record*& record) -> Result {
        for (int i = 0; i < m_nEntries; ++i) {
            if (Ld(Entry(i) + E_LOCAL_ID) != localId)
                continue;
            record = new Record(this, static_cast<unsigned>(i), wait, stamp);
            if (!record->IsLockSuccessful())
                return SessTblRecordLocked;
            if (record->GetLocalSessionId() != localId)
                throw SessTblInvalidSessId;
            return ResultSuccess;
        }
        throw SessTblInvalidSessId;
    });
}

Result CZwSessionTable::GetByPidPool(unsigned int pool, Record** out, bool wait, bool stamp) {
    if (out)
        *out = nullptr;
    if (pool == 0) {
        if (!out)
            return ResultSuccess;
        return Lookup(out, true, [&](Record*& record) { return NewEntry(&record, stamp, true); });
    }
    return Lookup(out, out != nullptr, [&](Record*& record) -> Result {
        // A freed entry keeps its number: the entry in use that carries it
        // comes first, a freed one only when none does.
        int found = -1;
        for (int i = 0; i < m_nEntries; ++i) {
            if (Ld(Entry(i) + E_POOL) != pool)
                continue;
            bool inUse = Ld(Entry(i) + E_LOCAL_ID) != 0;
            if (found < 0 || inUse)
                found = i;
            if (inUse)
                break;
        }
        if (found < 0)
            throw SessTblInvalidSessId;
        uint32_t noted = Ld(Entry(found) + E_LOCAL_ID);
        record = new Record(this, static_cast<unsigned>(found), wait && noted != 0, stamp);
        if (!record->IsLockSuccessful())
            return SessTblRecordLocked;
        if (record->GetLocalSessionId() != noted)
            throw SessTblInvalidSessId;
        return ResultSuccess;
    });
}

Result CZwSessionTable::NewEntry(Record** out, bool stamp, bool byPool) {
    for (int tried = 0; tried < m_nEntries; ++tried) {
        unsigned int i = (m_nNextTry + static_cast<unsigned>(tried)) %
                         static_cast<unsigned>(m_nEntries);
        if (Ld(Entry(static_cast<int>(i)) + E_LOCAL_ID) != 0)
            continue;
        Record* record = new Record(this, i, false, stamp);
        if (!record->IsLockSuccessful() || record->GetLocalSessionId() != 0) {
            delete record;
            continue;
        }
        *out = record;
        m_nNextTry = i + 1;
        unsigned char* e = record->m_pEntry;
        // Words 1 and 2 of the GUID are random so that a session id cannot
        // be guessed from another; bit 0 of word 2 marks a pid-pool entry.
        uint32_t w1 = RandomWord();
        uint32_t w2 = (RandomWord() & ~1u) | (byPool ? 1u : 0u);
        memset(e, 0, E_LAST_ACCESSED);
        uint32_t id = GetNextNewSessionId();
        St(e + E_GUID, id << 5);
        St(e + E_GUID + 4, w1);
        St(e + E_GUID + 8, w2);
        St(e + E_GUID + 12, Now() << 5);
        St(e + E_POOL, 0);
        St(e + E_LOCAL_ID, id);
        if (byPool)
            PickUnusedPidPool(e);
        return ResultSuccess;
    }
    return SessTblFull;
}

// ---- Latest screen directory ----

void CZwSessionTable::SetLatestMcsDataDirectory(const std::string& dir) {
    if (dir.empty())
        return;
    DropScreenFiles();   // kept under the old directory's names
    m_strDataDir = dir;
    if (m_strDataDir.back() != '/')
        m_strDataDir += '/';
    for (size_t slash = m_strDataDir.find('/', 1); slash != std::string::npos;
         slash = m_strDataDir.find('/', slash + 1)) {
        std::string part = m_strDataDir.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            break;
    }
}

const std::string& CZwSessionTable::GetLatestMcsDataDirectory() {
    if (m_strDataDir.empty())
        SetLatestMcsDataDirectory(kDefaultDataDir);
    return m_strDataDir;
}
