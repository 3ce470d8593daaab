// Shared-memory units against segments and a mapped file that the tests create.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/numstore.h"
#include "common/shmunit.h"
#include "common/zatrun_env.h"
#include "log_test_util.h"

namespace {

// Sizes and offsets are given in pages of the running system, so the tests do not depend on 4K
// pages.
const uint32_t kPage = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));

// Segments made by a test; removed when the test ends, whatever happened.
struct Segments {
    std::vector<int> ids;
    int make(size_t bytes) {
        int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id >= 0) ids.push_back(id);
        return id;
    }
    ~Segments() {
        // A segment that destroyVmu has already removed makes this call fail, which is ignored.
        for (int id : ids) shmctl(id, IPC_RMID, nullptr);
    }
};

class ShmUnitTest : public LogTest {
protected:
    void SetUp() override {
        // The base class goes first: it resets the log and enters the private directory in which
        // u.log is then opened. The two variables are cleared so that no test inherits a unit
        // setup.
        LogTest::SetUp();
        unsetenv("ZATVMEM");
        unsetenv("ZATMMAPFD");
        ASSERT_NE(logOpen("u.log", 0), nullptr);
    }
    void TearDown() override {
        // The units go while the log is still open, and the base class comes last because it
        // closes the log and deletes the directory. The segments are removed after that, when
        // segs_ is destroyed with the fixture.
        destroyVmu(nullptr);
        unsetenv("ZATVMEM");
        unsetenv("ZATMMAPFD");
        if (fileFd_ >= 0) close(fileFd_);
        LogTest::TearDown();
    }
    // A global area (one page) whose unit table names `units`.
    int makeGlobal(const std::vector<vmu>& units) {
        int id = segs_.make(kPage);
        if (id < 0) return -1;
        void* p = shmat(id, nullptr, 0);
        // shmat reports failure as (void*)-1, not as null.
        if (p == reinterpret_cast<void*>(-1)) return -1;
        for (size_t i = 0; i < units.size(); ++i) {
            // Descriptor i lies at VMU_TABLE_OFFSET + i * VMU_DESC_SIZE. A new segment is filled
            // with zeros, so table entries that are not written stay zero.
            vmuStore(units[i], static_cast<char*>(p) + VMU_TABLE_OFFSET + i * VMU_DESC_SIZE);
        }
        // Detaching leaves the contents in the segment, ready for setupVmu to attach it by the id
        // in ZATVMEM.
        shmdt(p);
        return id;
    }
    // Attaches a global area whose unit 0 is a segment of `pages` pages.
    void attachShmUnit(uint32_t pages) {
        int unit = segs_.make(pages * kPage);
        ASSERT_GE(unit, 0);
        int global = makeGlobal({{VMU_SHM, static_cast<uint32_t>(unit), pages * kPage}});
        ASSERT_GE(global, 0);
        char env[32];
        // ZATVMEM names a segment as S and its id in hex.
        std::snprintf(env, sizeof env, "S%x", static_cast<unsigned>(global));
        setenv("ZATVMEM", env, 1);
        ASSERT_TRUE(setupVmu(true, nullptr));
    }
    std::string logText() {
        // Entries may still be buffered, so they are written out before the file is read.
        logForceFlush();
        return FileText("u.log");
    }
    Segments segs_;
    int fileFd_ = -1;
};

