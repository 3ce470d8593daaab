// The session cleaner process with short time-outs against the simulated
// session server: idle sessions are closed on the host from a connection of
// the cleaner's own, the table goes once nobody uses it, a configuration
// change is taken in by the cleaner itself, and one table never has two
// cleaners.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ZwConfigParser.h"
#include "protocol_test_env.h"
#include "tests/support/log_capture.h"

namespace {

using protocol_test::Entry;
using protocol_test::ProtocolTest;

// The process holding the cleaner's lock byte of the working directory's
// table, 0 when none.
int CleanerLockHolder(key_t key = CZwSessionTable::TableKey()) {
    int fd = open(CZwSessionTable::LockFilePath(key).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return 0;
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    int holder = fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK ? fl.l_pid : 0;
    close(fd);
    return holder;
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The processes whose parent is this one, ended ones not yet reaped too.
std::vector<pid_t> Children() {
    std::vector<pid_t> out;
    if (DIR* d = opendir("/proc/self/task")) {
        while (struct dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream list(std::string("/proc/self/task/") + e->d_name + "/children");
            for (pid_t pid; list >> pid;) out.push_back(pid);
        }
        closedir(d);
    }
    return out;
}

// Leaves a mark file that holds this process's pid. It is written aside and
// renamed into place, so a mark that exists already holds the pid.
void LeaveMark(const std::string& path) {
    std::ofstream(path + ".part") << getpid();
    rename((path + ".part").c_str(), path.c_str());
}

class CleanerTest : public ProtocolTest {
protected:
    void SetUp() override {
        // A cleaner whose starter has ended comes to this process, which
        // then sees it to its end (see TearDown).
        ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0));
        ProtocolTest::SetUp();
        m_config = m_root + "/zatweb.conf";
        std::ofstream(m_config) << "<Zatweb/>\n";
        struct stat st;
        ASSERT_EQ(0, stat(m_config.c_str(), &st));
        m_configSeconds = st.st_mtim.tv_sec;
        m_configTime = CZwFileStamp(st);
    }

    void TearDown() override {
        StopCleaner();
        signal(SIGCHLD, SIG_DFL);
        ProtocolTest::TearDown();
        EndDescendants();
    }

    // Ends whatever process the test has left below it: a cleaner that took
    // the table's byte only once the one noted was stopped would otherwise
    // clean a removed table until its long expiry, holding the test's output,
    // so that the test program never seemed to end.
    static void EndDescendants() {
        EXPECT_TRUE(testwait::Until([] {
            std::vector<pid_t> left = Children();
            for (pid_t pid : left) kill(pid, SIGKILL);
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            return left.empty();
        }));
    }

    // Runs the cleaner loop as the gateway does: a cleaner whose loop
    // returns 2 reloads (here: leaves a file "cleaner-2") and runs it again
    // with the new configuration's stamp.  A cleaner that then hands over to
    // a successor instead leaves "cleaner-handed-over" and ends.
    int RunAsGateway(CZwDtpProtocol& proto, int instance, int system) {
        int r = proto.RunCleanerLoop(instance, system, &m_locaps, m_configTime, m_config);
        while (r == 2) {
            proto.Init(m_root + "/cache", 1, 100, 64, 0);
            LeaveMark(m_root + "/cleaner-2");
            r = proto.RunCleanerLoop(instance, system, &m_locaps,
                                     CZwFileStamp::Of(m_config.c_str()), m_config);
            if (r == 1) {
                LeaveMark(m_root + "/cleaner-handed-over");
                _exit(0);
            }
        }
        return r;
    }

    // Starts the cleaner from proto; the cleaner process shuts its protocol
    // down as the gateway does, leaves a file "cleaner-<result>" and ends.
    // The result in this process.
    int StartCleaner(CZwDtpProtocol& proto, int instance, int system) {
        std::string marks = m_root;
        int r = RunAsGateway(proto, instance, system);
        if (r != 1) {
            proto.Exit();
            LeaveMark(marks + "/cleaner-" + std::to_string(r));
            _exit(0);
        }
        // The cleaner has recorded itself in our table before the test goes on.
        if (getpid() == m_testPid) NoteCleaner(proto);
        return r;
    }

    // Notes the cleaner recorded in the table (only ours is ever stopped).
    void NoteCleaner(CZwDtpProtocol& proto) {
        testwait::Until([&] { return proto.GetSessionTable().GetCleanerPid() != 0; });
        m_cleanerPid = proto.GetSessionTable().GetCleanerPid();
    }

    // Stops the cleaner noted, and whatever process holds the table's
    // cleaner byte now: a cleaner the test did not note would otherwise
    // outlive it (holding the test's output) until its long expiry.
    void StopCleaner() {
        for (int pid : {m_cleanerPid, CleanerLockHolder()}) {
            if (pid <= 1 || pid == getpid()) continue;
            kill(pid, SIGKILL);
            // Reaped here when it has become this process's child.
            testwait::Until([&] {
                waitpid(pid, nullptr, WNOHANG);
                return kill(pid, 0) != 0;
            });
        }
    }

    // Makes an entry look idle for seconds.
    void Age(unsigned id, uint32_t seconds) {
        CZwSessionTable::Record* record = nullptr;
        ASSERT_EQ(0, m_proto->GetSessionTable().Get(id, &record, false, false));
        record->SetLastAccessed(static_cast<uint32_t>(time(nullptr)) - seconds);
        delete record;
    }

    // Registers a live process of its own, so that starting the cleaner does
    // not free every entry (this process is not alone).
    void KeepTableInUse() {
        m_other = Spawn([]() -> int {
            pause();
            return 0;
        });
        ASSERT_EQ(0, m_proto->GetSessionTable().RegisterProcessID(m_other));
    }

    void LetTableGo() {
        if (m_other > 1) kill(m_other, SIGKILL);
        m_other = -1;
    }

    bool SegmentGone() const { return shmget(m_key, 0, 0) == -1; }

    std::string m_config;
    // Gives the configuration file this modification time.
    void Touch(time_t seconds, long nanoseconds) {
        struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, m_config.c_str(), times, 0));
    }

    time_t m_configSeconds = 0;
    CZwFileStamp m_configTime;
    pid_t m_other = -1;
    pid_t m_testPid = getpid();
    int m_cleanerPid = 0;
};

