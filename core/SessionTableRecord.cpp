// Session records: locked views onto one entry, and the latest screen files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

#include "common/log.h"
#include "ProcessId.h"
#include "ZwBuffer.h"
#include "ZwName.h"
#include "ZwSessionTable.h"
#include "SessTableWords.h"

using sesstbl::Ld;
using sesstbl::Now;
using sesstbl::St;


namespace {

// The client's IPv4 address from REMOTE_ADDR as four bytes in order, read as
// dotted decimal parts: parts left out are 0 ("10.1.2" is 10.1.2.0) and a
// port after the address is no part of it ("10.1.2.3:80" is 10.1.2.3).
// Anything else (a part above 255, an IPv6 address) is 0.0.0.0, unknown.
// A value that is not a plain address is logged once.
void ClientAddress(unsigned char out[4]) {
    memset(out, 0, 4);
    const char* text = getenv("REMOTE_ADDR");
    if (!text)
        return;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    unsigned char parts[4] = {0, 0, 0, 0};
    int n = 0;
    const char* p = text;
    bool ok = true;
    while (ok && n < 4 && digit(*p)) {
        unsigned v = 0;
        for (int digits = 0; digit(*p); ++p, ++digits) {
            if (digits == 3) {
                ok = false;
                break;
            }
            v = v * 10 + static_cast<unsigned>(*p - '0');
        }
        ok = ok && v <= 255;
        parts[n++] = static_cast<unsigned char>(v);
        if (*p != '.')
            break;
        ++p;
        ok = ok && digit(*p);
    }
    // What follows the address: nothing, or a port.
    if (*p == ':') {
        const char* port = ++p;
        while (digit(*p))
            ++p;
        ok = ok && p > port && p - port <= 5;
    }
    ok = ok && n > 0 && *p == 0;
    if (ok)
        memcpy(out, parts, 4);
    if (ok && n == 4 && !strchr(text, ':'))
        return;
    static std::string lastOdd;
    if (lastOdd == text)
        return;
    lastOdd = text;
    if (ok)
        logPrintf("#Session table: client address %.60s taken as %u.%u.%u.%u\n", text, out[0], out[1],
                  out[2], out[3]);
    else
        logPrintf("#Session table: client address %.60s is no IPv4 address; kept as 0.0.0.0\n", text);
}

}  // namespace

CZwSessionTable::Record::Record(CZwSessionTable* table, unsigned int index, bool wait, bool stamp)
    : m_pEntry(table->Entry(static_cast<int>(index))), m_bStamp(stamp),
      m_lock(table, static_cast<int>(index), 1, wait), m_nIndex(index) {
    if (!stamp)
        return;
    ClientAddress(m_pEntry + E_ADDRESS);
    uint32_t now = Now();
    SetLastAccessed(now);
    table->SetLastAccessed(now);
}

CZwSessionTable::Record::~Record() {
    StoreDeferred();
    if (!m_bStamp)
        return;
    try {
        uint32_t now = Now();
        St(m_pEntry + E_LAST_ACCESSED, now);
        GetSessionTable()->SetLastAccessed(now);
    } catch (const Exception&) {
        // The stamp is best effort; the entry lock is released regardless.
    }
}

void CZwSessionTable::Record::SetLastAccessed(uint32_t time) {
    St(m_pEntry + E_LAST_ACCESSED, time);
    uint32_t self = static_cast<uint32_t>(sesstbl::SelfPid());
    if (Ld(m_pEntry + E_ADDRESS) != 0 && Ld(m_pEntry + E_LAST_PID) == self)
        return;
    ClientAddress(m_pEntry + E_ADDRESS);
    St(m_pEntry + E_LAST_PID, self);
}