TEST_F(ShmUnitTest, AllocatesFirstFitAndCoalescesOnFree) {
    attachShmUnit(16);
    ASSERT_TRUE(pmInit(0, 16 * kPage));
    uint32_t largest = 0;
    EXPECT_EQ(pmAvail(0, &largest), 15 * kPage);  // page 0 holds the map
    EXPECT_EQ(largest, 15 * kPage);

    const uint32_t a = pmAlloc(0, 1, 7);               // one page
    const uint32_t b = pmAlloc(0, 2 * kPage, 8);       // two pages
    const uint32_t c = pmAlloc(0, 2 * kPage + 1, 9);   // rounded up to three
    EXPECT_EQ(a, 1 * kPage);
    EXPECT_EQ(b, 2 * kPage);
    EXPECT_EQ(c, 4 * kPage);
    // Page 0 is the map and pages 1 to 6 are taken, which leaves pages 7 to 15.
    EXPECT_EQ(pmAvail(0, &largest), 9 * kPage);

    pmFree(0, a, nullptr);   // a single free page heads the list
    EXPECT_TRUE(pmCheck(0));
    // The free list now starts with page 1 alone, too small for two pages, so the request is met
    // from page 7.
    EXPECT_EQ(pmAlloc(0, 2 * kPage, 10), 7 * kPage);  // skips the singleton
    EXPECT_EQ(pmAlloc(0, kPage, 11), 1 * kPage);      // a one-page request takes it

    pmFree(0, b, nullptr);
    pmFree(0, 1 * kPage, nullptr);  // joins b after it
    pmFree(0, c, nullptr);          // joins the run before it
    EXPECT_TRUE(pmCheck(0));
    // Pages 1 to 6 and 9 to 15 are free: 6 + 7 = 13 pages, the longest run being 7. Pages 7 and 8
    // between them are still used.
    EXPECT_EQ(pmAvail(0, &largest), 13 * kPage);
    EXPECT_EQ(largest, 7 * kPage);
    pmFree(0, 7 * kPage, nullptr);  // bridges the two free runs
    EXPECT_EQ(pmAvail(0, &largest), 15 * kPage);
    EXPECT_EQ(largest, 15 * kPage);
    EXPECT_TRUE(pmCheck(0));
    // One page more than is free. 0 can stand for failure because offset 0 is the map and is not
    // handed out.
    EXPECT_EQ(pmAlloc(0, 16 * kPage, 1), 0u);  // nothing that large
}

TEST_F(ShmUnitTest, SnapListsRunsAndFreeChecksItsRun) {
    attachShmUnit(8);
    ASSERT_TRUE(pmInit(0, 8 * kPage));
    const uint32_t a = pmAlloc(0, kPage, 3);
    pmAlloc(0, 2 * kPage, 4);
    pmFree(0, a, nullptr);
    // The second free of the same page must only log "Already free" and leave the map alone, as
    // the page map below confirms.
    pmFree(0, a, nullptr);
    pmFree(0, 3 * kPage, nullptr);  // inside a used run
    pmSnap(0);
    const int k = static_cast<int>(kPage / 1024);
    // Each run is a continuation line of the heading entry.
    char expect[512];
    // "%13s" with an empty string gives the 13 blanks that indent a continuation line. "used by"
    // shows the number passed as the last argument of pmAlloc, here 4; page 0, the map itself,
    // shows 0.
    std::snprintf(expect, sizeof expect,
                  "Shared memory Page map for 8 pages %dK\n"
                  "%13s    0 thru     0: %4dK used by 0\n"
                  "%13s    1 thru     1: %4dK free singleton\n"
                  "%13s    2 thru     3: %4dK used by 4\n"
                  "%13s    4 thru     7: %4dK free\n",
                  8 * k, "", k, "", k, "", 2 * k, "", 4 * k);
    const std::string log = logText();
    EXPECT_NE(log.find("Already free\n"), std::string::npos) << log;
    EXPECT_NE(log.find("pmFree: no used run at page 3\n"), std::string::npos) << log;
    EXPECT_NE(log.find(expect), std::string::npos) << log;
}

TEST_F(ShmUnitTest, ClearsFreedPagesUpToTheLimit) {
    attachShmUnit(4);
    ASSERT_TRUE(pmInit(0, 4 * kPage));
    const uint32_t off = pmAlloc(0, 2 * kPage, 1);
    char* at = static_cast<char*>(pmMap(true, 0, off, 2 * kPage, nullptr));
    ASSERT_NE(at, nullptr);
    std::memset(at, 'x', 2 * kPage);
    // Only the first 100 bytes of a freed run are cleared, so byte 99 becomes 0 and byte 100 keeps
    // its 'x'. The limit outlasts the call, so it is set back to 0 before the checks.
    pmMaxClear(100);
    pmFree(0, off, at);
    pmMaxClear(0);
    EXPECT_EQ(at[99], 0);
    EXPECT_EQ(at[100], 'x');
}

