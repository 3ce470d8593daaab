// Session table tests.  Each test runs in a fresh temporary working directory
// (the table's key comes from it) with a "logs" directory beside it, and
// removes its segment, child processes and files afterwards.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <fstream>
#include <list>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ZwBuffer.h"
#include "ZwName.h"
#include "ZwSessionTable.h"
#include "common/log.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace {

typedef CZwSessionTable::Record Record;
typedef CZwSessionTable::Guid_t Guid;

uint32_t Word(const unsigned char* p) {   // little-endian, as stored
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void PutWord(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Waits for n bytes written whole to a pipe (at most testwait::kEventBound);
// a signal of the test's own timers does not end the wait.  False on
// time-out or end.
bool ReadWithin(int fd, void* to, size_t n) {
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left = testwait::kEventBound.count() - ((now.tv_sec - start.tv_sec) * 1000 +
                                                     (now.tv_nsec - start.tv_nsec) / 1000000);
        struct pollfd p = {fd, POLLIN, 0};
        int rc = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
        if (rc == 1)
            return read(fd, to, n) == static_cast<ssize_t>(n);
        if (rc == 0 || errno != EINTR)
            return false;
    }
}

bool ReadByte(int fd, char* c) { return ReadWithin(fd, c, 1); }
bool ReadInt(int fd, int* v) { return ReadWithin(fd, v, sizeof *v); }

// Whether process pid is blocked in a waiting fcntl lock call on fd, as
// /proc shows the call it is in (number and arguments in hexadecimal).
bool WaitsForLock(pid_t pid, int fd) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long nr = -1;
    std::string arg0, arg1;
    if (!(in >> nr >> arg0 >> arg1))
        return false;   // "running" has no number
    bool fcntlCall = nr == SYS_fcntl;
#ifdef SYS_fcntl64
    fcntlCall = fcntlCall || nr == SYS_fcntl64;
#endif
    long cmd = strtol(arg1.c_str(), nullptr, 16);
    bool waiting = cmd == F_SETLKW;
#if defined(F_SETLKW64) && F_SETLKW64 != F_SETLKW
    waiting = waiting || cmd == F_SETLKW64;
#endif
    return fcntlCall && waiting && strtol(arg0.c_str(), nullptr, 16) == fd;
}

// Waits until pid waits for a lock on fd.
bool SeenWaitingForLock(pid_t pid, int fd) {
    return testwait::Until([&] { return WaitsForLock(pid, fd); });
}