TEST_F(CleanerTest, ClosesIdleSessionsAndRemovesTheTable) {
    auto& sim = StartSim();
    Configure("SIM1", sim);
    KeepTableInUse();
    unsigned idle = Open(sim);
    unsigned unknown = Open(sim);
    ASSERT_NE(0u, idle);
    {   // a session whose LOCAP is no longer configured
        CZwSessionTable::Record* record = nullptr;
        ASSERT_EQ(0, m_proto->GetSessionTable().Get(unknown, &record, false, false));
        record->SetLocap(CZwName("GONE", 8));
        delete record;
    }
    Age(idle, 100);
    Age(unknown, 100);
    unsigned fresh = Open(sim);

    ASSERT_EQ(1, StartCleaner(*m_proto, 3, 4));
    ASSERT_TRUE(testwait::Until([] { return CleanerLockHolder() != 0; }));
    EXPECT_EQ(CleanerLockHolder(), m_proto->GetSessionTable().GetCleanerPid());

    // The cleaner's own connection: HELLO, then CLOSE; no OPEN.
    std::string log = sim.Log("C2 recv 32 Close");
    EXPECT_NE(std::string::npos, log.find("C2 recv 16 Hello locap=\"ZATWEB  \"")) << log;
    EXPECT_NE(std::string::npos, log.find("C2 recv 32 Close sender=" + std::to_string(idle) +
                                          " receiver=4097"))
        << log;
    EXPECT_EQ(std::string::npos, log.find("C2 recv 32 Open"));
    EXPECT_TRUE(testwait::Until([&] { return !Get(idle).found && !Get(unknown).found; }));
    EXPECT_EQ(std::string::npos, sim.Log().find("Close sender=" + std::to_string(unknown)));
    EXPECT_TRUE(Get(fresh).found);

    // Once nothing is in use and nobody else is attached, the table goes
    // and the cleaner ends.
    m_proto->CloseSession(fresh, false, true);
    m_proto.reset();
    LetTableGo();
    EXPECT_TRUE(testwait::Until([&] { return SegmentGone(); }));
    EXPECT_TRUE(testwait::Until([&] { return Exists(m_root + "/cleaner-0"); }));
    EXPECT_TRUE(testwait::Until([] { return CleanerLockHolder() == 0; }));
}

