// The shared session table: one System V shared-memory segment per working
// directory holding a 2048-byte control block and one 224-byte entry per
// session, shared by every gateway worker.  Processes exclude each other with
// fcntl write locks on the table's own lock file (LockFilePath): byte 0 the
// cleaner, byte 1 the control block, byte 2 + i entry i.  Locks are taken in
// the order cleaner byte, entry byte, control-block byte.
//
// Every number in the segment is a 32-bit little-endian word at a fixed
// offset (see the offset constants below); times are seconds since the
// epoch as uint32_t.
#ifndef ZW_SESSION_TABLE_H
#define ZW_SESSION_TABLE_H

#include <sys/types.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "ZwFileStamp.h"
#include "ZwResult.h"

class CBuffer;
class CZwName;

// Seconds from a stored time to now; a time ahead of now counts as 0.
inline uint32_t ZwIdleSeconds(uint32_t now, uint32_t stored) {
    return static_cast<int32_t>(now - stored) < 0 ? 0 : now - stored;
}

class CZwSessionTable {
public:
    typedef CZwSessionTableException Exception;

    static const int gnMaxNumberOfPids = 500;
    static const int cm_nControlBlockSize = 2048;
    static const int cm_nEntrySize = 224;
    static const int cm_nPibSize = 156;
    static const int cm_nMaxEntries = 65535;
    static const uint32_t cm_nMarker = 0xFADE07;

    // Control-block offsets.
    enum {
        CB_MARKER = 0,
        CB_SESSION_COUNTER = 4,
        CB_LAST_ACCESSED = 8,
        CB_LAST_RECONFIGURED = 12,
        CB_PIDS = 16,
        CB_POOL_LOW = 2016,
        CB_POOL_HIGH = 2020,
        CB_POOL_CURRENT = 2024,
        CB_CLEANER_PID = 2028,
        CB_LAST_RECONFIGURED_NS = 2032,   // nanoseconds of the last-reconfigured time
        CB_ENTRIES = 2036,
    };
    // Entry offsets.
    enum {
        E_LOCAL_ID = 0,
        E_DTP_ID = 4,
        E_GUID = 8,
        E_LAST_ACCESSED = 24,
        E_LOCAP = 28,
        E_POOL = 36,
        E_FLAGS = 40,
        E_MCS_IDS = 44,
        E_PIB = 60,
        E_ADDRESS = 216,
        E_LAST_PID = 220,
    };
    // FLAG_SCREEN_WRITING is set while the session's latest screen file is
    // rewritten in place: a writer killed halfway leaves it set, and readers
    // then take the file for missing instead of showing a cut screen.
    // FLAG_SCREEN_DEFERRED is set while a record of the entry holds a screen
    // to store when it is deleted; any store or removal clears it.
    enum { FLAG_OPEN = 1, FLAG_STARTED = 2, FLAG_SCREEN_WRITING = 4, FLAG_SCREEN_DEFERRED = 8 };

    // Four GUID words; the browser's session id is them as 32 lower-case
    // hexadecimal digits.
    class Guid_t {
    public:
        Guid_t() : m_w{0, 0, 0, 0} {}
        Guid_t(uint32_t a, uint32_t b, uint32_t c, uint32_t d) : m_w{a, b, c, d} {}
        void Set(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
        uint32_t& operator[](int i) { return m_w[i & 3]; }
        uint32_t operator[](int i) const { return m_w[i & 3]; }
        bool operator==(const Guid_t& o) const;
        bool operator!=(const Guid_t& o) const { return !(*this == o); }
        // "%08x" four times.
        std::string ToText() const;
        // The first 32 characters of text as four groups of 8 hexadecimal
        // digits; false (guid unchanged) when they do not read so.
        static bool FromText(const char* text, Guid_t& guid);

    private:
        uint32_t m_w[4];
    };

    // A write lock on a byte range of the lock file, held for the object's
    // life.  Nested locks of the same range in one process are counted: only
    // the outermost holder releases the range.  A wait for an entry is
    // bounded by the table's entry-lock wait: the process waits in the
    // system, so it has the entry the moment its holder lets go, and a timer
    // of the process (signal SIGRTMIN + 4) ends the wait at the bound; past
    // it, or when the holder waits for a lock of this process, the
    // constructor throws an Exception carrying ZatTimeout.
    class Lock {
    public:
        enum LockSelector { LockCleaner = 0, LockControlBlock = 1 };
        Lock(CZwSessionTable* table, LockSelector selector, bool wait);
        // count bytes from entry's byte; 0: every entry from entry on.
        Lock(CZwSessionTable* table, int entry, int count, bool wait);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