uint32_t CZwSessionTable::Record::GetLastAccessed() const { return Ld(m_pEntry + E_LAST_ACCESSED); }
uint32_t CZwSessionTable::Record::GetLocalSessionId() const { return Ld(m_pEntry + E_LOCAL_ID); }
uint32_t CZwSessionTable::Record::GetDtpSessionId() const { return Ld(m_pEntry + E_DTP_ID); }
void CZwSessionTable::Record::SetDtpSessionId(uint32_t id) { St(m_pEntry + E_DTP_ID, id); }
uint32_t CZwSessionTable::Record::GetSessionPidPool() const { return Ld(m_pEntry + E_POOL); }
void CZwSessionTable::Record::SetSessionPidPool(uint32_t n) { St(m_pEntry + E_POOL, n); }
uint32_t CZwSessionTable::Record::GetLastPid() const { return Ld(m_pEntry + E_LAST_PID); }

uint32_t CZwSessionTable::Record::GetAddress() const {
    const unsigned char* a = m_pEntry + E_ADDRESS;
    return (static_cast<uint32_t>(a[0]) << 24) | (static_cast<uint32_t>(a[1]) << 16) |
           (static_cast<uint32_t>(a[2]) << 8) | a[3];
}

void CZwSessionTable::Record::GetSessionGuid(Guid_t& guid) const {
    for (int w = 0; w < 4; ++w)
        guid[w] = Ld(m_pEntry + E_GUID + 4 * w);
}

void CZwSessionTable::Record::GetLocap(CZwName& name) const {
    name.SetName(reinterpret_cast<const char*>(m_pEntry + E_LOCAP), 8);
}

void CZwSessionTable::Record::SetLocap(const CZwName& name) {
    char field[8];
    memset(field, ' ', sizeof field);
    size_t n = strnlen(name.GetData(), static_cast<size_t>(name.GetSize()));
    memcpy(field, name.GetData(), n < sizeof field ? n : sizeof field);
    memcpy(m_pEntry + E_LOCAP, field, sizeof field);
}

bool CZwSessionTable::Record::IsOpen() const { return m_pEntry[E_FLAGS] & FLAG_OPEN; }

bool CZwSessionTable::Record::IsProgramStarted() const { return m_pEntry[E_FLAGS] & FLAG_STARTED; }

static void SetFlag(unsigned char* flags, unsigned char bit, bool on) {
    if (on)
        *flags |= bit;
    else
        *flags &= static_cast<unsigned char>(~bit);
}

void CZwSessionTable::Record::SetOpenState(bool open) { SetFlag(m_pEntry + E_FLAGS, FLAG_OPEN, open); }

void CZwSessionTable::Record::SetProgramStartedState(bool started) {
    SetFlag(m_pEntry + E_FLAGS, FLAG_STARTED, started);
}

void CZwSessionTable::Record::GetMcsIds(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) const {
    a = Ld(m_pEntry + E_MCS_IDS);
    b = Ld(m_pEntry + E_MCS_IDS + 4);
    c = Ld(m_pEntry + E_MCS_IDS + 8);
    d = Ld(m_pEntry + E_MCS_IDS + 12);
}

void CZwSessionTable::Record::SetMcsIds(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    St(m_pEntry + E_MCS_IDS, a);
    St(m_pEntry + E_MCS_IDS + 4, b);
    St(m_pEntry + E_MCS_IDS + 8, c);
    St(m_pEntry + E_MCS_IDS + 12, d);
}

void CZwSessionTable::Record::GetPib(CBuffer& out) const {
    out.AddChars(reinterpret_cast<const char*>(m_pEntry + E_PIB), cm_nPibSize, 0);
}

void CZwSessionTable::Record::SetPib(const CBuffer& pib) {
    int n = pib.GetLength() < cm_nPibSize ? pib.GetLength() : cm_nPibSize;
    memset(m_pEntry + E_PIB, 0, cm_nPibSize);
    if (n > 0)
        memcpy(m_pEntry + E_PIB, pib.GetBuffer(), static_cast<size_t>(n));
}