// Two installations (two working directories, two tables) on one machine at
// once: each gets a cleaner of its own, which closes its idle sessions at
// its session server.
TEST_F(CleanerTest, TwoInstallationsEachHaveTheirOwnCleaner) {
    auto& simA = StartSim();
    auto& simB = StartSim();
    Configure("SIM1", simA);
    KeepTableInUse();
    unsigned idA = Open(simA);
    Age(idA, 100);
    ASSERT_EQ(1, StartCleaner(*m_proto, 3, 1000));

    std::string second = m_root + "/work2";
    ASSERT_EQ(0, mkdir(second.c_str(), 0700));
    ASSERT_EQ(0, chdir(second.c_str()));
    key_t keyB = CZwSessionTable::TableKey();
    ASSERT_EQ(0, chdir((m_root + "/work").c_str()));
    ASSERT_NE(m_key, keyB);
    int report[2];
    ASSERT_EQ(0, pipe(report));
    pid_t installB = Spawn([&]() -> int {
        if (chdir(second.c_str()) != 0) return 1;
        std::unique_ptr<CZwDtpProtocol> proto(NewProtocol());
        CZwLocapTable locaps;
        CZwLocapInfo info;
        info.m_strAddress = "127.0.0.1";
        info.m_nPort = simB.Port();
        locaps.Add("SIM1", info);
        // The test process counts as a live worker of this table too.
        if (proto->GetSessionTable().RegisterProcessID(getppid()) != 0) return 2;
        int r = 0;
        unsigned id = Open(simB, "SIM1", &r, proto.get());
        CZwSessionTable::Record* record = nullptr;
        if (r != 0 || proto->GetSessionTable().Get(id, &record, false, false) != 0) return 3;
        record->SetLastAccessed(static_cast<uint32_t>(time(nullptr)) - 100);
        delete record;
        if (proto->RunCleanerLoop(3, 1000, &locaps, m_configTime, m_config) != 1) _exit(0);
        int cleaner = 0;
        testwait::Until([&] { return (cleaner = proto->GetSessionTable().GetCleanerPid()) != 0; });
        int words[2] = {static_cast<int>(id), cleaner};
        if (write(report[1], words, sizeof words) != sizeof words) return 4;
        pause();
        return 0;
    });
    int words[2] = {0, 0};
    EXPECT_EQ(static_cast<ssize_t>(sizeof words), read(report[0], words, sizeof words));
    close(report[0]);
    close(report[1]);
    int cleanerB = words[1];
    EXPECT_NE(0, cleanerB);
    EXPECT_NE(cleanerB, m_cleanerPid);
    EXPECT_EQ(m_cleanerPid, CleanerLockHolder());
    EXPECT_EQ(cleanerB, CleanerLockHolder(keyB));

    std::string closeA = "Close sender=" + std::to_string(idA) + " ";
    std::string closeB = "Close sender=" + std::to_string(words[0]) + " ";
    EXPECT_TRUE(testwait::Until([&] { return simA.Log().find(closeA) != std::string::npos; }))
        << simA.Log();
    EXPECT_TRUE(testwait::Until([&] { return simB.Log().find(closeB) != std::string::npos; }))
        << simB.Log();

    // Children are reaped by themselves here (the cleaner start ignores SIGCHLD).
    if (cleanerB > 1) kill(cleanerB, SIGKILL);
    kill(installB, SIGKILL);
    int segment = shmget(keyB, 0, 0);
    if (segment != -1) shmctl(segment, IPC_RMID, nullptr);
    unlink(CZwSessionTable::LockFilePath(keyB).c_str());
}