        bool IsLockSuccessful() const { return m_bSuccess; }
        CZwSessionTable* GetSessionTable() const { return m_pTable; }
        int GetStartEntry() const { return m_nFirst - 2; }
        // Which taking of the range this lock shares with the process's
        // other holders of it: the same number as long as the process has
        // held the range without a break (0 when not held).
        uint64_t GetHoldSerial() const { return m_nSerial; }
        // Id of a process holding a conflicting lock, 0 when none or when
        // this lock is held.
        int GetLockProcessId() const;
        // Id of another process holding bytes [first, first+count) of the
        // table's lock file, 0 when none, -1 without a lock file; asks
        // without taking them.
        static int HolderOf(CZwSessionTable* table, int first, int count);

    private:
        void DoLock(bool wait);

        CZwSessionTable* m_pTable;
        int m_nFirst;
        int m_nCount;
        bool m_bSuccess;
        uint64_t m_nSerial = 0;
    };

    // A view onto one entry holding the entry's lock.  Deleting it stamps
    // the access times (when asked to) and releases the lock.
    class Record {
    public:
        Record(CZwSessionTable* table, unsigned int index, bool wait, bool stamp);
        ~Record();
        Record(const Record&) = delete;
        Record& operator=(const Record&) = delete;

        bool IsLockSuccessful() const { return m_lock.IsLockSuccessful(); }
        CZwSessionTable* GetSessionTable() const { return m_lock.GetSessionTable(); }
        unsigned int GetIndex() const { return m_nIndex; }

        void SetLastAccessed(uint32_t time);
        uint32_t GetLastAccessed() const;
        uint32_t GetLocalSessionId() const;
        uint32_t GetDtpSessionId() const;
        void SetDtpSessionId(uint32_t id);
        void GetSessionGuid(Guid_t& guid) const;
        void GetLocap(CZwName& name) const;
        void SetLocap(const CZwName& name);
        uint32_t GetSessionPidPool() const;
        void SetSessionPidPool(uint32_t n);
        bool IsOpen() const;
        void SetOpenState(bool open);
        bool IsProgramStarted() const;
        void SetProgramStartedState(bool started);
        void GetMcsIds(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) const;
        void SetMcsIds(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
        void GetPib(CBuffer& out) const;
        void SetPib(const CBuffer& pib);
        uint32_t GetAddress() const;   // the four dotted parts, first in the high byte
        uint32_t GetLastPid() const;

        // "<dir><w0>-<w1>-<w2>-<w3>", the GUID words in unsigned decimal.
        std::string GetLatestDataFileName() const;
        // The file holds exactly the screen's bytes; an empty screen deletes it.
        Result SetLatestMcsData(const CBuffer& data);
        Result GetLatestMcsData(CBuffer& data) const;
        // Stores the screen as SetLatestMcsData does, but only when the
        // record is deleted, and only when nothing replaced it before then:
        // a later SetLatestMcsData (the host's answer to a posted screen)
        // or Remove, here or through another record of the entry.  Reads
        // through this record see it at once.  Nobody else can read the
        // file while the entry lock is held, so the file ends as it would
        // have with both writes, at the cost of one.
        void DeferLatestMcsData(const CBuffer& data);
        // Deletes the latest screen file and frees the entry.
        void Remove();

    private:
        friend class CZwSessionTable;
        Result StoreLatest(const char* bytes, size_t n);
        void StoreDeferred();
        // The descriptor of this session's file kept open for this record's
        // hold (-1: none), with its size as known.
        int HeldFile(int64_t* size) const;
        // Keeps fd open as this session's file, whose size is now size; a
        // record without a hold closes it instead.
        void KeepFile(int fd, int64_t size) const;
        // Closes the entry's kept file.
        void DropFile() const;
        // fd was this session's file and is done with: closed, or dropped
        // when it was the kept one.
        void LetGoOf(int fd) const;

        unsigned char* m_pEntry;
        bool m_bStamp;
        Lock m_lock;
        unsigned int m_nIndex;
        bool m_bDeferred = false;
        std::string m_deferred;
        Guid_t m_deferredGuid;
    };

