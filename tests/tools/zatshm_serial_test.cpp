// zatshm against real shared-memory segments: the decoded session table,
// hex dumps, removal, the listing, and images it must not read beyond.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "ZwSessionTable.h"
#include "tests/support/wait.h"
#include "zatshm_run.h"

using zatshmtest::kUsage;
using zatshmtest::RunZatshm;

namespace {

// The tests build real System V segments, run zatshm on them and compare its output. Segment
// creates and fills one, WriteRootFile stores its id in logs/.shmid below a temporary root, and
// RunZatshm with -d and -t makes the tool find it there; -m and -r take the id directly. Segments
// outlive the process that made them, so each id is kept in m_ids for TearDown to remove. The
// clock runs on between filling a table and printing it, so expected elapsed times are computed
// from the time the tool itself printed.
typedef CZwSessionTable T;

void PutWord(unsigned char* p, uint32_t v) {   // little-endian, as the table stores it
    // The lowest byte goes first: the marker 0x00FADE07 is stored as 07 DE FA 00, which is how the
    // hex dump of the short segment shows it.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// A process id that no longer exists.
int DeadPid() {
    pid_t pid = fork();
    // _exit leaves without running the exit handlers or flushing the buffers copied from the test
    // process.
    if (pid == 0) _exit(0);
    // Until it is waited for, an ended child remains as a zombie and its id still exists, so the
    // tool would not find it missing.
    waitpid(pid, nullptr, 0);
    return pid;
}

// The attribute lets the compiler check the arguments against the format. It stands on a
// declaration of its own because GCC does not accept it there on a definition.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 511 characters is cut, so longer expectations are joined from several calls.
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

std::string Hms(uint32_t t) {
    time_t tt = t;
    struct tm tm;
    // UTC, because RunZatshm starts the tool with TZ=UTC.
    gmtime_r(&tt, &tm);
    return Format("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

class ZatshmSegments : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zat_zatshm_XXXXXX";
        // mkdtemp replaces the X characters in place, so tmpl holds the real name afterwards. A
        // failed assertion here keeps the test body from running.
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        m_root = tmpl;
        ASSERT_EQ(0, mkdir((m_root + "/logs").c_str(), 0700));
    }
    void TearDown() override {
        // A segment that a test has already had removed makes this call fail, which is ignored.
        for (int id : m_ids) shmctl(id, IPC_RMID, nullptr);
        // rmdir takes only empty directories, so the files go first, then logs, then the root. Not
        // every test makes each file, so failures of unlink do not matter.
        for (const char* f : {"/logs/.shmid", "/logs/.pid.zatweb.log", "/dump.txt"}) unlink((m_root + f).c_str());
        rmdir((m_root + "/logs").c_str());
        rmdir(m_root.c_str());
    }

    // A new private segment of size bytes filled by fill; its id.
    int Segment(size_t size, void (*fill)(unsigned char*, size_t, void*) = nullptr, void* arg = nullptr) {
        // IPC_PRIVATE makes a new segment on each call and leaves its key 0, which is why the
        // listing shows 0x00000000 for it.
        int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        EXPECT_NE(-1, id);
        if (id == -1) return -1;
        // Recorded before anything else can fail, so that TearDown removes the segment in any
        // case.
        m_ids.push_back(id);
        auto* p = static_cast<unsigned char*>(shmat(id, nullptr, 0));
        EXPECT_NE(reinterpret_cast<void*>(-1), p);
        memset(p, 0, size);
        if (fill) fill(p, size, arg);
        // Detached again, so the tool finds no users: the listing expects a count of 0, and a
        // removal takes effect at once.
        shmdt(p);
        return id;
    }

    void WriteRootFile(const char* name, const std::string& text) {
        // The name begins with its slash. The stream closes at the end of the statement, so the
        // text is on file before the tool starts.
        std::ofstream(m_root + name) << text;
    }

    std::string m_root;
    std::vector<int> m_ids;
};

// Input for FillTable: self is a process that runs and dead one that has ended, while now is the
// time from which idle times are counted back. entries is only the number the table claims, which
// may exceed what the segment holds.
struct TableSpec {
    uint32_t entries;
    uint32_t now;
    int self, dead;
};

// Entries of a fixed size follow directly after the control block.
unsigned char* Entry(unsigned char* p, int i) { return p + T::cm_nControlBlockSize + i * T::cm_nEntrySize; }

void FillTable(unsigned char* p, size_t, void* arg) {
    const TableSpec& s = *static_cast<TableSpec*>(arg);
    PutWord(p + T::CB_MARKER, T::cm_nMarker);
    PutWord(p + T::CB_LAST_ACCESSED, 1700000000);   // 22:13:20
    PutWord(p + T::CB_CLEANER_PID, static_cast<uint32_t>(s.self));
    PutWord(p + T::CB_ENTRIES, s.entries);
    int pids[] = {s.self, s.dead, 0, s.self, s.self, s.self, s.self};
    // The list has gaps: slot 2 is 0 and the seventh id goes to slot 499. Six servers must still
    // be shown, so the tool may not stop at the first empty slot.
    for (int i = 0; i < 7; ++i) PutWord(p + T::CB_PIDS + 4 * (i == 6 ? 499 : i), static_cast<uint32_t>(pids[i]));

    // The rows differ where the display does. HOSTA has been idle for under an hour and its server
    // is gone. HOSTB has local id 0, which makes it expired. HOSTC has been idle just as long as
    // HOSTB but counts as active, and its address of zero is shown as blanks.
    struct Row {
        uint32_t local, dtp, idle;
        const char* locap;
        const char* trid;
        unsigned char addr[4];
        int pid;
    } rows[] = {
        {5, 0x1A, 59, "HOSTA   ", "MENU    ", {10, 1, 2, 3}, s.dead},
        {0, 0x2B, 3661, "HOSTB   ", "ORD     ", {10, 0, 0, 9}, 0},
        {7, 0x3C, 3661, "HOSTC   ", "TX1     ", {0, 0, 0, 0}, s.self},
    };
    for (int i = 0; i < 3; ++i) {
        unsigned char* e = Entry(p, i);
        PutWord(e + T::E_LOCAL_ID, rows[i].local);
        PutWord(e + T::E_DTP_ID, rows[i].dtp);
        // The table holds the time of the last access, not the idle time, so the tool has to work
        // out the difference itself.
        PutWord(e + T::E_LAST_ACCESSED, s.now - rows[i].idle);
        // The names are exactly 8 characters, padded with blanks, so the closing null is not
        // copied.
        memcpy(e + T::E_LOCAP, rows[i].locap, 8);
        // The transaction id that is printed under Trid lies 8 bytes into E_PIB.
        memcpy(e + T::E_PIB + 8, rows[i].trid, 8);
        memcpy(e + T::E_ADDRESS, rows[i].addr, 4);
        PutWord(e + T::E_LAST_PID, static_cast<uint32_t>(rows[i].pid));
    }
}

// The current time as zatshm printed it in its first line (UTC).
uint32_t PrintedNow(const std::string& out) {
    struct tm tm = {};
    // 0 stands for a heading that is missing or lacks one of its six numbers, and the caller
    // asserts against it.
    const char* at = strstr(out.c_str(), " sessions at ");
    if (!at || sscanf(at, " sessions at %d/%d/%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                      &tm.tm_min, &tm.tm_sec) != 6)
        return 0;
    // struct tm counts years from 1900 and months from 0. timegm reads the fields as UTC, where
    // mktime would apply the local time zone of the test.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<uint32_t>(timegm(&tm));
}

}  // namespace

TEST_F(ZatshmSegments, DecodesTheSessionTable) {
    // Four entries are claimed and three are filled. The fourth stays all zero and must be counted
    // neither as active nor as expired.
    TableSpec spec{4, static_cast<uint32_t>(time(nullptr)), getpid(), DeadPid()};
    int id = Segment(T::cm_nControlBlockSize + 4 * T::cm_nEntrySize, FillTable, &spec);
    WriteRootFile("/logs/.shmid", std::to_string(id) + "\n");
    // This file names the logger process. With the ended id in it, the display must call the
    // logger missing.
    WriteRootFile("/logs/.pid.zatweb.log", std::to_string(spec.dead) + "\n");

    auto r = RunZatshm({"-d", m_root, "-t"});
    EXPECT_EQ(0, r.status);
    uint32_t now = PrintedNow(r.out);
    ASSERT_NE(0u, now) << r.out;
    // The subtraction is unsigned, so a printed time before spec.now wraps to a huge value and
    // fails here too.
    ASSERT_LE(now - spec.now, 60u);   // the run may take a while on a busy machine
    time_t tt = now;
    struct tm t;
    gmtime_r(&tt, &t);
    std::string self = std::to_string(spec.self), dead = std::to_string(spec.dead);
    // The elapsed time as the tool must print it. If it ran one second after the table was filled,
    // idle 59 gives 60 and "01:00". From 3600 seconds on hours are shown: 3661 gives 1:01:01.
    auto elapsed = [&](uint32_t idle) {
        uint32_t s = now - (spec.now - idle);
        return s < 3600 ? Format("     %02u:%02u", s / 60, s % 60) : Format("%4u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
    };
    // Servers are listed five to a line, so the sixth moves to a second line. An ended process is
    // "missing" in the process list but "!!" in a session row, and expired sessions have no server
    // column.
    std::string expected =
        Format("Shared memory id %d is %d bytes long\n\n", id, T::cm_nControlBlockSize + 4 * T::cm_nEntrySize) +
        Format("    4 possible Zatweb sessions at %04d/%02d/%02d %02d:%02d:%02d\n\n", t.tm_year + 1900, t.tm_mon + 1,
               t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec) +
        " Zatweb Processes     Last access 22:13:20\n"
        "  Logger: P" + dead + " missing;  Cleaner: P" + self + " \n"
        " Servers: P" + self + "  P" + dead + " missing;  P" + self + "  P" + self + "  P" + self + " \n"
        "        :  P" + self + " \n"
        "\nLocap    Client Adrs      Session          Trid      Accessed     Elapsed Server\n"
        "HOSTA    10.1.2.3         L1A:R5           MENU      " + Hms(spec.now - 59) + ", " + elapsed(59) + " P" + dead + " !!\n"
        "HOSTC                     L3C:R7           TX1       " + Hms(spec.now - 3661) + ", " + elapsed(3661) + " P" + self + " \n"
        "***   2 active of possible 4 sessions   ***\n"
        "\nLocap    Client Adrs      Session          Trid      Expired      Elapsed\n"
        "HOSTB    10.0.0.9         L2B              ORD       " + Hms(spec.now - 3661) + ", " + elapsed(3661) + "\n"
        "***   1 expired of possible 4 sessions   ***\n";
    EXPECT_EQ(expected, r.out);
    // The two forms of the elapsed time, whatever second the tool started in.
    auto anyOf = [&](std::initializer_list<const char*> texts) {
        for (const char* t : texts)
            if (r.out.find(t) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(anyOf({",      00:59 P", ",      01:00 P", ",      01:01 P", ",      01:02 P"})) << r.out;
    EXPECT_TRUE(anyOf({",    1:01:01 P", ",    1:01:02 P", ",    1:01:03 P", ",    1:01:04 P"})) << r.out;
}

// Every client address but 0.0.0.0 is shown, whichever of its bytes are 0
// (10.0.x.x and 127.0.x.x are common clients).
TEST_F(ZatshmSegments, ShowsEveryClientAddressButZero) {
    // Static, so that the lambda below can use the table without capturing it. Only a lambda
    // without captures converts to the plain function pointer that Segment takes.
    static const struct Case {
        unsigned char addr[4];
        const char* shown;
    } cases[] = {
        {{10, 1, 2, 3}, "10.1.2.3"},   {{10, 0, 0, 9}, "10.0.0.9"}, {{192, 0, 2, 7}, "192.0.2.7"},
        {{0, 0, 0, 1}, "0.0.0.1"},     {{0, 0, 0, 0}, ""},
    };
    const int n = sizeof cases / sizeof cases[0];
    int id = Segment(T::cm_nControlBlockSize + n * T::cm_nEntrySize, [](unsigned char* p, size_t, void*) {
        PutWord(p + T::CB_MARKER, T::cm_nMarker);
        PutWord(p + T::CB_ENTRIES, n);
        for (int i = 0; i < n; ++i) {
            unsigned char* e = Entry(p, i);
            // Counted from 1, because a local id of 0 would move the row to the expired sessions.
            PutWord(e + T::E_LOCAL_ID, static_cast<uint32_t>(i + 1));
            PutWord(e + T::E_DTP_ID, 0x10);
            // "HOST", one digit and three blanks make the 8 bytes of the field.
            memcpy(e + T::E_LOCAP, ("HOST" + std::to_string(i) + "   ").c_str(), 8);
            memcpy(e + T::E_ADDRESS, cases[i].addr, 4);
        }
    });
    WriteRootFile("/logs/.shmid", std::to_string(id));
    auto r = RunZatshm({"-d", m_root, "-t"});
    EXPECT_EQ(0, r.status);
    for (int i = 0; i < n; ++i) {
        // The leading line end ties the match to the start of a row. The address is padded to 16
        // characters, so the zero address must show as 16 blanks.
        std::string row = Format("\nHOST%d    %-16s L10:R%d ", i, cases[i].shown, i + 1);
        EXPECT_NE(std::string::npos, r.out.find(row)) << cases[i].shown << "\n" << r.out;
    }
}

// The reconfiguration stamp is shown to the nanosecond, when there is one.
TEST_F(ZatshmSegments, ShowsTheReconfigurationStamp) {
    TableSpec spec{1, static_cast<uint32_t>(time(nullptr)), getpid(), DeadPid()};
    int id = Segment(T::cm_nControlBlockSize + T::cm_nEntrySize, [](unsigned char* p, size_t n, void* arg) {
        // The specification arrives through arg, as this lambda cannot capture it. The stamp is
        // added to an otherwise normal table.
        FillTable(p, n, arg);
        PutWord(p + T::CB_LAST_RECONFIGURED, 1778749507);   // 2026/05/14 09:05:07 UTC
        // Nine digits are printed, so 4200 must appear as 000004200, with its leading zeros.
        PutWord(p + T::CB_LAST_RECONFIGURED_NS, 4200);
    }, &spec);
    WriteRootFile("/logs/.shmid", std::to_string(id));
    auto r = RunZatshm({"-d", m_root, "-t"});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos,
              r.out.find(" Zatweb Processes     Last access 22:13:20\n"
                         " Last reconfigured    2026/05/14 09:05:07.000004200\n"))
        << r.out;
}

TEST_F(ZatshmSegments, NeverReadsBeyondTheSegment) {
    // The table claims a million entries but the segment holds one.
    TableSpec spec{1000000, static_cast<uint32_t>(time(nullptr)), getpid(), DeadPid()};
    int id = Segment(T::cm_nControlBlockSize + T::cm_nEntrySize, FillTable, &spec);
    WriteRootFile("/logs/.shmid", std::to_string(id));
    auto r = RunZatshm({"-d", m_root, "-t"});
    EXPECT_EQ(0, r.status);
    // The claimed number is printed as it stands, but only the one entry that fits is decoded and
    // counted.
    EXPECT_NE(std::string::npos, r.out.find(" 1000000 possible Zatweb sessions at "));
    EXPECT_NE(std::string::npos, r.out.find("***   1 active of possible 1000000 sessions   ***\n"));
    // HOSTB is the second row, which lies past the end of the segment as it was requested.
    EXPECT_EQ(std::string::npos, r.out.find("HOSTB"));

    // A marker in a segment too short for a control block: dumped, not decoded.
    int shortId = Segment(64, [](unsigned char* p, size_t, void*) { PutWord(p, T::cm_nMarker); });
    WriteRootFile("/logs/.shmid", std::to_string(shortId));
    r = RunZatshm({"-d", m_root, "-t"});
    // A dump line covers 24 bytes. The 32 zero bytes from 000018 to 000037 are folded into one
    // line and the last 8 are printed: 24 + 32 + 8 = 64.
    EXPECT_EQ(Format("Shared memory id %d is 64 bytes long\n\n", shortId) +
                  " 000000 : 07DEFA00 00000000 00000000 00000000 00000000 00000000 '........................'\n"
                  " 000018 :  thru 000037 same as last word\n"
                  " 000038 : 00000000 00000000                                     '........'\n",
              r.out);
}

TEST_F(ZatshmSegments, DumpsOtherSegmentsInHex) {
    int id = Segment(40, [](unsigned char* p, size_t n, void*) {
        // The bytes run from 'A' (0x41) to 'h' (0x68), all printable, so the text column shows
        // each one as itself.
        for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>('A' + i);
    });
    const std::string dump = Format("Shared memory id %d is 40 bytes long\n\n", id) +
                             " 000000 : 41424344 45464748 494A4B4C 4D4E4F50 51525354 55565758 'ABCDEFGHIJKLMNOPQRSTUVWX'\n"
                             " 000018 : 595A5B5C 5D5E5F60 61626364 65666768                   'YZ[\\]^_`abcdefgh'\n";
    // -m shows the segment as it is, also with a marker; -t on a segment without one dumps too.
    auto r = RunZatshm({"-m", std::to_string(id)});
    EXPECT_EQ(dump, r.out);
    EXPECT_EQ(0, r.status);
    WriteRootFile("/logs/.shmid", std::to_string(id));
    EXPECT_EQ(dump, RunZatshm({"-d", m_root, "-t"}).out);

    // Into a file.
    r = RunZatshm({"-o", m_root + "/dump.txt", "-m", std::to_string(id)});
    EXPECT_EQ(Format("Shared memory id %d dumped to %s/dump.txt\n\n", id, m_root.c_str()), r.out);
    // The heading with the size goes into the file with the dump, while standard output gets only
    // the notice.
    EXPECT_EQ(dump, FileText(m_root + "/dump.txt"));
}

TEST_F(ZatshmSegments, MissingSegmentAndRemoval) {
    int id = Segment(100);
    auto r = RunZatshm({"-r", std::to_string(id)});
    EXPECT_EQ("Shared memory '" + std::to_string(id) + "' has been removed\n", r.out);
    EXPECT_EQ(0, r.status);
    struct shmid_ds ds;
    // The tool's message is not enough: the kernel itself must no longer know the id.
    EXPECT_EQ(-1, shmctl(id, IPC_STAT, &ds));

    r = RunZatshm({"-m", std::to_string(id)});
    EXPECT_EQ(Format("Unable to attach %d; '%s'\n", id, strerror(EINVAL)), r.out);
    EXPECT_EQ(255, r.status);
    r = RunZatshm({"-r", std::to_string(id)});
    EXPECT_EQ(Format("Error '%s' removing '%d'\n", strerror(EINVAL), id), r.out);
    EXPECT_EQ(255, r.status);
    // Whatever follows it, a failed removal fails the command.
    int other = Segment(100);
    // The first id is already gone, the second exists. The second is still removed, but its
    // success does not clear the failure.
    r = RunZatshm({"-r", std::to_string(id), "-r", std::to_string(other)});
    EXPECT_EQ(Format("Error '%s' removing '%d'\nShared memory '%d' has been removed\n", strerror(EINVAL), id, other),
              r.out);
    EXPECT_EQ(255, r.status);
}

TEST_F(ZatshmSegments, ListsSegments) {
    // Sizes are cut down to whole units: 20000 / 1024 is 19.5 and shows as 19K. Below one K a
    // blank stands in place of the unit, as in "100 ".
    int small = Segment(100), mid = Segment(20000), big = Segment(3 * 1048576);
    auto row = [](int id, const char* size) {
        return Format("%9d 0x00000000 %9s %4d  root(0) / root(0)\n", id, size, 0);
    };
    // No options: the usage, then the listing; a listing that works ends
    // with 0. A segment of another program that goes away while it is
    // listed stops the listing with -1: then it is tried again.
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"-l"},
                      std::vector<std::string>{"-d", m_root, "-t"}}) {
        // Other programs on the machine may make and remove segments all the
        // time: tried again for as long as an event may take.
        zatshmtest::Run r;
        testwait::Until([&] {
            r = RunZatshm(args);
            return r.out.find("Problem Stat ") == std::string::npos;
        });
        // If other programs never leave a quiet moment, the last run may still have been stopped,
        // and then 255 is the right status.
        EXPECT_EQ(r.out.find("Problem Stat ") == std::string::npos ? 0 : 255, r.status) << r.out;
        size_t header = r.out.find("    Shmid     ShmKey     Size  #use  Owner / Group\n");
        ASSERT_NE(std::string::npos, header) << r.out;
        // Only -l, the single argument, starts with the listing. No options, or -t under a root
        // without an id file, print the usage first.
        EXPECT_EQ(args.size() == 1 ? 0u : strlen(kUsage), header);
        // The expected rows name root as owner, which holds only when the tests run as root.
        if (getuid() == 0) {
            EXPECT_NE(std::string::npos, r.out.find(row(small, "100 "))) << r.out;
            EXPECT_NE(std::string::npos, r.out.find(row(mid, "19K"))) << r.out;
            EXPECT_NE(std::string::npos, r.out.find(row(big, "3M"))) << r.out;
        }
    }
}

TEST_F(ZatshmSegments, RootFromTheConfigurationPathOrZatwebRoot) {
    // There is no marker, so -t dumps the bytes. The dump names the segment's id and so proves
    // which root the id file was read from.
    int id = Segment(8, [](unsigned char* p, size_t, void*) { p[0] = 0xAB; });
    WriteRootFile("/logs/.shmid", std::to_string(id) + "\n");
    const std::string dump = Format("Shared memory id %d is 8 bytes long\n\n", id) +
                             " 000000 : AB000000 00000000                                     '........'\n";
    // The configuration file and its directory are taken off; -d wins
    // wherever it stands.
    EXPECT_EQ(dump, RunZatshm({"-t"}, {"ZATWEBCONFPATH=" + m_root + "/conf/zatweb.conf"}).out);
    EXPECT_EQ(dump, RunZatshm({"-t"}, {"ZATWEBROOT=" + m_root}).out);
    EXPECT_EQ(dump, RunZatshm({"-d", m_root, "-t"}, {"ZATWEBROOT=/nonexistent"}).out);
    EXPECT_EQ(dump, RunZatshm({"-t", "-d", m_root}, {"ZATWEBROOT=/nonexistent"}).out);
    // A root without the id file: the usage and the listing, not the table.
    EXPECT_EQ(0u, RunZatshm({"-t", "-d", m_root + "/logs"}, {"ZATWEBROOT=" + m_root}).out.find(kUsage));
}