class SessionTable : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zat_sesstbl_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        m_root = tmpl;
        ASSERT_EQ(0, mkdir((m_root + "/work").c_str(), 0700));
        ASSERT_EQ(0, mkdir((m_root + "/logs").c_str(), 0700));
        ASSERT_NE(nullptr, getcwd(m_oldCwd, sizeof m_oldCwd));
        ASSERT_EQ(0, chdir((m_root + "/work").c_str()));
        m_key = ftok(".", 'j');
        RemoveSegment();   // a stale segment of a colliding key
        unsetenv("REMOTE_ADDR");
    }

    void TearDown() override {
        for (pid_t pid : m_children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (CZwSessionTable* t : m_tables)
            delete t;
        RemoveSegment();
        unlink(CZwSessionTable::LockFilePath(m_key).c_str());
        if (chdir(m_oldCwd) != 0)
            perror("chdir");
        std::string cmd = "rm -rf '" + m_root + "'";
        if (system(cmd.c_str()) != 0)
            perror("rm");
    }

    void RemoveSegment() {
        int id = shmget(m_key, 0, 0);
        if (id != -1)
            shmctl(id, IPC_RMID, nullptr);
    }

    CZwSessionTable* Table(int entries, int low = 1, int high = 1000) {
        CZwSessionTable* t = new CZwSessionTable;
        m_tables.push_back(t);
        Result r = t->Init(entries, low, high);
        EXPECT_TRUE(r == 0 || r == SessTblNoCleanerProcess) << r;
        return t;
    }

    // Runs body in a child process whose exit code is its result.
    pid_t Spawn(const std::function<int()>& body) {
        pid_t pid = SpawnChild(body);
        m_children.push_back(pid);
        return pid;
    }

    // The local id of a newly allocated session.
    uint32_t NewSession(CZwSessionTable* t) {
        Record* r = nullptr;
        EXPECT_EQ(0, t->Get(0u, &r, false, false));
        uint32_t id = r ? r->GetLocalSessionId() : 0;
        delete r;
        return id;
    }

    // A child that takes the lock of session id, reports on fd and waits to be killed.
    pid_t HoldEntry(CZwSessionTable* t, uint32_t id, int fd) {
        return Spawn([=]() -> int {
            Record* mine = nullptr;
            if (t->Get(id, &mine, true, false) != 0)
                return 1;
            if (write(fd, "h", 1) != 1)
                return 2;
            pause();
            return 0;
        });
    }

    // Exit code of a child, -signal when killed, -100 when it still runs after bound.
    int Wait(pid_t pid, std::chrono::milliseconds bound = testwait::kEventBound) {
        int status = 0;
        if (!testwait::Reaped(pid, &status, bound))
            return -100;
        m_children.erase(std::find(m_children.begin(), m_children.end(), pid));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

    std::string m_root;
    char m_oldCwd[PATH_MAX];
    key_t m_key = -1;
    std::vector<CZwSessionTable*> m_tables;
    std::vector<pid_t> m_children;
};

TEST_F(SessionTable, LockFileMustBeOwnRegularFile) {
    std::string lockFile = CZwSessionTable::LockFilePath(m_key);
    if (access(lockFile.c_str(), F_OK) == 0 || errno != ENOENT)
        GTEST_SKIP() << lockFile << " exists already";
    std::string target = m_root + "/target";
    ASSERT_EQ(0, close(open(target.c_str(), O_CREAT | O_WRONLY, 0600)));
    ASSERT_EQ(0, symlink(target.c_str(), lockFile.c_str()));
    CZwSessionTable t;
    Result r = t.Init(2, 1, 10);
    unlink(lockFile.c_str());
    EXPECT_EQ(SessTblLockFileError, r);
    EXPECT_EQ(-1, t.GetLockingFileDescriptor());
    EXPECT_EQ(-1, shmget(m_key, 0, 0));
}

// Tables of two working directories lock separate files: each has a cleaner
// of its own, and neither's lock bytes stop the other's workers.
TEST_F(SessionTable, EachTableHasItsOwnLockFile) {
    CZwSessionTable* t = Table(2);
    std::string lockFile = CZwSessionTable::LockFilePath(m_key);
    char hex[16];
    snprintf(hex, sizeof hex, ".%08x", static_cast<unsigned>(m_key));
    EXPECT_EQ(std::string(ZAT_LOCK_FILE) + hex, lockFile);
    struct stat st;
    ASSERT_EQ(0, stat(lockFile.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    ASSERT_EQ(0, mkdir((m_root + "/other").c_str(), 0700));
    key_t otherKey = -1;
    {
        ASSERT_EQ(0, chdir((m_root + "/other").c_str()));
        otherKey = CZwSessionTable::TableKey();
        ASSERT_EQ(0, chdir((m_root + "/work").c_str()));
    }
    ASSERT_NE(m_key, otherKey);
    CZwSessionTable::Cleaner cleaner(t);
    CZwSessionTable::Lock entries(t, 0, 0, true);
    ASSERT_TRUE(cleaner.IsCleaner());
    pid_t other = Spawn([&]() -> int {
        if (chdir("../other") != 0)
            return 1;
        CZwSessionTable mine;
        Result r = mine.Init(2, 1, 10);
        if (r != SessTblNoCleanerProcess)
            return 2;
        Record* rec = nullptr;
        bool entryFree = mine.Get(0u, &rec, false, false) == 0 && rec && rec->IsLockSuccessful();
        delete rec;
        CZwSessionTable::Cleaner second(&mine);
        bool ok = entryFree && second.IsCleaner();
        int id = mine.GetSharedMemoryId();
        mine.Close();
        shmctl(id, IPC_RMID, nullptr);
        unlink(CZwSessionTable::LockFilePath(CZwSessionTable::TableKey()).c_str());
        return ok ? 0 : 3;
    });
    EXPECT_EQ(0, Wait(other));
}

// Workers started together must all attach to one table: one of them taking
// the table another has just created for a left-over one would keep its
// sessions where no other worker finds them.
TEST_F(SessionTable, WorkersStartedTogetherShareOneTable) {
    const int kWorkers = 6;
    for (int round = 0; round < 60; ++round) {
        int go[2], ids[2], done[2];
        ASSERT_EQ(0, pipe(go));
        ASSERT_EQ(0, pipe(ids));
        ASSERT_EQ(0, pipe(done));
        std::vector<pid_t> kids;
        for (int k = 0; k < kWorkers; ++k)
            kids.push_back(Spawn([&]() -> int {
                close(done[1]);
                char c;
                if (!ReadByte(go[0], &c))
                    return 1;
                CZwSessionTable mine;
                Result r = mine.Init(4, 1, 10);
                int id = r == 0 || r == SessTblNoCleanerProcess ? mine.GetSharedMemoryId() : -1;
                if (write(ids[1], &id, sizeof id) != sizeof id)
                    return 2;
                ReadByte(done[0], &c);   // stays attached, as a worker does
                return 0;
            }));
        close(done[0]);
        close(ids[1]);
        ASSERT_EQ(kWorkers, write(go[1], "gggggggg", kWorkers));
        std::set<int> seen;
        int id;
        for (int k = 0; k < kWorkers; ++k) {
            ASSERT_TRUE(ReadInt(ids[0], &id));
            seen.insert(id);
        }
        int current = shmget(m_key, 0, 0);
        close(done[1]);
        for (pid_t k : kids)
            EXPECT_EQ(0, Wait(k));
        for (int fd : {go[0], go[1], ids[0]})
            close(fd);
        ASSERT_EQ(1u, seen.size()) << "round " << round << ": " << seen.size() << " tables";
        ASSERT_EQ(current, *seen.begin()) << "round " << round;
        RemoveSegment();
    }
}

TEST_F(SessionTable, ControlBlockLayout) {
    uint32_t before = static_cast<uint32_t>(time(nullptr));
    CZwSessionTable* t = Table(4, 10, 20);
    ASSERT_NE(nullptr, t->GetControlBlockAddress());
    const unsigned char* cb = t->GetControlBlockAddress();
    EXPECT_EQ(0, memcmp(cb, "\x07\xDE\xFA\x00", 4));
    EXPECT_EQ(0u, Word(cb + 4));
    EXPECT_GE(Word(cb + 8), before);
    EXPECT_EQ(0u, Word(cb + 12));
    EXPECT_EQ(10u, Word(cb + 2016));
    EXPECT_EQ(20u, Word(cb + 2020));
    EXPECT_EQ(10u, Word(cb + 2024));
    EXPECT_EQ(4u, Word(cb + 2036));
    EXPECT_EQ(cb + 2048, t->GetSessionTableAddress());

    struct shmid_ds ds;
    ASSERT_EQ(0, shmctl(t->GetSharedMemoryId(), IPC_STAT, &ds));
    EXPECT_EQ(2048u + 224 * 4, ds.shm_segsz);
    EXPECT_EQ(0600, ds.shm_perm.mode & 0777);
    EXPECT_EQ(std::to_string(t->GetSharedMemoryId()) + "\n", FileText("../logs/.shmid"));

    // The last-reconfigured time: seconds at 12, nanoseconds at 2032.
    t->SetLastReconfigured(CZwFileStamp(0x01020304, 0x05060708, 99, 98));
    EXPECT_EQ(0, memcmp(cb + 12, "\x04\x03\x02\x01", 4));
    EXPECT_EQ(0, memcmp(cb + 2032, "\x08\x07\x06\x05", 4));
    EXPECT_TRUE(t->GetLastReconfiguredStamp() == CZwFileStamp(0x01020304, 0x05060708));
    t->SetLastReconfigured(0x01020304);
    EXPECT_EQ(0x01020304u, t->GetLastReconfigured());
    EXPECT_EQ(0u, Word(cb + 2032));
    t->SetCleanerPid();
    EXPECT_EQ(static_cast<uint32_t>(getpid()), Word(cb + 2028));

    // A second worker finds the marker and keeps the data; a changed pool
    // range is taken over.
    CZwSessionTable* second = Table(4, 30, 40);
    EXPECT_EQ(0x01020304u, second->GetLastReconfigured());
    EXPECT_EQ(30u, Word(cb + 2016));
    EXPECT_EQ(40u, Word(cb + 2020));
    EXPECT_EQ(30u, Word(cb + 2024));
}

// zatshm reads the id file while workers attach and write it again: a write
// that stops half-way (here: no byte may be written) leaves the id that was
// there, never an emptied file, and nothing beside it.
TEST_F(SessionTable, IdFileIsNeverSeenHalfWritten) {
    CZwSessionTable* t = Table(4);
    const std::string whole = std::to_string(t->GetSharedMemoryId()) + "\n";
    ASSERT_EQ(whole, FileText("../logs/.shmid"));
    pid_t cut = Spawn([]() -> int {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit none = {0, 0};
        if (setrlimit(RLIMIT_FSIZE, &none) != 0)
            return 1;
        CZwSessionTable worker;
        return worker.Init() == 0 ? 0 : 2;   // attaches, and writes the id
    });
    EXPECT_EQ(0, Wait(cut));
    EXPECT_EQ(whole, FileText("../logs/.shmid"));
    std::vector<std::string> names;
    if (DIR* d = opendir("../logs")) {
        while (struct dirent* e = readdir(d))
            if (strncmp(e->d_name, ".shmid", 6) == 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    EXPECT_EQ(std::vector<std::string>{".shmid"}, names);
}

TEST_F(SessionTable, EntryLayoutAndSessionId) {
    setenv("REMOTE_ADDR", "10.1.2.3", 1);
    CZwSessionTable* t = Table(4);
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    Record* r = nullptr;
    ASSERT_EQ(0, t->Get(0u, &r, false, true));
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(0u, r->GetIndex());   // a process's first session takes the first entry
    const unsigned char* e = t->GetSessionTableAddress() + 224 * r->GetIndex();
    EXPECT_EQ(1u, Word(e + 0));
    EXPECT_EQ(32u, Word(e + 8));
    EXPECT_EQ(0u, Word(e + 16) & 1);   // not a pid-pool entry
    EXPECT_LE(Word(e + 20), (now + 1) << 5);
    EXPECT_GE(Word(e + 20), now << 5);
    EXPECT_GE(Word(e + 24), now);
    EXPECT_EQ(0, memcmp(e + 216, "\x0A\x01\x02\x03", 4));
    EXPECT_EQ(static_cast<uint32_t>(getpid()), Word(e + 220));

    r->SetDtpSessionId(0xA1B2C3D4);
    r->SetLocap(CZwName("LOC1", 8));
    r->SetSessionPidPool(77);
    r->SetOpenState(true);
    r->SetProgramStartedState(true);
    r->SetMcsIds(1, 2, 3, 4);
    CBuffer pib;
    pib << "12345678TRANSID1";
    r->SetPib(pib);
    EXPECT_EQ(0, memcmp(e + 4, "\xD4\xC3\xB2\xA1", 4));
    EXPECT_EQ(0, memcmp(e + 28, "LOC1    ", 8));
    EXPECT_EQ(77u, Word(e + 36));
    EXPECT_EQ(3, e[40]);
    EXPECT_EQ(0, memcmp(e + 44, "\1\0\0\0\2\0\0\0\3\0\0\0\4\0\0\0", 16));
    EXPECT_EQ(0, memcmp(e + 68, "TRANSID1", 8));
    EXPECT_EQ(std::string(140, '\0'), std::string(reinterpret_cast<const char*>(e + 76), 140));
    CBuffer back;
    r->GetPib(back);
    EXPECT_EQ(156, back.GetLength());
    CZwName locap(8);
    r->GetLocap(locap);
    EXPECT_TRUE(locap == "LOC1");
    r->SetOpenState(false);
    EXPECT_FALSE(r->IsOpen());
    EXPECT_TRUE(r->IsProgramStarted());

    Guid g;
    r->GetSessionGuid(g);
    std::string sid = g.ToText();
    ASSERT_EQ(32u, sid.size());
    EXPECT_EQ(sid.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ("00000020", sid.substr(0, 8));
    char word3[9];
    snprintf(word3, sizeof word3, "%08x", Word(e + 20));
    EXPECT_EQ(word3, sid.substr(24));
    delete r;

    // Words 1 and 2 are random; a pid-pool entry marks bit 0 of word 2.
    Record* r2 = nullptr;
    ASSERT_EQ(0, t->GetByPidPool(0, &r2, false, false));
    Guid g2;
    r2->GetSessionGuid(g2);
    EXPECT_EQ(64u, g2[0]);
    EXPECT_EQ(1u, g2[2] & 1);
    EXPECT_FALSE(g[1] == g2[1] && (g[2] | 1) == g2[2]);
    delete r2;
}

TEST_F(SessionTable, RecordStamps) {
    CZwSessionTable* t = Table(2);
    Record* r = nullptr;
    ASSERT_EQ(0, t->Get(0u, &r, false, false));
    uint32_t id = r->GetLocalSessionId();
    unsigned char* e = t->GetSessionTableAddress() + 224 * r->GetIndex();
    delete r;
    unsigned char* cb = t->GetControlBlockAddress();
    // Dotted parts as far as they go, a port left out; what is no IPv4
    // address is unknown. Every odd form is logged.
    struct { const char* addr; const char* bytes; const char* logged; } cases[] = {
        {"10.1.2.3", "\x0A\x01\x02\x03", nullptr},
        {"10.1.2", "\x0A\x01\x02\0", "client address 10.1.2 taken as 10.1.2.0"},
        {"10.1.2.3:80", "\x0A\x01\x02\x03", "client address 10.1.2.3:80 taken as 10.1.2.3"},
        {"2001:db8::1", "\0\0\0\0", "client address 2001:db8::1 is no IPv4 address"},
        {"300.1.1.1", "\0\0\0\0", "client address 300.1.1.1 is no IPv4 address"},
        {"10.1.2.3.4", "\0\0\0\0", "client address 10.1.2.3.4 is no IPv4 address"},
        {"10..2.3", "\0\0\0\0", "client address 10..2.3 is no IPv4 address"},
        {"10.1.2.3:x", "\0\0\0\0", "client address 10.1.2.3:x is no IPv4 address"},
        {nullptr, "\0\0\0\0", nullptr},
    };
    LogCapture log;
    for (auto& c : cases) {
        if (c.addr)
            setenv("REMOTE_ADDR", c.addr, 1);
        else
            unsetenv("REMOTE_ADDR");
        PutWord(e + 216, 0xFFFFFFFF);
        ASSERT_EQ(0, t->Get(id, &r, false, true));
        EXPECT_EQ(0, memcmp(e + 216, c.bytes, 4)) << (c.addr ? c.addr : "unset");
        if (c.logged) {
            EXPECT_TRUE(log.Has(c.logged)) << log.Text();
        }
        PutWord(e + 24, 5);
        PutWord(cb + 8, 5);
        uint32_t now = static_cast<uint32_t>(time(nullptr));
        delete r;   // deleting a stamping record stamps entry and table
        EXPECT_GE(Word(e + 24), now);
        EXPECT_GE(Word(cb + 8), now);
    }
    EXPECT_FALSE(log.Has("10.1.2.3 ")) << log.Text();
    // Without stamping nothing is touched.
    PutWord(e + 24, 5);
    ASSERT_EQ(0, t->Get(id, &r, false, false));
    delete r;
    EXPECT_EQ(5u, Word(e + 24));
}

TEST_F(SessionTable, GuidText) {
    Guid g(0x40, 0xdeadbeef, 0x1, 0xfffffffe);
    EXPECT_EQ("00000040deadbeef00000001fffffffe", g.ToText());
    struct { const char* text; bool ok; } cases[] = {
        {"00000040deadbeef00000001fffffffe", true},
        {"00000040DEADBEEF00000001FFFFFFFEtrailing", true},
        {"00000040deadbeef00000001fffffff", false},   // 31 digits
        {"00000040deadbeef0000000xfffffffe", false},
        {"", false},
        {nullptr, false},
    };
    for (auto& c : cases) {
        Guid out(9, 9, 9, 9);
        EXPECT_EQ(c.ok, Guid::FromText(c.text, out)) << (c.text ? c.text : "null");
        EXPECT_TRUE(c.ok ? out == g : out == Guid(9, 9, 9, 9));
    }
}

TEST_F(SessionTable, LatestScreenFiles) {
    CZwSessionTable* t = Table(4);
    Record* r = nullptr;
    ASSERT_EQ(0, t->Get(0u, &r, false, false));
    delete r;
    ASSERT_EQ(0, t->Get(0u, &r, false, false));   // local id 2
    Guid g;
    r->GetSessionGuid(g);
    std::string name = "./latestmcsdata/64-" + std::to_string(g[1]) + "-" +
                       std::to_string(g[2]) + "-" + std::to_string(g[3]);
    EXPECT_EQ(name, r->GetLatestDataFileName());

    CBuffer screen("SCR1    T001", 12), got;
    EXPECT_EQ(0, r->SetLatestMcsData(screen));
    struct stat st;
    ASSERT_EQ(0, stat(name.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, stat("latestmcsdata", &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    EXPECT_EQ(0, r->GetLatestMcsData(got));
    EXPECT_EQ("SCR1    T001", std::string(got.GetBuffer(), got.GetLength()));

    EXPECT_EQ(0, r->SetLatestMcsData(CBuffer()));   // deletes the file
    EXPECT_NE(0, access(name.c_str(), F_OK));
    EXPECT_EQ(0, r->SetLatestMcsData(CBuffer()));   // no file: still fine
    EXPECT_EQ(SessTblLatestMcsDataFile, r->GetLatestMcsData(got));
    EXPECT_TRUE(got.IsEmpty());

    // A link planted under the file's name is never followed for reading.
    ASSERT_EQ(0, symlink("/etc/passwd", name.c_str()));
    EXPECT_EQ(SessTblLatestMcsDataFile, r->GetLatestMcsData(got));
    r->Remove();
    EXPECT_EQ(0u, r->GetLocalSessionId());
    // GUID words print unsigned, so no "-" sign joins the separators.
    PutWord(t->GetSessionTableAddress() + 224 * r->GetIndex() + 20, 0xFFFFFFFE);
    EXPECT_EQ("4294967294", r->GetLatestDataFileName().substr(name.rfind('-') + 1));
    delete r;

    t->SetLatestMcsDataDirectory("data/screens");
    EXPECT_EQ("data/screens/", t->GetLatestMcsDataDirectory());
    ASSERT_EQ(0, stat("data/screens", &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    ASSERT_EQ(0, stat("data", &st));
}

// The whole content of a file, or "<none>".
std::string FileTextOrNone(const std::string& path) {
    return access(path.c_str(), F_OK) == 0 ? FileText(path) : "<none>";
}

TEST_F(SessionTable, DeferredLatestScreen) {
    CZwSessionTable* t = Table(2);
    uint32_t id = NewSession(t);
    Record* r = nullptr;
    ASSERT_EQ(0, t->Get(id, &r, true, false));
    std::string file = r->GetLatestDataFileName();
    ASSERT_EQ(0, r->SetLatestMcsData(CBuffer("OLD", 3)));
    // Seen through the record at once, in the file when the record goes.
    r->DeferLatestMcsData(CBuffer("POSTED", 6));
    EXPECT_EQ("OLD", FileTextOrNone(file));
    CBuffer got;
    EXPECT_EQ(0, r->GetLatestMcsData(got));
    EXPECT_EQ("POSTED", std::string(got.GetBuffer(), got.GetLength()));
    delete r;
    EXPECT_EQ("POSTED", FileTextOrNone(file));

    // A screen stored before then replaces it; so does a deferred delete.
    ASSERT_EQ(0, t->Get(id, &r, true, false));
    r->DeferLatestMcsData(CBuffer("POSTED2", 7));
    ASSERT_EQ(0, r->SetLatestMcsData(CBuffer("ANSWER", 6)));
    delete r;
    EXPECT_EQ("ANSWER", FileTextOrNone(file));
    ASSERT_EQ(0, t->Get(id, &r, true, false));
    r->DeferLatestMcsData(CBuffer());
    EXPECT_EQ(SessTblLatestMcsDataFile, r->GetLatestMcsData(got));
    delete r;
    EXPECT_EQ("<none>", FileTextOrNone(file));

    // A session removed meanwhile, here through a second record of this
    // process, gets no file back.
    ASSERT_EQ(0, t->Get(id, &r, true, false));
    r->DeferLatestMcsData(CBuffer("LATE", 4));
    Record* other = nullptr;
    ASSERT_EQ(0, t->Get(id, &other, true, false));
    other->Remove();
    delete other;
    delete r;
    EXPECT_EQ("<none>", FileTextOrNone(file));

    // So does a screen stored meanwhile through a second record of this
    // process (a waiting host screen for the session taken in during its
    // own exchange).
    uint32_t next = NewSession(t);
    ASSERT_EQ(0, t->Get(next, &r, true, false));
    file = r->GetLatestDataFileName();
    r->DeferLatestMcsData(CBuffer("POSTED3", 7));
    ASSERT_EQ(0, t->Get(next, &other, true, false));
    ASSERT_EQ(0, other->SetLatestMcsData(CBuffer("WAITING", 7)));
    delete other;
    delete r;
    EXPECT_EQ("WAITING", FileTextOrNone(file));
}

// Descriptors this process has open.
size_t OpenDescriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

// While an entry is held its screen file is read and rewritten through one
// descriptor, which nested records share and which stays open for the
// session's next hold.
// Whatever the lengths, the file holds exactly the last screen, also one
// larger than a first read takes; and what this process knew of the file
// in an earlier hold is not trusted in the next (another process may have
// written it in between).
TEST_F(SessionTable, LatestScreenWithinOneHold) {
    CZwSessionTable* t = Table(2);
    uint32_t id = NewSession(t);
    size_t before = OpenDescriptors();
    Record* outer = nullptr;
    ASSERT_EQ(0, t->Get(id, &outer, true, false));
    std::string file = outer->GetLatestDataFileName();
    const std::string big(20000, 'B');
    ASSERT_EQ(0, outer->SetLatestMcsData(CBuffer(big.data(), int(big.size()))));
    Record* inner = nullptr;
    ASSERT_EQ(0, t->Get(id, &inner, true, false));
    CBuffer got;
    ASSERT_EQ(0, inner->GetLatestMcsData(got));
    EXPECT_EQ(big, std::string(got.GetBuffer(), got.GetLength()));
    for (const std::string& next : {std::string(20000, 'S'), std::string(300, 's'),
                                    std::string(9000, 'L'), std::string(9000, 'M')}) {
        ASSERT_EQ(0, inner->SetLatestMcsData(CBuffer(next.data(), int(next.size()))));
        EXPECT_EQ(next, FileTextOrNone(file));
        ASSERT_EQ(0, outer->GetLatestMcsData(got));
        EXPECT_EQ(next, std::string(got.GetBuffer(), got.GetLength()));
    }
    delete inner;
    EXPECT_EQ(before + 1, OpenDescriptors());   // held: the file stays open
    delete outer;
    EXPECT_EQ(before + 1, OpenDescriptors());   // kept for the next hold

    pid_t other = Spawn([&]() -> int {
        Record* r = nullptr;
        if (t->Get(id, &r, true, false) != 0)
            return 1;
        const std::string longer(12000, 'o');
        Result res = r->SetLatestMcsData(CBuffer(longer.data(), int(longer.size())));
        delete r;
        return res == 0 ? 0 : 2;
    });
    ASSERT_EQ(0, Wait(other));
    ASSERT_EQ(0, t->Get(id, &outer, true, false));
    const std::string again(9000, 'A');
    ASSERT_EQ(0, outer->SetLatestMcsData(CBuffer(again.data(), int(again.size()))));
    delete outer;
    EXPECT_EQ(again, FileTextOrNone(file));
}

// A screen file kept open from an earlier hold is only used while it is
// still the file its name gives: whatever another process did to the
// session's file in between (rewrote it shorter, deleted it, deleted and
// made it again, or the entry went to another session), the next hold
// reads what the name holds.  The files kept stay few, however many
// sessions pass, and a session's end closes its own.
TEST_F(SessionTable, LatestScreenKeptAcrossHolds) {
    CZwSessionTable* t = Table(40);
    uint32_t id = NewSession(t);
    size_t before = OpenDescriptors();
    auto store = [&](uint32_t session, const std::string& text) {
        Record* r = nullptr;
        EXPECT_EQ(0, t->Get(session, &r, true, false));
        if (!r) return;
        EXPECT_EQ(0, r->SetLatestMcsData(CBuffer(text.data(), int(text.size()))));
        delete r;
    };
    auto read = [&](uint32_t session, std::string* text) -> int {
        Record* r = nullptr;
        int rc = t->Get(session, &r, true, false);
        CBuffer got;
        if (rc == 0) rc = r->GetLatestMcsData(got);
        *text = std::string(got.GetBuffer(), got.GetLength());
        delete r;
        return rc;
    };
    auto inChild = [&](const std::function<int(Record*)>& change) {
        pid_t other = Spawn([&]() -> int {
            Record* r = nullptr;
            if (t->Get(id, &r, true, false) != 0) return 1;
            int rc = change(r);
            delete r;
            return rc;
        });
        ASSERT_EQ(0, Wait(other));
    };
    std::string text;
    store(id, std::string(300, 'A'));
    EXPECT_EQ(before + 1, OpenDescriptors());

    inChild([](Record* r) { return r->SetLatestMcsData(CBuffer("SHORT", 5)) == 0 ? 0 : 2; });
    EXPECT_EQ(0, read(id, &text));
    EXPECT_EQ("SHORT", text);
    store(id, "SHORT");   // same length as now on disk: nothing left over
    Record* r = nullptr;
    ASSERT_EQ(0, t->Get(id, &r, true, false));
    EXPECT_EQ("SHORT", FileTextOrNone(r->GetLatestDataFileName()));
    delete r;

    inChild([](Record* r) { return r->SetLatestMcsData(CBuffer()) == 0 ? 0 : 2; });
    EXPECT_EQ(SessTblLatestMcsDataFile, read(id, &text));
    EXPECT_EQ("", text);

    store(id, "FIRST");
    inChild([](Record* r) {
        return r->SetLatestMcsData(CBuffer()) == 0 &&
                       r->SetLatestMcsData(CBuffer("REMADE", 6)) == 0 ? 0 : 2;
    });
    EXPECT_EQ(0, read(id, &text));
    EXPECT_EQ("REMADE", text);
    store(id, "MINE");
    ASSERT_EQ(0, t->Get(id, &r, true, false));
    EXPECT_EQ("MINE", FileTextOrNone(r->GetLatestDataFileName()));
    delete r;

    // The session removed elsewhere; a new one (on another entry) has no file.
    inChild([](Record* r) { r->Remove(); return 0; });
    uint32_t next = NewSession(t);
    EXPECT_EQ(SessTblLatestMcsDataFile, read(next, &text));
    store(next, "NEXT");
    EXPECT_EQ(0, read(next, &text));
    EXPECT_EQ("NEXT", text);

    std::vector<uint32_t> many;
    for (int i = 0; i < 36; ++i) {
        many.push_back(NewSession(t));
        store(many.back(), "S" + std::to_string(i));
    }
    EXPECT_EQ(before + CZwSessionTable::kKeptScreenFiles, OpenDescriptors());
    for (int i = 0; i < 36; ++i) {   // evicted or kept: each reads its own
        EXPECT_EQ(0, read(many[i], &text));
        EXPECT_EQ("S" + std::to_string(i), text);
    }
    for (uint32_t session : many) {
        ASSERT_EQ(0, t->Get(session, &r, true, false));
        r->Remove();
        delete r;
    }
    EXPECT_LE(OpenDescriptors(), before + 1);   // only "NEXT"'s is left
}

// The entry of a session whose screen file this process keeps open is freed
// with the file left in place (as a worker that finds itself alone frees
// every entry) and given to a new session: the new session has no screen,
// and its first screen goes to its own file, not the kept one.
TEST_F(SessionTable, KeptScreenFileIsNotTheNextSessionsOfItsEntry) {
    CZwSessionTable* t = Table(1);
    uint32_t first = NewSession(t);
    Record* r = nullptr;
    ASSERT_EQ(0, t->Get(first, &r, true, false));
    std::string firstFile = r->GetLatestDataFileName();
    ASSERT_EQ(0, r->SetLatestMcsData(CBuffer("FIRST", 5)));
    delete r;   // its descriptor stays open for the session's next request

    pid_t other = Spawn([&]() -> int { return t->ExpireAll() == 0 ? 0 : 1; });
    ASSERT_EQ(0, Wait(other));
    uint32_t next = NewSession(t);
    ASSERT_NE(first, next);
    ASSERT_EQ(0, t->Get(next, &r, true, false));
    ASSERT_EQ(0u, r->GetIndex());   // the same entry
    std::string nextFile = r->GetLatestDataFileName();
    ASSERT_NE(firstFile, nextFile);
    CBuffer got;
    EXPECT_EQ(SessTblLatestMcsDataFile, r->GetLatestMcsData(got));
    EXPECT_EQ("", std::string(got.GetBuffer(), got.GetLength()));
    ASSERT_EQ(0, r->SetLatestMcsData(CBuffer("NEXT", 4)));
    delete r;
    EXPECT_EQ("NEXT", FileTextOrNone(nextFile));
    EXPECT_EQ("FIRST", FileTextOrNone(firstFile));
}

TEST_F(SessionTable, FailedLatestScreenWritesAreLogged) {
    // A directory standing where the session's file goes makes every write
    // and every delete fail: each is an error, and the log names the file
    // and the system's reason.
    CZwSessionTable* t = Table(2);
    uint32_t id = NewSession(t);
    Record* r = nullptr;
    ASSERT_EQ(0, t->Get(id, &r, true, false));
    std::string file = r->GetLatestDataFileName();
    ASSERT_EQ(0, mkdir(file.c_str(), 0700));
    ASSERT_NE(nullptr, logOpen((m_root + "/logs/screens.log").c_str(), 0));
    EXPECT_EQ(SessTblLatestMcsDataFile, r->SetLatestMcsData(CBuffer("SCREEN", 6)));
    EXPECT_EQ(SessTblLatestMcsDataFile, r->SetLatestMcsData(CBuffer()));
    r->DeferLatestMcsData(CBuffer("POSTED", 6));
    delete r;   // the deferred write fails the same way
    ASSERT_EQ(0, t->Get(id, &r, true, false));
    r->Remove();
    delete r;
    logClose();
    rmdir(file.c_str());

    std::string log = FileTextOrNone(m_root + "/logs/screens.log");
    std::string cannotWrite = "Cannot write the latest screen file " + file + ": ";
    std::string cannotDelete = "Cannot delete the latest screen file " + file + ": ";
    size_t first = log.find(cannotWrite);
    ASSERT_NE(std::string::npos, first) << log;
    EXPECT_NE(std::string::npos, log.find(strerror(EISDIR), first)) << log;
    EXPECT_NE(std::string::npos, log.find(cannotWrite, first + 1)) << log;
    size_t deleted = log.find(cannotDelete);
    ASSERT_NE(std::string::npos, deleted) << log;
    EXPECT_NE(std::string::npos, log.find(cannotDelete, deleted + 1)) << log;   // by Remove
}

// Runs body in a child process traced by this one and kills it (SIGKILL) at
// its stop-th system-call stop: the entry and the exit of every system call
// are one stop each, so stop 1, 2, 3 ... kill it at every point where a
// signal can end it.  False when the child finished before that stop.
bool KilledAtSyscallStop(const std::function<void()>& body, int stop) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        body();
        _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
        return false;
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    int seen = 0, pass = 0;
    for (;;) {
        ptrace(PTRACE_SYSCALL, pid, nullptr, pass);
        pass = 0;
        if (waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status))
            return false;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            pass = WSTOPSIG(status);   // an ordinary signal goes on to the child
            continue;
        }
        if (++seen == stop)
            break;
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) == pid && !WIFEXITED(status) && !WIFSIGNALED(status)) {
    }
    return true;
}

TEST_F(SessionTable, KilledWriterNeverLeavesACutScreen) {
    // A writer replaces one screen by another that differs in every byte and
    // in length, and is killed at each of its system calls in turn.  What a
    // reader gets afterwards is one of the two screens whole, or none.
    CZwSessionTable* t = Table(2);
    uint32_t id = NewSession(t);
    Record* r = nullptr;
    const std::string big(10000, 'B'), small(3000, 's');
    for (int direction = 0; direction < 2; ++direction) {
        const std::string& before = direction ? small : big;
        const std::string& after = direction ? big : small;
        int none = 0, stop = 1;
        for (; stop < 1000; ++stop) {
            ASSERT_EQ(0, t->Get(id, &r, true, false));
            ASSERT_EQ(0, r->SetLatestMcsData(CBuffer(before.data(), static_cast<int>(before.size()))));
            delete r;
            bool killed = KilledAtSyscallStop([&]() {
                Record* w = nullptr;
                if (t->Get(id, &w, true, false) == 0)
                    w->SetLatestMcsData(CBuffer(after.data(), static_cast<int>(after.size())));
                delete w;
            }, stop);

            ASSERT_EQ(0, t->Get(id, &r, true, false));
            CBuffer got;
            Result res = r->GetLatestMcsData(got);
            std::string text(got.GetBuffer(), static_cast<size_t>(got.GetLength()));
            delete r;
            if (res == 0) {
                ASSERT_TRUE(text == before || text == after)
                    << "killed at stop " << stop << ": a screen of " << text.size() << " bytes";
            } else {
                ASSERT_EQ(SessTblLatestMcsDataFile, res);
                ASSERT_TRUE(text.empty());
                ++none;
            }
            if (!killed) {
                EXPECT_EQ(after, text);
                break;
            }
        }
        EXPECT_LT(stop, 1000);
        EXPECT_GT(none, 0) << "no kill landed inside the write";
        // The next write makes the screen readable again.
        ASSERT_EQ(0, t->Get(id, &r, true, false));
        ASSERT_EQ(0, r->SetLatestMcsData(CBuffer("NEXT", 4)));
        CBuffer got;
        EXPECT_EQ(0, r->GetLatestMcsData(got));
        EXPECT_EQ(4, got.GetLength());
        delete r;
    }
}

TEST_F(SessionTable, LookupsAndAllocation) {
    CZwSessionTable* t = Table(2);
    Record *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(0, t->Get(0u, &a, false, false));
    ASSERT_EQ(0, t->Get(0u, &b, false, false));
    EXPECT_NE(a->GetIndex(), b->GetIndex());
    EXPECT_NE(a->GetLocalSessionId(), b->GetLocalSessionId());
    EXPECT_EQ(SessTblFull, t->Get(0u, &c, false, false));
    EXPECT_EQ(nullptr, c);
    EXPECT_EQ(2, t->GetNumberOfNotEmptyEntries());

    uint32_t id = a->GetLocalSessionId();
    Guid g;
    a->GetSessionGuid(g);
    a->Remove();
    delete a;
    delete b;
    // A freed entry is still found by its GUID, with local id 0.
    ASSERT_EQ(0, t->Get(g, &c, true, false));
    EXPECT_EQ(0u, c->GetLocalSessionId());
    delete c;
    EXPECT_EQ(SessTblInvalidSessId, t->Get(id, &c, true, false));
    EXPECT_EQ(nullptr, c);
    EXPECT_EQ(SessTblInvalidSessGuid, t->Get(Guid(1, 2, 3, 4), &c, true, false));
    EXPECT_EQ(SessTblInvalidSessId, t->GetByPidPool(999, &c, true, false));
    EXPECT_EQ(ResultSuccess, t->Get(Guid(1, 2, 3, 4), nullptr, true, false));

    EXPECT_EQ(0, t->ExpireAll());
    EXPECT_EQ(0, t->GetNumberOfNotEmptyEntries());
}

TEST_F(SessionTable, PidPoolNumbers) {
    CZwSessionTable* t = Table(4, 1, 4);
    std::vector<uint32_t> seq;
    for (int i = 0; i < 6; ++i)
        seq.push_back(t->GetNextPidPool());
    EXPECT_EQ((std::vector<uint32_t>{2, 3, 1, 2, 3, 1}), seq);

    // The lookup by pool picks the lowest number no entry carries.
    CZwSessionTable* p = Table(4, 2, 100);   // a new range is taken over
    Record *r1, *r2, *r3;
    ASSERT_EQ(0, p->GetByPidPool(0, &r1, false, false));
    ASSERT_EQ(0, p->GetByPidPool(0, &r2, false, false));
    ASSERT_EQ(0, p->GetByPidPool(0, &r3, false, false));
    EXPECT_EQ(2u, r1->GetSessionPidPool());
    EXPECT_EQ(3u, r2->GetSessionPidPool());
    EXPECT_EQ(4u, r3->GetSessionPidPool());
    uint32_t id2 = r2->GetLocalSessionId();
    delete r1;
    delete r2;
    delete r3;
    Record* found = nullptr;
    ASSERT_EQ(0, p->GetByPidPool(3, &found, true, false));
    EXPECT_EQ(id2, found->GetLocalSessionId());
    delete found;
    // The counter passes over numbers entries carry.
    EXPECT_EQ(5u, p->GetNextPidPool());
}

// A freed entry keeps its pool number: the number is free for one session
// in use, and the lookup by number finds that session, not the freed entry.
TEST_F(SessionTable, PoolNumberOfAFreedEntry) {
    CZwSessionTable* t = Table(4, 1, 100);
    Record *x = nullptr, *y = nullptr, *z = nullptr;
    ASSERT_EQ(0, t->Get(0u, &x, false, false));
    EXPECT_EQ(50u, t->AssignPidPool(*x, 50));
    x->Remove();
    delete x;
    ASSERT_EQ(0, t->Get(0u, &y, false, false));
    ASSERT_EQ(0, t->Get(0u, &z, false, false));
    EXPECT_EQ(50u, t->AssignPidPool(*y, 50));
    EXPECT_EQ(50u, t->AssignPidPool(*y, 50));   // its own number stays its own
    uint32_t other = t->AssignPidPool(*z, 50);
    EXPECT_NE(50u, other);
    EXPECT_NE(0u, other);
    EXPECT_NE(0u, t->AssignPidPool(*z, 0));
    uint32_t yId = y->GetLocalSessionId();
    delete y;
    delete z;
    Record* found = nullptr;
    ASSERT_EQ(0, t->GetByPidPool(50, &found, true, false));
    EXPECT_EQ(yId, found->GetLocalSessionId());
    delete found;
}

// A pool smaller than the table: numbers of ended sessions come back, but a
// number an open session holds is never given again, by the counter or by
// the lookup by pool; with every number held the new session gets none.
TEST_F(SessionTable, SmallPoolNeverGivesAHeldNumber) {
    CZwSessionTable* t = Table(10, 1000, 1005);
    std::vector<Record*> open;
    auto session = [&](uint32_t wanted) {
        Record* r = nullptr;
        EXPECT_EQ(0, t->Get(0u, &r, false, false));
        if (!r)
            return 0u;
        open.push_back(r);
        return t->AssignPidPool(*r, wanted);
    };
    auto end = [&](uint32_t pool) {
        for (auto it = open.begin(); it != open.end(); ++it)
            if ((*it)->GetSessionPidPool() == pool) {
                (*it)->Remove();
                delete *it;
                open.erase(it);
                return;
            }
        ADD_FAILURE() << "no open session with " << pool;
    };
    std::vector<uint32_t> given;
    for (int i = 0; i < 5; ++i)
        given.push_back(session(0));
    EXPECT_EQ((std::vector<uint32_t>{1001, 1002, 1003, 1004, 1000}), given);
    for (uint32_t n : {1002u, 1003u, 1004u})
        end(n);
    EXPECT_EQ(1002u, session(0));           // not 1001: the first session holds it
    EXPECT_EQ(1003u, session(1001));        // a browser's number another holds
    EXPECT_EQ(1004u, session(1004));        // a freed entry's number is free
    LogCapture log;
    EXPECT_EQ(0u, session(0));              // all five held
    EXPECT_EQ(0u, session(1000));
    EXPECT_EQ(0u, t->GetNextPidPool());
    // Whether a program starts without a number the caller knows, and tells.
    EXPECT_FALSE(log.Has("every pid pool number")) << log.Text();
    t->TellPoolExhausted();
    EXPECT_TRUE(log.Has("Problem: every pid pool number between 1000 and 1004 is held by an open session\n"))
        << log.Text();
    Record* byPool = nullptr;
    ASSERT_EQ(0, t->GetByPidPool(0, &byPool, false, false));
    EXPECT_EQ(0u, byPool->GetSessionPidPool());
    byPool->Remove();
    delete byPool;
    // A session asking again for a number keeps its own when it is the only
    // one left, and the number of one that ends is free at once.
    EXPECT_EQ(1003u, t->AssignPidPool(*open[3], 0));
    end(1001);
    EXPECT_EQ(1001u, session(0));
    end(1000);
    ASSERT_EQ(0, t->GetByPidPool(0, &byPool, false, false));
    EXPECT_EQ(1000u, byPool->GetSessionPidPool());
    delete byPool;

    std::set<uint32_t> held;
    for (int i = 0; i < t->GetNumberOfEntries(); ++i) {
        const unsigned char* e = t->GetSessionTableAddress() + 224 * i;
        if (Word(e) != 0 && Word(e + 36) != 0) {
            EXPECT_TRUE(held.insert(Word(e + 36)).second) << "pool " << Word(e + 36) << " twice";
        }
    }
    EXPECT_EQ(5u, held.size());
    for (Record* r : open)
        delete r;
}

// A session keeps the number it carries (its program's host knows it by
// that number) unless a number of the pool that no other session holds is
// asked for; only a session without one takes the counter's next.
TEST_F(SessionTable, ASessionKeepsItsPoolNumber) {
    CZwSessionTable* t = Table(10, 1000, 1005);
    Record *a = nullptr, *b = nullptr;
    ASSERT_EQ(0, t->Get(0u, &a, false, false));
    ASSERT_EQ(0, t->Get(0u, &b, false, false));
    EXPECT_EQ(1001u, t->AssignPidPool(*a, 0));
    EXPECT_EQ(1002u, t->AssignPidPool(*b, 0));
    struct Step { uint32_t wanted; uint32_t given; const char* why; };
    const Step steps[] = {
        {0, 1001, "no number asked for"},
        {1002, 1001, "held by the other session"},
        {1005, 1001, "above the pool: 1005 is never given"},
        {999, 1001, "below the pool"},
        {1003, 1003, "free and in the pool"},
        {0, 1003, "the number taken last"},
    };
    for (const Step& s : steps)
        EXPECT_EQ(s.given, t->AssignPidPool(*a, s.wanted)) << s.wanted << ": " << s.why;
    EXPECT_EQ(1004u, t->GetNextPidPool());   // the counter went on from 1002 only
    delete a;
    delete b;
}

TEST_F(SessionTable, ProcessRegistry) {
    CZwSessionTable* t = Table(2);
    const unsigned char* pids = t->GetControlBlockAddress() + 16;
    int self = getpid();
    EXPECT_EQ(0, t->RegisterProcessID(self));
    EXPECT_EQ(0, t->RegisterProcessID(self));   // no second slot
    int slots = 0;
    for (int i = 0; i < 500; ++i)
        slots += Word(pids + 4 * i) == static_cast<uint32_t>(self);
    EXPECT_EQ(1, slots);
    EXPECT_EQ(1, t->CheckProcessIDs());   // only ourselves
    for (int i = 1; i < 500; ++i)
        ASSERT_EQ(0, t->RegisterProcessID(4000000 + i));
    EXPECT_EQ(SessTblFull, t->RegisterProcessID(4000000));
    // Unregistering clears every slot that holds the pid.
    PutWord(const_cast<unsigned char*>(pids) + 4 * 499, static_cast<uint32_t>(self));
    EXPECT_EQ(0, t->UnregisterProcessID(self));
    EXPECT_EQ(1, t->UnregisterProcessID(self));
    for (int i = 0; i < 500; ++i)
        EXPECT_NE(static_cast<uint32_t>(self), Word(pids + 4 * i));
    // Dead processes are cleared and the registry compacted.
    pid_t child = Spawn([] { return 0; });
    Wait(child);
    ASSERT_EQ(0, t->ExpireAll());
    for (int i = 1; i < 500; ++i)
        t->UnregisterProcessID(4000000 + i);
    t->RegisterProcessID(child);
    t->RegisterProcessID(1);
    EXPECT_EQ(0, t->CheckProcessIDs());   // init counts as alive
    EXPECT_EQ(1u, Word(pids));
    EXPECT_EQ(0u, Word(pids + 4));
}

TEST_F(SessionTable, ContendingProcessesSerialise) {
    CZwSessionTable* t = Table(2);
    Record* held = nullptr;
    ASSERT_EQ(0, t->Get(0u, &held, false, false));
    uint32_t id = held->GetLocalSessionId();
    int pipefd[2];
    ASSERT_EQ(0, pipe(pipefd));
    pid_t child = Spawn([&]() -> int {
        Record* r = nullptr;
        if (t->Get(id, &r, false, false) != SessTblRecordLocked || !r || r->IsLockSuccessful())
            return 1;
        delete r;
        if (write(pipefd[1], "w", 1) != 1)
            return 2;
        if (t->Get(id, &r, true, false) != 0)   // blocks until the parent lets go
            return 3;
        bool ok = r->GetDtpSessionId() == 42;
        delete r;
        return ok ? 0 : 4;
    });
    char c;
    ASSERT_TRUE(ReadByte(pipefd[0], &c));
    ASSERT_TRUE(SeenWaitingForLock(child, t->GetLockingFileDescriptor()));
    held->SetDtpSessionId(42);   // written before the child can get in
    delete held;
    EXPECT_EQ(0, Wait(child));
    close(pipefd[0]);
    close(pipefd[1]);
}

TEST_F(SessionTable, KilledHolderLeavesEntryUsable) {
    CZwSessionTable* t = Table(2);
    Record* r = nullptr;
    ASSERT_EQ(0, t->Get(0u, &r, false, false));
    uint32_t id = r->GetLocalSessionId();
    delete r;
    int pipefd[2];
    ASSERT_EQ(0, pipe(pipefd));
    pid_t child = HoldEntry(t, id, pipefd[1]);
    char c;
    ASSERT_TRUE(ReadByte(pipefd[0], &c));
    ASSERT_EQ(SessTblRecordLocked, t->Get(id, &r, false, false));
    delete r;
    kill(child, SIGKILL);
    EXPECT_EQ(-SIGKILL, Wait(child));
    ASSERT_EQ(0, t->Get(id, &r, false, false));
    EXPECT_TRUE(r->IsLockSuccessful());
    delete r;
    close(pipefd[0]);
    close(pipefd[1]);
}

// A waiting lookup of an entry that a stuck process holds gives up after the
// table's entry-lock wait with ZatTimeout and no record; lookups that do not
// wait, and the control block, are not affected.
TEST_F(SessionTable, EntryLockWaitIsBounded) {
    CZwSessionTable* t = Table(2);
    Record* r = nullptr;
    ASSERT_EQ(0, t->Get(0u, &r, false, false));
    uint32_t id = r->GetLocalSessionId();
    Guid g;
    r->GetSessionGuid(g);
    delete r;
    int pipefd[2];
    ASSERT_EQ(0, pipe(pipefd));
    pid_t holder = HoldEntry(t, id, pipefd[1]);
    char c;
    ASSERT_TRUE(ReadByte(pipefd[0], &c));

    // Never shorter than the bound, and over within it as a busy machine
    // keeps it.
    const long bound = 300;
    t->SetEntryLockWait(bound);
    for (int i = 0; i < 5; ++i) {
        bool byGuid = i % 2 != 0;
        struct timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        Result res = byGuid ? t->Get(g, &r, true, true) : t->Get(id, &r, true, true);
        clock_gettime(CLOCK_MONOTONIC, &b);
        long ms = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
        EXPECT_EQ(ZatTimeout, res) << byGuid;
        EXPECT_EQ(nullptr, r);
        EXPECT_GE(ms, bound);
        EXPECT_LE(ms, bound + testwait::kLateBy.count());
    }
    EXPECT_EQ(SessTblRecordLocked, t->Get(id, &r, false, false));
    delete r;
    t->SetLastReconfigured(1);   // the control block is free as ever

    kill(holder, SIGKILL);
    EXPECT_EQ(-SIGKILL, Wait(holder));
    ASSERT_EQ(0, t->Get(id, &r, true, true));
    EXPECT_TRUE(r->IsLockSuccessful());
    delete r;
    close(pipefd[0]);
    close(pipefd[1]);
}

volatile sig_atomic_t alarms = 0;
int tickFd = -1;   // where each counted alarm is also told, one byte each
void CountAlarm(int) {
    int saved = errno;
    alarms = alarms + 1;
    const char tick = 't';
    if (tickFd >= 0 && write(tickFd, &tick, 1) != 1) {
    }
    errno = saved;
}

// A waiting lookup of a busy entry waits in the system's lock call, which
// hands it the entry the moment its holder lets go (not at the next of a
// series of retries).  Meanwhile an interval timer of the process ticks (as
// the message-queue routines' alarms do): it neither ends the wait nor
// loses its handler.
TEST_F(SessionTable, WaitForABusyEntryEndsWhenItIsFree) {
    CZwSessionTable* t = Table(2);
    uint32_t id = NewSession(t);
    Record* held = nullptr;
    ASSERT_EQ(0, t->Get(id, &held, true, false));
    int ticks[2];
    ASSERT_EQ(0, pipe(ticks));
    pid_t waiter = Spawn([&]() -> int {
        tickFd = ticks[1];
        struct sigaction tick = {}, old = {};
        tick.sa_handler = CountAlarm;
        sigaction(SIGALRM, &tick, &old);
        itimerval every = {{0, 100000}, {0, 100000}}, stop = {};
        setitimer(ITIMER_REAL, &every, nullptr);
        t->SetEntryLockWait(60000);
        Record* r = nullptr;
        Result res = t->Get(id, &r, true, false);
        bool got = res == 0 && r && r->IsLockSuccessful();
        delete r;
        setitimer(ITIMER_REAL, &stop, nullptr);
        struct sigaction now = {};
        sigaction(SIGALRM, &old, &now);
        if (!got)
            return 1;
        if (alarms < 5)
            return 2;
        return now.sa_handler == CountAlarm ? 0 : 3;
    });
    int fd = t->GetLockingFileDescriptor();
    ASSERT_TRUE(SeenWaitingForLock(waiter, fd));
    // Five ticks interrupt the wait (those before it are dropped), which goes on.
    char c;
    fcntl(ticks[0], F_SETFL, O_NONBLOCK);
    while (read(ticks[0], &c, 1) == 1) {
    }
    fcntl(ticks[0], F_SETFL, 0);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(ReadByte(ticks[0], &c)) << i;
    ASSERT_TRUE(SeenWaitingForLock(waiter, fd));
    delete held;
    EXPECT_EQ(0, Wait(waiter));
    close(ticks[0]);
    close(ticks[1]);
}

// Two processes each holding the entry the other waits for: the wait that
// would close the circle ends at once with ZatTimeout, not at the bound, and
// the other then has its entry.
TEST_F(SessionTable, WaitThatWouldNeverEndFailsAtOnce) {
    CZwSessionTable* t = Table(2);
    t->SetEntryLockWait(5000);
    uint32_t mine = NewSession(t), theirs = NewSession(t);
    Record* first = nullptr;
    ASSERT_EQ(0, t->Get(mine, &first, true, false));
    int held[2];
    ASSERT_EQ(0, pipe(held));
    pid_t other = Spawn([&]() -> int {
        Record* a = nullptr;
        if (t->Get(theirs, &a, true, false) != 0)
            return 1;
        if (write(held[1], "h", 1) != 1)
            return 2;
        Record* b = nullptr;   // waits for the parent's entry
        Result r = t->Get(mine, &b, true, false);
        bool ok = r == 0 && b && b->IsLockSuccessful();
        delete b;
        delete a;
        return ok ? 0 : 3;
    });
    char c;
    ASSERT_TRUE(ReadByte(held[0], &c));
    ASSERT_TRUE(SeenWaitingForLock(other, t->GetLockingFileDescriptor()));
    Record* second = nullptr;
    LogCapture log;
    EXPECT_EQ(ZatTimeout, t->Get(theirs, &second, true, false));
    EXPECT_EQ(nullptr, second);
    // It saw the circle; the bound did not end it.
    EXPECT_TRUE(log.Has("which waits for this process\n")) << log.Text();
    EXPECT_FALSE(log.Has("not waited for longer than")) << log.Text();
    delete first;
    EXPECT_EQ(0, Wait(other));
    close(held[0]);
    close(held[1]);
}

TEST_F(SessionTable, NestedLockDoesNotReleaseEarly) {
    CZwSessionTable* t = Table(2);
    auto probe = [&]() {
        pid_t child = Spawn([&]() -> int {
            CZwSessionTable::Lock l(t, CZwSessionTable::Lock::LockControlBlock, false);
            return l.IsLockSuccessful() ? 0 : 1;
        });
        return Wait(child);
    };
    {
        CZwSessionTable::Lock outer(t, CZwSessionTable::Lock::LockControlBlock, true);
        ASSERT_TRUE(outer.IsLockSuccessful());
        t->SetLastAccessed(1);   // locks the control block again, then checks the registry
        { CZwSessionTable::Lock inner(t, CZwSessionTable::Lock::LockControlBlock, true); }
        EXPECT_EQ(1, probe()) << "the outer lock was released early";
        // Another process is told who holds a range.
        CZwSessionTable::Lock entry(t, 0, 1, false);
        pid_t asker = Spawn([&]() -> int {
            CZwSessionTable::Lock l(t, 0, 1, false);
            return !l.IsLockSuccessful() && l.GetLockProcessId() == getppid() ? 0 : 1;
        });
        EXPECT_EQ(0, Wait(asker));
    }
    EXPECT_EQ(0, probe());
}

TEST_F(SessionTable, GuidRecheckedAfterWaiting) {
    CZwSessionTable* t = Table(1);
    Record* r = nullptr;
    ASSERT_EQ(0, t->Get(0u, &r, false, false));
    Guid g;
    r->GetSessionGuid(g);
    int pipefd[2];
    ASSERT_EQ(0, pipe(pipefd));
    pid_t child = Spawn([&]() -> int {
        if (write(pipefd[1], "g", 1) != 1)
            return 1;
        Record* mine = nullptr;
        Result res = t->Get(g, &mine, true, false);
        delete mine;
        return res == SessTblInvalidSessGuid && mine == nullptr ? 0 : 2;
    });
    char c;
    ASSERT_TRUE(ReadByte(pipefd[0], &c));
    ASSERT_TRUE(SeenWaitingForLock(child, t->GetLockingFileDescriptor()));
    r->Remove();
    Record* again = nullptr;
    ASSERT_EQ(0, t->Get(0u, &again, false, false));   // same entry, new session
    delete again;
    delete r;
    EXPECT_EQ(0, Wait(child));
    close(pipefd[0]);
    close(pipefd[1]);
}

TEST_F(SessionTable, PoolNumbersUniqueUnderContention) {
    CZwSessionTable* t = Table(64, 1, 500);
    int pipefd[2];
    ASSERT_EQ(0, pipe(pipefd));
    std::vector<pid_t> kids;
    for (int k = 0; k < 4; ++k)
        kids.push_back(Spawn([&]() -> int {
            for (int i = 0; i < 8; ++i) {
                Record* r = nullptr;
                if (t->GetByPidPool(0, &r, false, false) != 0)
                    return 1;
                uint32_t numbers[2] = {r->GetSessionPidPool(), t->GetNextPidPool()};
                delete r;
                if (write(pipefd[1], numbers, sizeof numbers) != sizeof numbers)
                    return 2;
            }
            return 0;
        }));
    for (pid_t k : kids)
        EXPECT_EQ(0, Wait(k));
    close(pipefd[1]);
    std::set<uint32_t> picked, counted;
    uint32_t numbers[2];
    int n = 0;
    while (read(pipefd[0], numbers, sizeof numbers) == sizeof numbers) {
        EXPECT_TRUE(picked.insert(numbers[0]).second) << "pool " << numbers[0] << " twice";
        EXPECT_TRUE(counted.insert(numbers[1]).second) << "pool " << numbers[1] << " twice";
        ++n;
    }
    close(pipefd[0]);
    EXPECT_EQ(32, n);
    EXPECT_EQ(32, t->GetNumberOfNotEmptyEntries());
}

TEST_F(SessionTable, CleanerExpiresAndKillsOnlyRegisteredHolders) {
    CZwSessionTable* t = Table(4);
    Record* r = nullptr;
    uint32_t ids[3];
    for (uint32_t& id : ids) {
        ASSERT_EQ(0, t->Get(0u, &r, false, false));
        id = r->GetLocalSessionId();
        delete r;
    }
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    unsigned char* base = t->GetSessionTableAddress();
    int idx[3];
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 4; ++i)
            if (Word(base + 224 * i) == ids[k])
                idx[k] = i;
    PutWord(base + 224 * idx[0] + 24, now - 60);   // idle exactly the time-out
    PutWord(base + 224 * idx[1] + 24, now - 500);
    PutWord(base + 224 * idx[2] + 24, now + 5);   // stamped after the pass began

    int pipefd[2];
    ASSERT_EQ(0, pipe(pipefd));
    pid_t registered = HoldEntry(t, ids[0], pipefd[1]);
    pid_t stranger = HoldEntry(t, ids[1], pipefd[1]);
    char c;
    ASSERT_TRUE(ReadByte(pipefd[0], &c));
    ASSERT_TRUE(ReadByte(pipefd[0], &c));
    ASSERT_EQ(0, t->RegisterProcessID(registered));

    CZwSessionTable::Cleaner cleaner(t);
    ASSERT_TRUE(cleaner.IsCleaner());
    pid_t asker = Spawn([&]() -> int { return t->CheckCleanerProcessRunning() == 0 ? 0 : 1; });
    EXPECT_EQ(0, Wait(asker)) << "others see the cleaner running";
    cleaner.SetRecordTimeout(60);
    cleaner.SetTableTimeout(240);
    std::list<int> expired;
    EXPECT_EQ(0, cleaner.Run(expired));
    std::set<int> listed(expired.begin(), expired.end());
    EXPECT_EQ((std::set<int>{static_cast<int>(ids[0]), static_cast<int>(ids[1])}), listed);
    EXPECT_EQ(-SIGKILL, Wait(registered));
    EXPECT_EQ(-100, Wait(stranger, std::chrono::seconds(1))) << "an unregistered holder was killed";
    EXPECT_EQ(3, t->GetNumberOfNotEmptyEntries());   // the caller closes them
    close(pipefd[0]);
    close(pipefd[1]);

    // A second cleaner in another process does not get the cleaner byte.
    pid_t other = Spawn([&]() -> int {
        CZwSessionTable::Cleaner second(t);
        std::list<int> none;
        return second.Run(none) == SessTblStopCleanerProcess ? 0 : 1;
    });
    EXPECT_EQ(0, Wait(other));
}

TEST_F(SessionTable, CleanerRemovesIdleEmptyTable) {
    CZwSessionTable* t = Table(2);
    CZwSessionTable* other = Table(2);   // a second attach keeps the table
    unsigned char* cb = t->GetControlBlockAddress();
    PutWord(cb + 8, static_cast<uint32_t>(time(nullptr)) - 300);
    CZwSessionTable::Cleaner cleaner(t);
    cleaner.SetRecordTimeout(60);
    cleaner.SetTableTimeout(240);
    std::list<int> expired;
    EXPECT_EQ(0, cleaner.Run(expired));
    other->Close();
    EXPECT_EQ(SessTblStopCleanerProcess, cleaner.Run(expired));
    EXPECT_EQ(-1, shmget(m_key, 0, 0));
    EXPECT_NE(0, access("../logs/.shmid", F_OK));
    EXPECT_TRUE(expired.empty());
}

// A table removed by hand (zatshm -r, ipcrm) while its cleaner runs, and
// made again by the next worker: the cleaner closes the sessions left in the
// removed table and then lets go of the cleaner byte, so that the new table
// gets a cleaner of its own.
TEST_F(SessionTable, CleanerOfARemovedTableLetsGo) {
    CZwSessionTable* t = Table(2);
    uint32_t id = NewSession(t);
    CZwSessionTable::Cleaner cleaner(t);
    ASSERT_TRUE(cleaner.IsCleaner());
    cleaner.SetRecordTimeout(60);
    cleaner.SetTableTimeout(240);
    int removed = t->GetSharedMemoryId();
    ASSERT_EQ(0, shmctl(removed, IPC_RMID, nullptr));
    int made = -1;
    int ids[2];
    ASSERT_EQ(0, pipe(ids));
    pid_t worker = Spawn([&]() -> int {
        CZwSessionTable w;
        Result r = w.Init(2, 1, 1000);
        int got = r == 0 || r == SessTblNoCleanerProcess ? w.GetSharedMemoryId() : -1;
        return write(ids[1], &got, sizeof got) == sizeof got ? 0 : 1;
    });
    ASSERT_TRUE(ReadInt(ids[0], &made));
    EXPECT_EQ(0, Wait(worker));
    close(ids[0]);
    close(ids[1]);
    ASSERT_NE(-1, made);
    ASSERT_NE(removed, made);

    // The session still open in the removed table is cleaned as ever: kept
    // while in use, listed once idle.
    unsigned char* accessed = nullptr;
    for (int i = 0; i < 2; ++i)
        if (Word(t->GetSessionTableAddress() + 224 * i) == id)
            accessed = t->GetSessionTableAddress() + 224 * i + 24;
    ASSERT_NE(nullptr, accessed);
    PutWord(accessed, static_cast<uint32_t>(time(nullptr)));
    std::list<int> expired;
    EXPECT_EQ(0, cleaner.Run(expired));
    EXPECT_TRUE(expired.empty());
    PutWord(accessed, static_cast<uint32_t>(time(nullptr)) - 500);
    EXPECT_EQ(0, cleaner.Run(expired));
    EXPECT_EQ(std::list<int>{static_cast<int>(id)}, expired);
    Record* r = nullptr;
    ASSERT_EQ(0, t->Get(id, &r, false, false));
    r->Remove();   // closed at its host, as the caller does
    delete r;

    // Then the cleaner lets go, and the new table stays, with its id file.
    expired.clear();
    EXPECT_EQ(SessTblStopCleanerProcess, cleaner.Run(expired));
    EXPECT_TRUE(expired.empty());
    EXPECT_EQ(made, shmget(m_key, 0, 0));
    EXPECT_EQ(std::to_string(made) + "\n", FileText("../logs/.shmid"));
}

TEST_F(SessionTable, AttachWithOtherSizeAndAttachOnly) {
    CZwSessionTable* t = Table(4);
    t->SetLastReconfigured(1234);
    // Workers configured with another MaxSessions use the table as it is.
    pid_t bigger = Spawn([]() -> int {
        CZwSessionTable w;
        Result r = w.Init(8, 1, 100);
        return (r == 0 || r == SessTblNoCleanerProcess) && w.GetNumberOfEntries() == 4 &&
                       w.GetLastReconfigured() == 1234
                   ? 0
                   : 1;
    });
    EXPECT_EQ(0, Wait(bigger));
    CZwSessionTable* smaller = Table(2);
    EXPECT_EQ(4, smaller->GetNumberOfEntries());
    EXPECT_EQ(4u, Word(t->GetControlBlockAddress() + 2036));

    CZwSessionTable editor;
    EXPECT_EQ(0, editor.Init());
    editor.SetLastReconfigured(5678);
    editor.Close();
    EXPECT_EQ(5678u, t->GetLastReconfigured());
}

TEST_F(SessionTable, AttachOnlyWithoutTableFails) {
    CZwSessionTable editor;
    EXPECT_EQ(SessTblIPCError, editor.Init());
    EXPECT_EQ(-1, shmget(m_key, 0, 0));   // nothing created
}

}  // namespace

// Asking whether a cleaner runs never takes the cleaner byte, so a cleaner
// starting while other workers ask always gets it.
TEST_F(SessionTable, CleanerCheckNeverTakesTheCleanerByte) {
    CZwSessionTable* t = Table(4);
    pid_t asker = Spawn([&]() -> int {
        for (int i = 0; i < 20000; ++i) t->CheckCleanerProcessRunning();
        return 0;
    });
    int refused = 0;
    for (int i = 0; i < 2000; ++i) {
        CZwSessionTable::Cleaner cleaner(t);
        if (!cleaner.IsCleaner()) ++refused;
    }
    EXPECT_EQ(0, refused) << "a starting cleaner lost the byte to a mere check";
    EXPECT_EQ(0, Wait(asker));
}