    // One cleaner per table: holds the cleaner byte for its life.
    class Cleaner {
    public:
        explicit Cleaner(CZwSessionTable* table);
        ~Cleaner();
        Cleaner(const Cleaner&) = delete;
        Cleaner& operator=(const Cleaner&) = delete;

        bool IsCleaner() const { return m_lock.IsLockSuccessful(); }
        void SetRecordTimeout(unsigned int n) { m_nRecordTimeout = n; }
        void SetTableTimeout(unsigned int n) { m_nTableTimeout = n; }
        unsigned int GetRecordTimeout() const { return m_nRecordTimeout; }
        unsigned int GetTableTimeout() const { return m_nTableTimeout; }
        CZwSessionTable* GetSessionTable() const { return m_lock.GetSessionTable(); }
        // One pass: local ids of idle sessions are appended to expired (the
        // caller closes them); 0, or -4006 when the table was removed or this
        // process is not the cleaner.
        Result Run(std::list<int>& expired);

    private:
        Lock m_lock;
        unsigned int m_nRecordTimeout;
        unsigned int m_nTableTimeout;
    };

    // The key of the working directory's table (-1 when it cannot be made).
    static key_t TableKey();
    // The lock file of the table with this key: ZAT_LOCK_FILE, a dot and the
    // key in eight hexadecimal digits.  Tables of different keys never share
    // a lock byte, so every installation gets its own cleaner; workers whose
    // directories yield one key share one segment and thus one lock file.
    static std::string LockFilePath(key_t key);

    CZwSessionTable();
    ~CZwSessionTable();
    CZwSessionTable(const CZwSessionTable&) = delete;
    CZwSessionTable& operator=(const CZwSessionTable&) = delete;

    // Creates or attaches the table of the working directory.  0: a cleaner
    // runs; 4001: none does; -4000, -4002, -4003 on failure.  Init(0, 0, 0)
    // only attaches an existing table (nothing is created or changed).
    Result Init(int entries = 0, int poolLow = 0, int poolHigh = 0);
    // Detaches the segment and lets go of the lock file.
    void Close();

    Result RegisterProcessID(int pid);
    // 1 when the pid was not registered (or the segment is gone).
    Result UnregisterProcessID(int pid);
    Result CheckCleanerProcessRunning();
    uint32_t GetNextNewSessionId();
    // The counter's next number that no open session holds, or 0 when every
    // number of the pool is held.
    uint32_t GetNextPidPool();
    // Gives the record's entry the pool number wanted when it lies in the
    // pool and no other entry in use carries it; else the entry keeps the
    // number it carries (no other entry in use carrying it too); an entry
    // without one takes the counter's next number that no other open
    // session holds, 0 when there is none.  The choice and the assignment
    // are one step under the control-block lock.  Returns the number given.
    uint32_t AssignPidPool(Record& record, uint32_t wanted);
    // Logs that a program starts without a pool number, naming the numbers
    // the pool gives.
    void TellPoolExhausted();
    void SetCleanerPid();
    int GetCleanerPid() const;
    void SetLastAccessed(uint32_t time);
    uint32_t GetLastAccessed();
    // The last-reconfigured time: whole seconds at its specified offset and
    // the nanoseconds in the word after the cleaner's pid, so that two
    // changes within one second are told apart.  A time in whole seconds
    // has nanoseconds 0.
    void SetLastReconfigured(uint32_t time);
    void SetLastReconfigured(const CZwFileStamp& stamp);
    uint32_t GetLastReconfigured();
    CZwFileStamp GetLastReconfiguredStamp();
    // The same read without the control-block lock, for the check before
    // every request: a stamp caught in the middle of a change (its new
    // seconds, its old nanoseconds) is seen whole one request later.
    CZwFileStamp PeekLastReconfiguredStamp() const;