TEST_F(CleanerTest, EntryHeldByAnotherProcessIsSkipped) {
    auto& sim = StartSim();
    Configure("SIM1", sim);
    KeepTableInUse();
    unsigned id = Open(sim);
    Age(id, 100);
    // A process that is not one of the table's workers holds the entry: it
    // is neither killed nor is the session closed under it.
    pid_t holder = HoldEntry(id);
    ASSERT_NE(0, holder);
    LogCapture log;
    ASSERT_EQ(1, StartCleaner(*m_proto, 3, 1000));
    // Two passes have seen the entry held: the first one is over, with
    // whatever it did at the host.
    std::string skipped = " held by process " + std::to_string(holder) + ", not killed\n";
    EXPECT_TRUE(testwait::Until([&] { return testwait::Occurrences(log.Text(), skipped) >= 2; }))
        << log.Text();
    EXPECT_EQ(0, kill(holder, 0));
    EXPECT_TRUE(Get(id).found);
    EXPECT_EQ(std::string::npos, sim.Log().find("Close"));
    // Once it lets go, the next pass closes the session.
    kill(holder, SIGKILL);
    EXPECT_NE(std::string::npos, sim.Log("Close sender=" + std::to_string(id)).find("Close"));
    EXPECT_TRUE(testwait::Until([&] { return !Get(id).found; }));
}

// The cleaner takes in a changed configuration and goes on cleaning in the
// same process: no successor is forked, which would leave the former cleaner
// behind as a process that nobody keeps.
TEST_F(CleanerTest, ConfigurationChangeKeepsTheCleaner) {
    auto& sim = StartSim();
    Configure("SIM1", sim);
    KeepTableInUse();
    ASSERT_EQ(1, StartCleaner(*m_proto, 3, 1000));
    ASSERT_TRUE(testwait::Until([] { return CleanerLockHolder() != 0; }));
    int cleaner = CleanerLockHolder();
    Touch(m_configSeconds + 10, 0);
    EXPECT_TRUE(testwait::Until([&] { return Exists(m_root + "/cleaner-2"); }));

    unsigned idle = Open(sim);
    Age(idle, 100);
    std::string close = "Close sender=" + std::to_string(idle) + " ";
    EXPECT_TRUE(testwait::Until([&] { return sim.Log().find(close) != std::string::npos; }))
        << sim.Log();
    EXPECT_FALSE(Exists(m_root + "/cleaner-handed-over"));
    EXPECT_EQ(cleaner, CleanerLockHolder());
    EXPECT_EQ(cleaner, m_proto->GetSessionTable().GetCleanerPid());
    EXPECT_EQ(1, m_proto->GetSessionTable().UnregisterProcessID(cleaner))
        << "the cleaner is listed among the serving processes";
    EXPECT_FALSE(SegmentGone());
}

// Two changes within one second: the second is seen too, by the cleaner
// (the file's stamp) and by workers (the table's stamp).
TEST_F(CleanerTest, ChangesWithinOneSecondAreSeen) {
    Touch(m_configSeconds, 100);
    m_configTime = CZwFileStamp::Of(m_config.c_str());
    CZwSessionTable& table = m_proto->GetSessionTable();
    table.SetLastReconfigured(m_configTime);
    EXPECT_TRUE(m_proto->IsReconfigured(m_configTime));
    table.SetLastReconfigured(CZwFileStamp(static_cast<uint32_t>(m_configSeconds), 200));
    EXPECT_FALSE(m_proto->IsReconfigured(m_configTime)) << "a later stamp in the same second";
    table.SetLastReconfigured(static_cast<uint32_t>(m_configSeconds));
    EXPECT_TRUE(m_proto->IsReconfigured(m_configTime)) << "whole seconds are not later";
    table.SetLastReconfigured(m_configTime);

    ASSERT_EQ(1, StartCleaner(*m_proto, 3, 1000));
    ASSERT_TRUE(testwait::Until([] { return CleanerLockHolder() != 0; }));
    Touch(m_configSeconds, 200);
    EXPECT_TRUE(testwait::Until([&] { return Exists(m_root + "/cleaner-2"); }));
}

// A change made after the worker read its configuration and before its
// cleaner started (as the cleaner takes its byte) is seen by the cleaner too.
TEST_F(CleanerTest, ChangeWhileTheCleanerStartsIsSeen) {
    Touch(m_configSeconds + 10, 0);   // the worker's configuration: m_configTime
    ASSERT_EQ(1, StartCleaner(*m_proto, 3, 1000));
    EXPECT_TRUE(testwait::Until([&] { return Exists(m_root + "/cleaner-2"); }));
}

