// A save stamps the session table of the editor's working directory with the
// new file's modification time, changes nothing else in it, and creates no
// table where none exists.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/wait.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "ZwSessionTable.h"
#include "editor_fixture.h"
#include "tests/support/wait.h"

using edtest::EditorTest;
using edtest::WriteFile;

namespace {

// Runs each save in a working directory of its own, because the table's shared memory key is
// derived from the current directory. SetUp creates the directories, changes into one, computes
// the key and removes any segment already under it; TearDown removes segment and files before the
// base class cleans up. Each test first puts the shared memory into one state, such as a ready
// table, no segment, a foreign segment or a held lock, then calls Save and checks its result and
// what the memory holds.
class Stamp : public EditorTest {
protected:
    void SetUp() override {
        EditorTest::SetUp();
        // The table writes its id to "../logs/.shmid": keep that inside the test's directory.
        ASSERT_EQ(0, mkdir((m_dir + "/work").c_str(), 0700));
        ASSERT_EQ(0, mkdir((m_dir + "/logs").c_str(), 0700));
        ASSERT_EQ(0, chdir((m_dir + "/work").c_str()));
        // ftok identifies the directory that "." refers to at this moment, so this has to follow
        // chdir.
        m_key = ftok(".", 'j');
        // Shared memory outlives the process that made it, so a segment from an interrupted run
        // could still be there.
        RemoveSegment();
    }
    void TearDown() override {
        RemoveSegment();
        unlink(CZwSessionTable::LockFilePath(m_key).c_str());
        unlink((m_dir + "/logs/.shmid").c_str());
        rmdir((m_dir + "/logs").c_str());
        rmdir((m_dir + "/work").c_str());
        EditorTest::TearDown();
    }
    void RemoveSegment() {
        // Size 0 without IPC_CREAT merely looks the segment up and gives -1 when there is none.
        int id = shmget(m_key, 0, 0);
        if (id != -1) shmctl(id, IPC_RMID, nullptr);
    }
    bool Save() {
        WriteFile(m_conf, "<ZwConf/>\n");
        RequestMap map{{"ConfigFile", m_conf}};
        for (const char* f : {"ServerRoot", "ServerAdmin", "LogLevel", "RegularStore", "Cache", "ThisLocap",
                              "AdditionalHtml", "DefaultStylesheet", "FccModsSupport", "OnPRENPage",
                              "OnErrorPage"})
            map[f] = "x";
        // These fields must be numbers, so the placeholder "x" would have the save refused.
        map["InstanceCleanup"] = map["SystemCleanup"] = map["MaxSessions"] = "5";
        return WriteConfigFile(map);
    }
    key_t m_key = -1;
};

}  // namespace

TEST_F(Stamp, SaveStampsTheTableWithTheFileTime) {
    CZwSessionTable table;
    Result r = table.Init(4, 0, 0);
    ASSERT_TRUE(r == 0 || r == 4001) << r;
    // A known value far from the file's present time, so that a missing stamp shows up.
    table.SetLastReconfigured(12345);
    const unsigned char* cb = table.GetControlBlockAddress();
    size_t size = CZwSessionTable::cm_nControlBlockSize + 4 * CZwSessionTable::cm_nEntrySize;
    std::vector<unsigned char> before(cb, cb + size);

    ASSERT_TRUE(Save());
    struct stat st;
    ASSERT_EQ(0, stat(m_conf.c_str(), &st));
    // The file's time to the nanosecond: seconds and nanoseconds words.
    EXPECT_EQ(static_cast<uint32_t>(st.st_mtime), table.GetLastReconfigured());
    // Neither stamp being later than the other means that they are equal, nanoseconds included.
    EXPECT_FALSE(table.GetLastReconfiguredStamp().IsLaterThan(CZwFileStamp(st)));
    EXPECT_FALSE(CZwFileStamp(st).IsLaterThan(table.GetLastReconfiguredStamp()));
    std::vector<unsigned char> after(cb, cb + size);
    // The two four-byte words that may change are set back to their old content, so any other
    // difference fails the comparison.
    for (int word : {CZwSessionTable::CB_LAST_RECONFIGURED, CZwSessionTable::CB_LAST_RECONFIGURED_NS})
        for (int i = word; i < word + 4; ++i) after[i] = before[i];
    EXPECT_TRUE(before == after) << "nothing but the last-reconfigured time changes";
    table.Close();
}

TEST_F(Stamp, NoTableNoStampAndNoneCreated) {
    ASSERT_EQ(-1, shmget(m_key, 0, 0));
    EXPECT_TRUE(Save());
    EXPECT_EQ(-1, shmget(m_key, 0, 0));
}

TEST_F(Stamp, ASegmentWithoutTheMarkerIsLeftAlone) {
    // IPC_EXCL makes the call fail if a segment exists, so the whole content is what this test
    // writes.
    int id = shmget(m_key, 4096, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_NE(-1, id);
    auto* p = static_cast<unsigned char*>(shmat(id, nullptr, 0));
    ASSERT_NE(reinterpret_cast<void*>(-1), p);
    memset(p, 0x5A, 4096);
    EXPECT_TRUE(Save());
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(0x5A, p[i]) << i;
    shmdt(p);
}

TEST_F(Stamp, AStuckHolderOfTheControlBlockDoesNotHangTheSave) {
    CZwSessionTable table;
    Result r = table.Init(4, 0, 0);
    ASSERT_TRUE(r == 0 || r == 4001) << r;
    table.SetLastReconfigured(777);

    // Another process holds the control block's lock byte and never lets go.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    // Record locks belong to a process and do not conflict within it, so the holder has to be a
    // separate one.
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open(CZwSessionTable::LockFilePath(m_key).c_str(), O_RDWR | O_CREAT, 0600);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 1;
        fl.l_len = 1;
        char ok = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    // With this copy closed, a holder that dies early ends the wait with end of file.
    close(ready[1]);
    char ok = 0;
    struct pollfd p = {ready[0], POLLIN, 0};
    bool held = poll(&p, 1, testwait::kEventBound.count()) == 1 && read(ready[0], &ok, 1) == 1 &&
                ok == 'y';
    close(ready[0]);

    auto start = std::chrono::steady_clock::now();
    // Without the lock the save is skipped, and the assertions wait until the holder is killed,
    // since a failed ASSERT returns at once and would leave it running.
    bool saved = held && Save();
    auto took = std::chrono::steady_clock::now() - start;
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);

    ASSERT_TRUE(held);
    EXPECT_TRUE(saved);
    // The editor tries for five seconds, then saves without the stamp.
    EXPECT_LT(took, std::chrono::seconds(5) + testwait::kLateBy);
    EXPECT_EQ(777u, table.GetLastReconfigured());
    table.Close();
}