// ---- Latest screen files ----
//
// A screen is written over the old file in place: no temporary file and no
// rename.  On ext4 a rename over an existing file, like a truncation to zero
// length, starts the file's writeback at once, and creating or renaming
// takes the lock of the one directory that every worker shares; rewriting
// the first bytes of an existing file does neither.  A writer killed between
// its first byte and its last would leave new bytes over an old tail, so the
// entry carries FLAG_SCREEN_WRITING meanwhile and a reader takes a marked
// file for missing.
//
// A request reads its session's screen and then stores the host's answer,
// both while it holds the entry, through one descriptor that stays open
// for the session's next request in this process (see KeptScreenFile).

namespace {

// Storage the first read of a latest screen file asks to fill: more than
// most screens.
const int kFirstRead = 8192;

// The existing file, or a new one (0600) when there is none; never through
// a link, never waiting (a FIFO in the file's place).  Opening without
// O_CREAT first leaves the directory alone.  Reads leave the access time
// alone: after every rewrite a read would otherwise write the inode again.
int OpenScreenFile(const std::string& path, bool create, bool& created) {
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOATIME;
    created = false;
    int fd = open(path.c_str(), flags);
    if (fd < 0 && errno == EPERM)   // only the file's owner may ask for that
        fd = open(path.c_str(), flags & ~O_NOATIME);
    if (fd < 0 && errno == ENOENT && create) {
        fd = open(path.c_str(), flags | O_CREAT, 0600);
        created = fd >= 0;
    }
    // A file made read-only can still be read.
    if (fd < 0 && errno == EACCES && !create)
        fd = open(path.c_str(), (flags & ~O_RDWR) | O_RDONLY);
    return fd;
}

// The file becomes exactly the n bytes: written from offset 0, then cut
// unless it is known to hold no more than that.  0, or the system's error.
int Overwrite(int fd, const char* p, size_t n, bool cut) {
    off_t at = 0;
    while (n > 0) {
        ssize_t w = pwrite(fd, p, n, at);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return errno;
        if (w == 0)
            return EIO;
        p += w;
        at += w;
        n -= static_cast<size_t>(w);
    }
    return !cut || ftruncate(fd, at) == 0 ? 0 : errno;
}

// The whole file into data without asking its size first: a read of a file
// that returns less than asked for has reached its end, so one read takes a
// screen whole.  The storage doubles while reads fill it, up to the cap.
// The bytes read, or -1.
int ReadWhole(int fd, CBuffer& data) {
    int want = data.GetActualLength() > kFirstRead ? data.GetActualLength() : kFirstRead;
    int got = 0;
    for (;;) {
        data.SetLength(want, 1);
        ssize_t n = pread(fd, data.GetBuffer() + got, static_cast<size_t>(want - got), got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        got += static_cast<int>(n);
        if (got < want) {
            data.SetLength(got, 1);
            return got;
        }
        if (want >= CBuffer::cm_nMaxCapacity)
            break;   // larger than any screen
        want = want > CBuffer::cm_nMaxCapacity / 2 ? CBuffer::cm_nMaxCapacity : want * 2;
    }
    data.SetLength(0, 0);
    return -1;
}

// A screen lost on disk fails the request at most, so the log must say
// which file and why.
Result ScreenFileFailed(const char* what, const std::string& path, int err) {
    logPrintf("#Cannot %s the latest screen file %s: %s\n", what, path.c_str(), strerror(err));
    return SessTblLatestMcsDataFile;
}

}  // namespace

CZwSessionTable::KeptScreenFile* CZwSessionTable::KeptScreenFileOf(unsigned int index) {
    if (m_screenFilesOwner != sesstbl::SelfPid()) {
        m_screenFiles.clear();   // the parent's, not to be closed here
        m_screenFilesOwner = sesstbl::SelfPid();
    }
    for (KeptScreenFile& k : m_screenFiles)
        if (k.index == index)
            return &k;
    return nullptr;
}

void CZwSessionTable::KeepScreenFile(const KeptScreenFile& kept) {
    KeptScreenFileOf(kept.index);   // a child's first: forget the parent's
    if (m_screenFiles.size() >= kKeptScreenFiles) {
        auto oldest = std::min_element(
            m_screenFiles.begin(), m_screenFiles.end(),
            [](const KeptScreenFile& x, const KeptScreenFile& y) { return x.used < y.used; });
        close(oldest->fd);
        m_screenFiles.erase(oldest);
    }
    m_screenFiles.push_back(kept);
    m_screenFiles.back().used = ++m_nScreenFileUse;
}

void CZwSessionTable::DropScreenFile(unsigned int index) {
    if (KeptScreenFile* k = KeptScreenFileOf(index)) {
        close(k->fd);
        m_screenFiles.erase(m_screenFiles.begin() + (k - m_screenFiles.data()));
    }
}

void CZwSessionTable::DropScreenFiles() {
    if (m_screenFilesOwner == sesstbl::SelfPid())
        for (const KeptScreenFile& k : m_screenFiles)
            close(k.fd);
    m_screenFiles.clear();
}

int CZwSessionTable::Record::HeldFile(int64_t* size) const {
    if (size) *size = -1;
    uint64_t hold = m_lock.GetHoldSerial();
    CZwSessionTable* table = GetSessionTable();
    KeptScreenFile* k = hold != 0 ? table->KeptScreenFileOf(m_nIndex) : nullptr;
    if (!k)
        return -1;
    Guid_t guid;
    GetSessionGuid(guid);
    if (!(k->guid == guid)) {   // the entry holds another session by now
        table->DropScreenFile(m_nIndex);
        return -1;
    }
    if (k->hold != hold) {
        // Kept from an earlier hold: others may have rewritten the file
        // since (its size is asked again) or deleted it (it has no link).
        struct stat st;
        if (fstat(k->fd, &st) != 0 || st.st_nlink == 0) {
            table->DropScreenFile(m_nIndex);
            return -1;
        }
        k->hold = hold;
        k->size = static_cast<int64_t>(st.st_size);
    }
    k->used = ++table->m_nScreenFileUse;
    if (size) *size = k->size;
    return k->fd;
}

void CZwSessionTable::Record::KeepFile(int fd, int64_t size) const {
    CZwSessionTable* table = GetSessionTable();
    KeptScreenFile* k = table->KeptScreenFileOf(m_nIndex);
    if (k && k->fd == fd) {
        k->size = size;
        return;
    }
    table->DropScreenFile(m_nIndex);
    if (m_lock.GetHoldSerial() == 0) {
        close(fd);
        return;
    }
    KeptScreenFile kept;
    kept.index = m_nIndex;
    GetSessionGuid(kept.guid);
    kept.hold = m_lock.GetHoldSerial();
    kept.fd = fd;
    kept.size = size;
    table->KeepScreenFile(kept);
}

void CZwSessionTable::Record::DropFile() const { GetSessionTable()->DropScreenFile(m_nIndex); }

void CZwSessionTable::Record::LetGoOf(int fd) const {
    KeptScreenFile* k = GetSessionTable()->KeptScreenFileOf(m_nIndex);
    if (k && k->fd == fd)
        DropFile();
    else
        close(fd);
}

std::string CZwSessionTable::Record::GetLatestDataFileName() const {
    Guid_t g;
    GetSessionGuid(g);
    char name[48];
    snprintf(name, sizeof name, "%" PRIu32 "-%" PRIu32 "-%" PRIu32 "-%" PRIu32, g[0], g[1], g[2],
             g[3]);
    return GetSessionTable()->GetLatestMcsDataDirectory() + name;
}

Result CZwSessionTable::Record::StoreLatest(const char* bytes, size_t n) {
    unsigned char* flags = m_pEntry + E_FLAGS;
    // Whatever another record of the entry deferred is older than this.
    SetFlag(flags, FLAG_SCREEN_DEFERRED, false);
    if (n == 0) {
        DropFile();
        std::string path = GetLatestDataFileName();
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            return ScreenFileFailed("delete", path, errno);
        SetFlag(flags, FLAG_SCREEN_WRITING, false);
        return ResultSuccess;
    }
    int64_t known = -1;
    int fd = HeldFile(&known);
    bool created = false;
    if (fd < 0) {
        std::string path = GetLatestDataFileName();
        fd = OpenScreenFile(path, true, created);
        if (fd < 0)
            return ScreenFileFailed("write", path, errno);
    }
    SetFlag(flags, FLAG_SCREEN_WRITING, true);
    // A new file, or one of the same length, has nothing beyond the screen.
    int err = Overwrite(fd, bytes, n, !created && known != static_cast<int64_t>(n));
    if (err != 0) {
        LetGoOf(fd);
        // Still marked: it may hold a cut screen.
        return ScreenFileFailed("write", GetLatestDataFileName(), err);
    }
    SetFlag(flags, FLAG_SCREEN_WRITING, false);
    KeepFile(fd, static_cast<int64_t>(n));
    return ResultSuccess;
}

Result CZwSessionTable::Record::SetLatestMcsData(const CBuffer& data) {
    m_bDeferred = false;
    m_deferred.clear();
    return StoreLatest(data.GetBuffer(), static_cast<size_t>(data.GetLength()));
}

void CZwSessionTable::Record::DeferLatestMcsData(const CBuffer& data) {
    m_deferred.assign(data.GetBuffer(), static_cast<size_t>(data.GetLength()));
    GetSessionGuid(m_deferredGuid);
    m_bDeferred = true;
    SetFlag(m_pEntry + E_FLAGS, FLAG_SCREEN_DEFERRED, true);
}

void CZwSessionTable::Record::StoreDeferred() {
    if (!m_bDeferred || !IsLockSuccessful())
        return;
    m_bDeferred = false;
    // Not when the session was removed or its screen stored meanwhile
    // (through any record).
    Guid_t now;
    GetSessionGuid(now);
    if (GetLocalSessionId() != 0 && now == m_deferredGuid &&
        (m_pEntry[E_FLAGS] & FLAG_SCREEN_DEFERRED))
        StoreLatest(m_deferred.data(), m_deferred.size());
    m_deferred.clear();
}

Result CZwSessionTable::Record::GetLatestMcsData(CBuffer& data) const {
    data.SetLength(0, 0);
    if (m_bDeferred) {
        if (m_deferred.empty())
            return SessTblLatestMcsDataFile;
        data.CopyBuffer(m_deferred);
        return ResultSuccess;
    }
    if (m_pEntry[E_FLAGS] & FLAG_SCREEN_WRITING)
        return SessTblLatestMcsDataFile;   // its writer never finished
    bool created = false;
    int fd = HeldFile(nullptr);
    if (fd < 0)
        fd = OpenScreenFile(GetLatestDataFileName(), false, created);
    if (fd < 0)
        return SessTblLatestMcsDataFile;
    int got = ReadWhole(fd, data);
    if (got < 0) {
        LetGoOf(fd);
        return SessTblLatestMcsDataFile;
    }
    KeepFile(fd, got);
    return ResultSuccess;
}

void CZwSessionTable::Record::Remove() {
    m_bDeferred = false;
    m_deferred.clear();
    SetFlag(m_pEntry + E_FLAGS, FLAG_SCREEN_WRITING | FLAG_SCREEN_DEFERRED, false);
    std::string path = GetLatestDataFileName();
    DropFile();
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        int err = errno;
        std::cerr << "CZwSessionTable::Record::Remove(): "
                  << "Can't unlink() file " << path << ", errno: " << err << "\n";
        ScreenFileFailed("delete", path, err);
    }
    St(m_pEntry + E_LOCAL_ID, 0);
}