TEST_F(CleanerTest, AdjustedExpiryIsLogged) {
    LogCapture capture;
    logOptions("d");
    ASSERT_EQ(1, StartCleaner(*m_proto, 120, 100));
    EXPECT_TRUE(testwait::Until([&] { return capture.Has("Cleaner Adjusted values: timeout 120; expiry 360\n"); }))
        << capture.Text();
    EXPECT_TRUE(capture.Has("Cleaner process started, P"));
    EXPECT_TRUE(capture.Has("; timeout 120; expiry 100\n"));
    StopCleaner();   // before the log goes
}

// A worker that starts a cleaner while no other process of the table is
// alive frees no session silently: a session in use is still served, an idle
// one is closed at its host by the new cleaner.
TEST_F(CleanerTest, AloneWorkerKeepsSessionsForTheCleaner) {
    auto& sim = StartSim();
    Configure("SIM1", sim);
    Scenario("T1", "answer\n  screen S1 O\n    data \"A\"\n");
    unsigned live = Open(sim), idle = Open(sim);
    Age(idle, 100);
    ASSERT_EQ(1, StartCleaner(*m_proto, 3, 1000));
    ASSERT_TRUE(Get(live).found);
    EXPECT_EQ(0, m_proto->StartProgram(live, "T1", nullptr));
    std::string close = "Close sender=" + std::to_string(idle) + " ";
    EXPECT_TRUE(testwait::Until([&] { return sim.Log().find(close) != std::string::npos; }))
        << sim.Log();
    EXPECT_TRUE(testwait::Until([&] { return !Get(idle).found; }));
}

// The only worker ends, then the configuration changes and the cleaner
// reloads (registering again, as start-up does): every session is still
// served or closed at its host, none is freed silently.
TEST_F(CleanerTest, ChangeAfterTheOnlyWorkerEndedDropsNoSession) {
    auto& sim = StartSim();
    Configure("SIM1", sim);
    Scenario("T1", "answer\n  screen S1 O\n    data \"A\"\n");
    ASSERT_EQ(0, m_proto->GetSessionTable().UnregisterProcessID(getpid()));
    int report[2];
    ASSERT_EQ(0, pipe(report));
    pid_t worker = Spawn([&]() -> int {
        std::unique_ptr<CZwDtpProtocol> proto(NewProtocol());
        if (RunAsGateway(*proto, 3, 1000) != 1) _exit(0);   // a cleaner whose loop ended
        unsigned ids[2] = {0, 0};
        int opened = 0, aged = 0;
        ids[0] = Open(sim, "SIM1", &opened, proto.get());
        ids[1] = Open(sim, "SIM1", &aged, proto.get());
        CZwSessionTable::Record* record = nullptr;
        if (opened != 0 || aged != 0 ||
            proto->GetSessionTable().Get(ids[1], &record, false, false) != 0)
            return 1;
        record->SetLastAccessed(static_cast<uint32_t>(time(nullptr)) - 100);
        delete record;
        int cleaner = 0;
        testwait::Until([&] { return (cleaner = proto->GetSessionTable().GetCleanerPid()) != 0; });
        int words[3] = {static_cast<int>(ids[0]), static_cast<int>(ids[1]), cleaner};
        return write(report[1], words, sizeof words) == sizeof words ? 0 : 2;
    });
    int words[3] = {0, 0, 0};
    EXPECT_EQ(static_cast<ssize_t>(sizeof words), read(report[0], words, sizeof words));
    close(report[0]);
    close(report[1]);
    m_cleanerPid = words[2];
    EXPECT_EQ(0, Wait(worker));   // the only worker has ended
    unsigned live = static_cast<unsigned>(words[0]), idle = static_cast<unsigned>(words[1]);
    ASSERT_NE(0u, live);

    Touch(m_configSeconds + 10, 0);
    std::string reloaded = m_root + "/cleaner-2";
    EXPECT_TRUE(testwait::Until([&] { return Exists(reloaded); }));
    int cleaner = -1;
    std::ifstream(reloaded) >> cleaner;
    EXPECT_EQ(words[2], cleaner);

    ASSERT_TRUE(Get(live).found) << "a live session was freed by the reload";
    unsigned id = live;   // another worker serves it over a connection of its own
    ASSERT_EQ(0, m_proto->OpenSession("SIM1", "127.0.0.1", sim.Port(), id, false, 0));
    EXPECT_EQ(0, m_proto->StartProgram(live, "T1", nullptr));
    std::string close = "Close sender=" + std::to_string(idle) + " ";
    EXPECT_TRUE(testwait::Until([&] { return sim.Log().find(close) != std::string::npos; }))
        << sim.Log();
    EXPECT_FALSE(Exists(m_root + "/cleaner-handed-over"));
    EXPECT_EQ(words[2], m_proto->GetSessionTable().GetCleanerPid());
}