TEST_F(ShmUnitTest, CheckFindsDamagedMapsAndAllocRefusesThem) {
    attachShmUnit(8);
    ASSERT_TRUE(pmInit(0, 8 * kPage));
    unsigned char* map = static_cast<unsigned char*>(pmGetMap(0));
    ASSERT_NE(map, nullptr);
    // A map entry is two 16-bit words, high byte first. In the first word of a free run 0x8000 is
    // the free mark and the rest the link to the next run; the second word links back. The last
    // entry of the run repeats its length: after pmInit with 8 pages the run is 1 to 7, so entry 7
    // should say 7.
    struct Case {
        const char* what;
        int entry, word;
        uint16_t value;
        const char* line;
    } cases[] = {
        {"head marked free", 0, 0, 0x8001, "Free bit set for first page of map!\n"},
        {"run not marked free", 1, 0, 0x0000, "1 in free list but not marked free!\n"},
        {"bad backlink", 1, 1, 0x0005, "1 has bad backlink! 5, should be 0.\n"},
        {"bad trailer", 7, 0, 0x8003, "1 has bad size trailer! 3, should be 7.\n"},
        {"loop", 1, 0, 0x8001, "1 has forward link to itself!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rebuilds a sound map for every case, since the damage of the last one would otherwise be
        // found first.
        ASSERT_TRUE(pmInit(0, 8 * kPage));
        mstushort(c.value, map + 4 * c.entry + 2 * c.word);
        EXPECT_FALSE(pmCheck(0));
        EXPECT_EQ(pmAlloc(0, kPage, 1), 0u);
        const std::string log = logText();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_NE(log.find("pmCheck fails in pmAlloc (before)\n"), std::string::npos);
    }
}

TEST_F(ShmUnitTest, InitRefusesSizesOutsideTheRange) {
    attachShmUnit(4);
    EXPECT_FALSE(pmInit(0, kPage));          // a single page
    EXPECT_FALSE(pmInit(0, 8 * kPage));      // more than the unit
    EXPECT_FALSE(pmInit(0, 40000 * kPage));  // more than the map can count
    EXPECT_TRUE(pmInit(0, 4 * kPage));
    // The unit has pages 0 to 3, and two pages from page 3 would reach page 4.
    EXPECT_EQ(pmMap(true, 0, 3 * kPage, 2 * kPage, nullptr), nullptr);  // beyond the unit
    EXPECT_EQ(pmMap(true, 2, 0, 0, nullptr), nullptr);                  // no such unit
}

TEST_F(ShmUnitTest, MappedFileUnitThroughZatvmemAndDescriptor) {
    // File: the global area in page 0, the unit at pages 1 to 4.
    char path[] = "/tmp/zshmfileXXXXXX";
    fileFd_ = mkstemp(path);
    ASSERT_GE(fileFd_, 0);
    // The open descriptor keeps the file alive without a name, so nothing is left in /tmp even if
    // the test fails.
    unlink(path);
    ASSERT_EQ(ftruncate(fileFd_, 5 * kPage), 0);
    unsigned char table[VMU_TABLE_OFFSET + VMU_DESC_SIZE] = {};
    // For a mapped unit the second value is its offset in the file, where a segment unit has its
    // id.
    vmuStore({VMU_MMAP, kPage, 4 * kPage}, table + VMU_TABLE_OFFSET);
    ASSERT_EQ(pwrite(fileFd_, table, sizeof table, 0), static_cast<ssize_t>(sizeof table));
    char env[32];
    std::snprintf(env, sizeof env, "%x", static_cast<unsigned>(fileFd_));
    setenv("ZATMMAPFD", env, 1);
    // M is followed by the size of the global area and its offset in the file, both in hex; the
    // descriptor comes separately in ZATMMAPFD.
    std::snprintf(env, sizeof env, "M%x/0", static_cast<unsigned>(kPage));
    setenv("ZATVMEM", env, 1);
    ASSERT_TRUE(setupVmu(true, nullptr));
    // A repeated call still succeeds and only leaves a line in the log.
    EXPECT_TRUE(setupVmu(true, nullptr));
    EXPECT_NE(logText().find("setupVmu() called more than once\n"), std::string::npos);

    ASSERT_TRUE(pmInit(0, 4 * kPage));
    const uint32_t off = pmAlloc(0, kPage, 2);
    EXPECT_EQ(off, kPage);
    // The map went to the file at the unit's offset: page count in entry 0.
    unsigned char entry0[4];
    ASSERT_EQ(pread(fileFd_, entry0, 4, kPage), 4);
    // The second word of entry 0 holds the number of pages.
    EXPECT_EQ(mldushort(entry0 + 2), 4);
    char* data = static_cast<char*>(pmMap(true, 0, off, kPage, nullptr));
    ASSERT_NE(data, nullptr);
    std::strcpy(data, "unit data");
    char back[10] = {};
    // The unit starts at page 1 of the file and the run at page 1 of the unit, so the text is at
    // page 2. back has a tenth, zero byte that ends the string.
    ASSERT_EQ(pread(fileFd_, back, 9, 2 * kPage), 9);
    EXPECT_STREQ(back, "unit data");
    pmUnmap(0, data, kPage);
    EXPECT_TRUE(destroyVmu(nullptr));
    // Keeps TearDown from closing the same descriptor number again.
    fileFd_ = -1;  // closed by destroyVmu
}

TEST_F(ShmUnitTest, BadZatvmemValuesAreRefused) {
    struct Case {
        const char* value;
        const char* line;
    } cases[] = {
        {"Q12", "ZATVMEM has unknown type Q\n"},
        {"Sxyz", "error: ZATVMEM unparseable\n"},
        {"M1000", "error: ZATVMEM unparseable\n"},
        {"M1000/zz", "error: ZATVMEM unparseable\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        setenv("ZATVMEM", c.value, 1);
        EXPECT_FALSE(setupVmu(false, nullptr));
        // Clears what the refused setup may have left, so the next value starts afresh.
        destroyVmu(nullptr);
        EXPECT_NE(logText().find(c.line), std::string::npos);
    }
    setenv("ZATVMEM", "M1000/0", 1);
    setenv("ZATMMAPFD", "7fff", 1);  // not an open descriptor
    EXPECT_FALSE(setupVmu(false, nullptr));
    EXPECT_NE(logText().find("error: bad ZATMMAPFD\n"), std::string::npos);
}

TEST_F(ShmUnitTest, BootDescriptionExportsZatvmemAndDestroyRemovesUnits) {
    int unit = segs_.make(4 * kPage);
    int global = makeGlobal({{VMU_SHM, static_cast<uint32_t>(unit), 4 * kPage}});
    ASSERT_GE(global, 0);
    VmuBoot boot = {};
    // Entry 0 of the boot description is the global area and the units follow from entry 1,
    // whereas the table inside the global area starts with the first unit.
    boot.unit[0] = {VMU_SHM, static_cast<uint32_t>(global), kPage};
    boot.unit[1] = {VMU_SHM, static_cast<uint32_t>(unit), 4 * kPage};
    ASSERT_TRUE(setupVmu(false, &boot));
    char want[32];
    std::snprintf(want, sizeof want, "S%x", static_cast<unsigned>(global));
    ASSERT_NE(getenv("ZATVMEM"), nullptr);
    EXPECT_STREQ(getenv("ZATVMEM"), want);
    EXPECT_TRUE(destroyVmu(&boot));
    shmid_ds ds;
    // On Linux an attached segment can still be queried after its removal, so a failing IPC_STAT
    // shows that it is detached as well.
    EXPECT_NE(shmctl(unit, IPC_STAT, &ds), 0);
    EXPECT_NE(shmctl(global, IPC_STAT, &ds), 0);
}

TEST_F(ShmUnitTest, BadAddressNearTheGlobalBaseGoesToHistory) {
    ASSERT_EQ(mkdir("log", 0700), 0);
    setenv("ZATROOT", dir_.c_str(), 1);
    // Makes the file names follow the new ZATROOT, so HISTORY is written to the log directory just
    // created.
    zatfiles(ZATFILES_RESET);
    attachShmUnit(2);
    char* base = static_cast<char*>(vmuGlobal());
    // Offset 39 is reported and answered with the base itself, while 40 is accepted and added to
    // it, so 40 is the lowest good offset.
    EXPECT_EQ(badAddrOf("f.c", 12, base, 39), base);
    EXPECT_EQ(badAddrOf("f.c", 13, base, 40), base + 40);
    EXPECT_NE(logText().find(" PROBLEM at f.c:12 bad offset\n"), std::string::npos);
    const std::string hist = FileText("log/HISTORY");
    // The length of exactly one line shows that the call with offset 40 added nothing.
    EXPECT_EQ(hist.size(), std::strlen("2026/05/14 09:05:07  PROBLEM at f.c:12 bad offset\n"));
    // Skips the 19 characters of date and time.
    EXPECT_EQ(hist.substr(19), "  PROBLEM at f.c:12 bad offset\n");
    unsetenv("ZATROOT");
    // Done after ZATROOT is unset, so later tests do not get names inside the deleted directory.
    zatfiles(ZATFILES_RESET);
}

}  // namespace