    // Lookups: the caller deletes *out.  0, 4002 (record without its lock),
    // or an error with *out left null.  A key of 0 allocates a new entry.
    Result Get(const Guid_t& guid, Record** out, bool wait, bool stamp);
    Result Get(unsigned int localId, Record** out, bool wait, bool stamp);
    // By pool number: the entry in use that carries it, else a freed one.
    Result GetByPidPool(unsigned int pool, Record** out, bool wait, bool stamp);
    // The GUID of the entry in use with this local id, read without taking
    // its lock, as the lookups scan (an entry's GUID is written before its
    // local id); false when no entry has the id.
    bool FindGuid(unsigned int localId, Guid_t& guid) const;
    Result ExpireAll();
    // 1 when no other live process is registered, else 0.
    int CheckProcessIDs();

    int GetSharedMemoryId() const { return m_nShmId; }
    void* GetSharedMemoryAddress() const { return m_pAddress; }
    unsigned char* GetControlBlockAddress() const { return m_pAddress; }
    unsigned char* GetSessionTableAddress() const;
    int GetNumberOfEntries() const { return m_nEntries; }
    int GetNumberOfNotEmptyEntries() const;
    void RemoveByPos(int i);
    int GetLockingFileDescriptor() const { return m_nLockFd; }
    // Bounds a waiting lookup's wait for an entry that another process holds
    // (a worker stuck on its host): past ms milliseconds the lookup gives up
    // with ZatTimeout (-5006) and no record.  0: no bound.
    void SetEntryLockWait(int ms) { m_nEntryLockWaitMs = ms > 0 ? ms : 0; }
    int GetEntryLockWait() const { return m_nEntryLockWaitMs; }

    void SetLatestMcsDataDirectory(const std::string& dir);
    // How many latest screen files a process keeps open at most.
    static const size_t kKeptScreenFiles = 32;
    const std::string& GetLatestMcsDataDirectory();

private:
    Result AttachOrCreate(key_t key, size_t size, bool attachOnly, int poolLow, int poolHigh);
    static void WriteShmIdFile(int id);
    unsigned char* Entry(int i) const;
    Result NewEntry(Record** out, bool stamp, bool byPool);
    // Gives entry the lowest pool number no entry in use carries, under the
    // control-block lock (0 when all are held).
    void PickUnusedPidPool(unsigned char* entry);
    uint32_t NextPidPool(const unsigned char* except);
    std::vector<uint32_t> HeldPoolNumbers(const unsigned char* except) const;
    uint32_t FreePoolNumber(uint32_t from, const unsigned char* except) const;
    // Whether n (not 0) is carried by no entry in use but except.
    bool PoolNumberFree(uint32_t n, const unsigned char* except) const;
    void OpenLockFile(const std::string& path);
    void CloseLockFile();

    // Latest screen files this process keeps open, one per entry, so that
    // a request reads and rewrites its session's screen without opening
    // the file.  While the entry's lock is held without a break (one hold)
    // nobody else writes the file, so its size as last read or written
    // here is its size and a rewrite of the same length needs no
    // truncation.  A file kept from an earlier hold is taken again only
    // when it still has a name: a session's file is rewritten in place or
    // deleted, never renamed, so a file with a link is the one its name
    // gives.  At most kKeptScreenFiles, the least recently used goes first.
    struct KeptScreenFile {
        unsigned int index = 0;   // the entry, and the session in it
        Guid_t guid;
        uint64_t hold = 0;        // the hold that last looked at the file
        int fd = -1;
        int64_t size = -1;        // -1: not known
        uint64_t used = 0;
    };
    std::vector<KeptScreenFile> m_screenFiles;
    pid_t m_screenFilesOwner = 0;
    uint64_t m_nScreenFileUse = 0;
    // The entry's kept file (null: none); a forked child forgets its
    // parent's (the descriptors may be other files' by now).
    KeptScreenFile* KeptScreenFileOf(unsigned int index);
    void KeepScreenFile(const KeptScreenFile& kept);
    // Closes the entry's kept file, or every one.
    void DropScreenFile(unsigned int index);
    void DropScreenFiles();

    int m_nLockFd;
    int m_nShmId;
    unsigned char* m_pAddress;
    int m_nEntries;
    std::string m_strDataDir;
    unsigned int m_nNextTry;   // where the search for a free entry starts: after the last one tried
    int m_nEntryLockWaitMs = 0;
};

#endif