TEST_F(CleanerTest, OneCleanerWhenWorkersStartTogether) {
    m_proto.reset();
    int gate[2];
    ASSERT_EQ(0, pipe(gate));
    std::vector<pid_t> workers;
    for (int i = 0; i < 4; ++i) {
        workers.push_back(Spawn([&]() -> int {
            close(gate[1]);
            std::unique_ptr<CZwDtpProtocol> proto(NewProtocol());
            char c;
            if (read(gate[0], &c, 1) != 0) return 3;   // all start when the gate closes
            int r = StartCleaner(*proto, 3, 1000);
            // Stay registered until the cleaners have settled: one holds the
            // cleaner's byte and is the table's cleaner, and the one forked
            // here (if any) is that one or has ended. A cleaner still on its
            // way to the byte would take it once the test stops the first.
            bool settled = testwait::Until([&] {
                int holder = CleanerLockHolder();
                std::vector<pid_t> forked = Children();
                return holder != 0 && holder == proto->GetSessionTable().GetCleanerPid() &&
                       std::all_of(forked.begin(), forked.end(),
                                   [&](pid_t pid) { return pid == holder; });
            });
            return r != 1 ? 4 : settled ? 0 : 5;
        }));
    }
    close(gate[0]);
    close(gate[1]);
    for (pid_t w : workers) EXPECT_EQ(0, Wait(w));
    m_proto.reset(NewProtocol());
    NoteCleaner(*m_proto);
    int holder = CleanerLockHolder();
    ASSERT_NE(0, holder);
    EXPECT_EQ(holder, m_proto->GetSessionTable().GetCleanerPid());
    EXPECT_EQ(0, kill(holder, 0));
}

TEST_F(CleanerTest, SessionOnAnEndedConnectionIsClosedOnANewOne) {
    auto& sim = StartSim();
    Configure("SIM1", sim);
    // After the first screen the server sends the start of a message and
    // drops the connection; this process has not read it yet.
    Scenario("DROP", "answer\n  screen S1 O\n    data \"A\"\n  wire x\"00000020 0800\"\n  drop\n");
    unsigned id = Open(sim);
    ASSERT_EQ(0, m_proto->StartProgram(id, "DROP", nullptr));
    ASSERT_NE(std::string::npos, sim.Log("C1 drop").find("C1 drop"));
    Age(id, 100);

    // The ended connection is noticed before anything is sent on it: the
    // session is closed on a new one (HELLO, no OPEN).
    m_proto->CloseExpiredSession(3, id, &m_locaps);
    EXPECT_FALSE(Get(id).found);
    std::string log = sim.Log("C2 recv 32 Close");
    EXPECT_NE(std::string::npos, log.find("C2 recv 32 Close sender=" + std::to_string(id)));
    EXPECT_EQ(std::string::npos, log.find("C2 recv 32 Open"));
}

// The descriptors of a process by what they lead to ("socket:[123]", a path).
std::vector<std::string> Descriptors(int pid) {
    std::vector<std::string> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char target[512];
            ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
            out.push_back(std::string(e->d_name) + " -> " + (n > 0 ? std::string(target, n) : "?"));
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A new cleaner keeps nothing of the worker that forked it but its log and
// the lock file: not the FastCGI listener on descriptor 0 (a stopped pool
// could not free its socket), nor any other file or connection.
TEST_F(CleanerTest, NewCleanerLetsGoOfTheWorkersDescriptors) {
    LogCapture log;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(0, listen(listener, 4));
    int saved = dup(0);
    ASSERT_EQ(0, dup2(listener, 0));
    int other = open(m_config.c_str(), O_RDONLY);   // a file the worker happens to hold
    ASSERT_EQ(1, StartCleaner(*m_proto, 3, 1000));
    dup2(saved, 0);
    close(saved);
    close(other);
    struct stat st;
    ASSERT_EQ(0, fstat(listener, &st));
    close(listener);
    std::string held = "socket:[" + std::to_string(st.st_ino) + "]";
    std::vector<std::string> fds = Descriptors(m_cleanerPid);
    std::string all;
    for (const std::string& f : fds) all += f + "\n";
    EXPECT_NE(std::string::npos, all.find("0 -> /dev/null\n")) << all;
    EXPECT_NE(std::string::npos, all.find("1 -> /dev/null\n")) << all;
    EXPECT_EQ(std::string::npos, all.find(held)) << all;
    EXPECT_EQ(std::string::npos, all.find(m_config)) << all;
    EXPECT_NE(std::string::npos, all.find(CZwSessionTable::LockFilePath(m_key))) << all;
    EXPECT_NE(std::string::npos, all.find("capture.log")) << all;
    EXPECT_LE(fds.size(), 5u) << all;   // 0, 1, 2, the log and the lock file
}

// A host that takes no new connection (its queue is full) holds up no other
// host's sessions: the cleaner opens its connections side by side.
TEST_F(CleanerTest, UnreachableHostHoldsUpNoOther) {
    auto& sim = StartSim();
    transport_sim::FullListener dead;
    ASSERT_TRUE(dead.Full());
    Configure("SIM1", sim);
    Configure("DEAD", dead.Port());
    KeepTableInUse();
    unsigned stuck = AcceptedSession("DEAD", 0x2001);   // listed first
    unsigned idle = Open(sim);
    Age(stuck, 100);
    Age(idle, 100);
    m_proto->SetInstanceTimeout(240);   // a new connection may take two minutes
    LogCapture log;
    ASSERT_EQ(1, StartCleaner(*m_proto, 3, 1000));   // wakes every second
    std::string close = "Close sender=" + std::to_string(idle) + " ";
    EXPECT_TRUE(testwait::Until([&] { return sim.Log().find(close) != std::string::npos; })) << sim.Log();
    // Its host is still being waited for.
    EXPECT_TRUE(Get(stuck).found);
    EXPECT_FALSE(log.Has("no connection to locap DEAD")) << log.Text();
}

// Only a host that cannot be reached within the bound frees a session
// without CLOSE, and that is logged.
TEST_F(CleanerTest, SessionOfAnUnreachableHostIsFreedWithoutClose) {
    transport_sim::FullListener dead;
    ASSERT_TRUE(dead.Full());
    Configure("DEAD", dead.Port());
    unsigned stuck = AcceptedSession("DEAD", 0x2001);
    Age(stuck, 100);
    m_proto->SetInstanceTimeout(2);   // a second for the connection
    LogCapture log;
    auto start = std::chrono::steady_clock::now();
    m_proto->CloseExpiredSession(3, stuck, &m_locaps);
    EXPECT_TRUE(testwait::TookTheBound(std::chrono::steady_clock::now() - start,
                                       std::chrono::milliseconds(1000)));
    EXPECT_FALSE(Get(stuck).found);
    EXPECT_TRUE(log.Has(" DTP: no connection to locap DEAD within 1000 ms\n")) << log.Text();
    EXPECT_TRUE(log.Has(" DTP: session " + protocol_test::R(stuck) +
                        " freed without CLOSE: locap DEAD not reached (-5006)\n"));
}

TEST_F(CleanerTest, SessionNotIdleLongEnoughIsLeftAlone) {
    auto& sim = StartSim();
    Configure("SIM1", sim);
    // Idle exactly the time-out, not more: aged and checked within one second
    // of the clock (tried again with another session when it turned between).
    unsigned id = 0;
    bool kept = false;
    ASSERT_TRUE(testwait::Until([&] {
        id = Open(sim);
        time_t before = time(nullptr);
        Age(id, 3);
        m_proto->CloseExpiredSession(3, id, &m_locaps);
        kept = Get(id).found;
        return time(nullptr) == before;
    }));
    EXPECT_TRUE(kept);
    m_proto->CloseExpiredSession(2, id, &m_locaps);
    EXPECT_FALSE(Get(id).found);
}

}  // namespace
