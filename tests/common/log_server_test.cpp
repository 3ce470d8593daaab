// Log-server mode: the record scanner, and whole runs with a forked server
// and several writer processes.
#include <dirent.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "log_test_util.h"
#include "tests/support/wait.h"

namespace {

using zlog::g;

const std::string kMark = "#@$FIFO-LOG$@#";

struct Collect : zlog::RecordSink {
    std::string events;
    void text(const char* p, size_t n) override { events += "T(" + std::string(p, n) + ")"; }
    void record(char kind, int pid) override { events += std::string("R(") + kind + std::to_string(pid) + ")"; }
};

std::string rec(const std::string& body) { return kMark + body + std::string(1, '\0'); }

std::string scan(const std::vector<std::string>& reads, bool drain = true) {
    zlog::RecordScanner s;
    Collect c;
    for (const auto& r : reads) s.feed(r.data(), r.size(), c);
    if (drain) s.drain(c);
    return c.events;
}

TEST(LogRecordScanner, WellFormedRecordsOnly) {
    const struct {
        std::vector<std::string> reads;
        std::string events;
    } cases[] = {
        {{"abc" + rec("OPEN 123 ") + "def"}, "T(abc)R(O123)T(def)"},
        {{rec("CLOSE77 ") + rec("CYCLE")}, "R(C77)R(Y0)"},
        {{rec("OPEN 5")}, "R(O5)"},
        // Not records: stay text, NUL included.
        {{rec("OPEN x1 ")}, "T(" + rec("OPEN x1 ") + ")"},
        {{rec("HELLO1 ")}, "T(" + rec("HELLO1 ") + ")"},
        {{rec("CLOSE0 ")}, "T(" + rec("CLOSE0 ") + ")"},
        {{rec("OPEN 1234567890 ")}, "T(" + rec("OPEN 1234567890 ") + ")"},
        {{kMark + "OPEN 12 more text\n"}, "T(" + kMark + "OPEN 12 more text\n)"},
        // A record cut between two reads is still a record.
        {{"ab#@$FIFO-L", "OG$@#CLOSE77 " + std::string(1, '\0') + "cd"}, "T(ab)R(C77)T(cd)"},
        {{"ab" + kMark + "OPEN 4", "2 " + std::string(1, '\0')}, "T(ab)R(O42)"},
        // A held tail that turns out to be text comes out whole and in order.
        {{"abc#", "def"}, "T(abc)T(#def)"},
        {{"x#@$FIF"}, "T(x)T(#@$FIF)"},
    };
    for (const auto& c : cases) EXPECT_EQ(scan(c.reads), c.events) << c.events;
}

// Random streams of text (with stray marks and bits of marks) and records, cut
// into random reads: the text comes out unchanged and every record is found.
TEST(LogRecordScanner, RandomSplitsKeepTextAndRecords) {
    unsigned seed = 12345;
    auto rnd = [&seed](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    const std::string pieces[] = {"plain text\n", "#", "#@$", kMark, kMark + "OPEN ", kMark + "CLOSE12x",
                                  std::string("a\0b", 3), "$@#CYCLE"};
    for (int round = 0; round < 300; ++round) {
        std::string stream, wantText, wantRecords;
        for (int i = 0; i < 20; ++i) {
            if (rnd(4) == 0) {
                int pid = 1 + static_cast<int>(rnd(99999));
                bool open = rnd(2) == 0;
                stream += rec((open ? "OPEN " : "CLOSE") + std::to_string(pid) + " ");
                wantRecords += std::string(open ? "O" : "C") + std::to_string(pid) + ";";
            } else {
                const std::string& t = pieces[rnd(8)];
                // Text that happens to complete a record with what follows is not
                // what this test is about: keep marks from touching records.
                stream += t + "_";
                wantText += t + "_";
            }
        }
        struct Split : zlog::RecordSink {
            std::string got, records;
            void text(const char* p, size_t n) override { got.append(p, n); }
            void record(char kind, int pid) override { records += std::string(1, kind) + std::to_string(pid) + ";"; }
        } out;
        zlog::RecordScanner s;
        for (size_t at = 0; at < stream.size();) {
            size_t n = 1 + rnd(60);
            if (n > stream.size() - at) n = stream.size() - at;
            s.feed(stream.data() + at, n, out);
            at += n;
        }
        s.drain(out);
        ASSERT_EQ(out.got, wantText) << round;
        ASSERT_EQ(out.records, wantRecords) << round;
    }
}

TEST_F(LogTest, SpecialFileNames) {
    const struct {
        const char* log;
        const char* dir;
        const char* pid;
        const char* fifo;
    } cases[] = {
        {"app.log", "", ".pid.app.log", ".fifo.app.log"},
        {"/srv/zw/logs/zatweb.log", "", "/srv/zw/logs/.pid.zatweb.log", "/srv/zw/logs/.fifo.zatweb.log"},
        {"logs/app.log", "/var/run/zw", "/var/run/zw/.pid", "/var/run/zw/.fifo"},
    };
    for (const auto& c : cases) {
        g.logFname = c.log;
        g.logSpecialName = c.dir;
        EXPECT_EQ(zlog::makeSpecial("pid"), c.pid);
        EXPECT_EQ(zlog::makeSpecial("fifo"), c.fifo);
    }
}

// ---------------------------------------------------------------------------

int pidFromFile(const std::string& path) {
    std::string s = FileText(path);
    return s.empty() ? 0 : atoi(s.c_str());
}

bool alive(int pid) { return pid > 0 && kill(pid, 0) == 0; }

// Waits until the file holds needle; returns its text.
std::string waitFor(const std::string& path, const std::string& needle) {
    std::string text;
    testwait::Until([&] { return (text = FileText(path)).find(needle) != std::string::npos; });
    return text;
}

// Waits until the server has ended.
bool waitServerGone(int serverPid) {
    return testwait::Until([serverPid] { return !alive(serverPid); });
}

// Milliseconds since start.
long msSince(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// A writer's bound on its wait for the server to read the FIFO, and that
// bound as a busy machine may keep it.
long readerWait() { return g.readerWaitMs; }
long readerWaitLate() { return g.readerWaitMs + static_cast<long>(testwait::kLateBy.count()); }

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::string writerTag(int pid) {
    std::string t = ":P" + std::to_string(pid) + ":";
    t.resize(10, ' ');
    return t;
}

class LogServerTest : public LogTest {
protected:
    void SetUp() override {
        LogTest::SetUp();
        signal(SIGCHLD, SIG_DFL);
    }
    void TearDown() override {
        logClose();
        // Never leave a server behind, whatever happened in the test.
        for (const char* name : {".pid.srv.log", ".pid.x.log", "special/.pid"}) {
            int pid = pidFromFile(name);
            if (pid > 0 && pid != getpid() && pid != getppid()) kill(pid, SIGKILL);
        }
        for (int pid : servers_)
            if (pid > 0) kill(pid, SIGKILL);
        for (pid_t pid : kids_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        signal(SIGCHLD, SIG_DFL);
        LogTest::TearDown();
    }
    int server(const std::string& pidPath) {
        int pid = pidFromFile(pidPath);
        servers_.push_back(pid);
        return pid;
    }
    // Forks a writer; body runs in the child, which then ends.
    template <class F>
    pid_t writer(F body) {
        signal(SIGCHLD, SIG_DFL);  // starting a server ignores it; the test waits for its writers
        logForceFlush();
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            body();
            _exit(0);
        }
        kids_.push_back(pid);
        return pid;
    }
    // Waits for a writer; true when it ended with status 0.
    bool reap(pid_t pid) {
        int status = -1;
        bool ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        for (auto it = kids_.begin(); it != kids_.end(); ++it)
            if (*it == pid) {
                kids_.erase(it);
                break;
            }
        return ok;
    }
    std::vector<int> servers_;
    std::vector<pid_t> kids_;
};

TEST_F(LogServerTest, WritersShareOneLogAndTheServerEndsAfterTheLast) {
    logOptions("P");
    ASSERT_NE(logOpen("srv$$.log", 0), nullptr);
    EXPECT_EQ(std::string(logGetFname()), "srv.log");  // one shared log, no process id
    int spid = server(".pid.srv.log");
    ASSERT_TRUE(alive(spid));
    ASSERT_NE(spid, getpid());
    struct stat st;
    ASSERT_EQ(lstat(".fifo.srv.log", &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    ASSERT_TRUE(testwait::Until([] { return exists("srv.log"); }));
    ASSERT_EQ(stat("srv.log", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // the server's creation mask is 027
    EXPECT_EQ(logCtrlFlgs & 0x80, 0);
    EXPECT_EQ(g.logSize, 0);
    int me = getpid();

    const int kLines = 300;
    std::string pad(120, 'x');
    std::vector<pid_t> kids;
    for (int w = 0; w < 4; ++w) {
        kids.push_back(writer([&, w] {
            logReOpen();
            logOptions("F");  // buffered output must still reach the server line by line
            for (int n = 0; n < kLines; ++n) logPrintf("#w%d line %d %s\n", w, n, pad.c_str());
            logClose();
        }));
    }
    // A separate process that finds the running server through the pid file.
    pid_t joiner = writer([&] {
        fclose(g.fp);
        g.fp = nullptr;
        g.fifoFd = -1;
        g.saveLogFname.clear();
        g.logFname = "log.error";
        if (!logOpen("srv.log", 0)) _exit(3);
        logPrintf("#joined\n");
        logClose();
    });
    // A writer killed without its close record; it registers twice, and the
    // second open is logged too although the table does not change.
    pid_t victim = writer([&] {
        logReOpen();
        logReOpen();
        logPrintf("#victim\n");
        for (;;) pause();
    });
    for (pid_t k : kids) EXPECT_TRUE(reap(k));
    EXPECT_TRUE(reap(joiner));
    waitFor("srv.log", " " + writerTag(me) + "05/14 09:05 victim\n");
    kill(victim, SIGKILL);
    reap(victim);
    logPrintf("#parent still here\n");
    logClose();
    // About eight idle seconds after the last writer.
    ASSERT_TRUE(waitServerGone(spid));
    EXPECT_FALSE(exists(".pid.srv.log"));
    EXPECT_FALSE(exists(".fifo.srv.log"));

    std::string text = FileText("srv.log");
    std::vector<std::string> all = lines(text);
    ASSERT_GT(all.size(), 4u * kLines);
    std::string stod = " ..........09:05:07 ";
    EXPECT_EQ(all[0], stod + "...... Log Server process P" + std::to_string(spid) + "  May 14, 2026;  Max log 30M");
    EXPECT_EQ(all[1], stod + "...... Log Server process P" + std::to_string(spid) + ", P" + std::to_string(me) +
                          " open, now 1 clients");
    // Every writer line whole, each exactly once.
    std::map<std::string, int> seen;
    for (const auto& l : all)
        if (l.find(" line ") != std::string::npos) ++seen[l];
    for (int w = 0; w < 4; ++w)
        for (int n = 0; n < kLines; ++n) {
            std::string want = " " + writerTag(me) + "05/14 09:05 w" + std::to_string(w) + " line " +
                               std::to_string(n) + " " + pad;
            EXPECT_EQ(seen[want], 1) << want;
            seen.erase(want);
        }
    EXPECT_TRUE(seen.empty()) << seen.begin()->first;
    std::string srv = "...... Log Server process P" + std::to_string(spid) + ", P";
    EXPECT_NE(text.find(srv + std::to_string(joiner) + " open, now "), std::string::npos);
    EXPECT_NE(text.find(" " + writerTag(me) + "05/14 09:05 joined\n"), std::string::npos);
    const std::string victimOpen = srv + std::to_string(victim) + " open, now ";
    const size_t firstOpen = text.find(victimOpen);
    ASSERT_NE(firstOpen, std::string::npos);
    EXPECT_NE(text.find(victimOpen, firstOpen + 1), std::string::npos);
    EXPECT_EQ(text.find(srv + std::to_string(victim) + " close"), std::string::npos);
    EXPECT_NE(text.find(" " + writerTag(me) + "05/14 09:05 parent still here\n"), std::string::npos);
    // The killed writer counts until the next table test.
    EXPECT_NE(text.find(srv + std::to_string(me) + " close, now 1 clients\n"), std::string::npos) << text.substr(text.size() - 600);
    EXPECT_NE(text.find(stod + "...... Log Server process P" + std::to_string(spid) + ", no clients May 14, 2026\n"),
              std::string::npos);
    std::string closing = stod + "...... Log Server process P" + std::to_string(spid) + " closing May 14, 2026\n\n\n";
    ASSERT_GE(text.size(), closing.size());
    EXPECT_EQ(text.substr(text.size() - closing.size()), closing);
}

TEST_F(LogServerTest, SimultaneousFirstWritersStartOneServer) {
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> kids;
    for (int w = 0; w < 4; ++w) {
        kids.push_back(writer([&, w] {
            close(gate[1]);
            char c;
            if (read(gate[0], &c, 1) != 0) _exit(4);  // released together when the gate closes
            logOptions("P");
            if (!logOpen("x.log", 0)) _exit(3);
            for (int n = 0; n < 50; ++n) logPrintf("#k%d line %d\n", w, n);
            logClose();
        }));
    }
    close(gate[0]);
    close(gate[1]);
    for (pid_t k : kids) EXPECT_TRUE(reap(k));
    int spid = server(".pid.x.log");
    std::string text = waitFor("x.log", ", P" + std::to_string(kids.back()) + " close, now ");
    for (pid_t k : kids) waitFor("x.log", ", P" + std::to_string(k) + " close, now ");
    text = FileText("x.log");
    // One server wrote the whole log: every server line names the same process.
    const std::string who = "Log Server process P";
    int serverLines = 0;
    for (size_t at = text.find(who); at != std::string::npos; at = text.find(who, at + 1)) {
        EXPECT_EQ(atoi(text.c_str() + at + who.size()), spid);
        ++serverLines;
    }
    EXPECT_GE(serverLines, 9);  // header, four opens, four closes
    EXPECT_EQ(text.find(who + std::to_string(spid) + "  May 14, 2026"), 27u);  // the header starts the file
    for (int w = 0; w < 4; ++w)
        for (int n = 0; n < 50; ++n) {
            std::string want = "05/14 09:05 k" + std::to_string(w) + " line " + std::to_string(n) + "\n";
            EXPECT_NE(text.find(want), std::string::npos) << want;
        }
}

TEST_F(LogServerTest, TextLookingLikeARecordIsWrittenAsText) {
    logOptions("P");
    ASSERT_NE(logOpen("x.log", 0), nullptr);
    int spid = server(".pid.x.log");
    int me = getpid();
    logPrintf("#evil %sCLOSE%d %c tail\n", kMark.c_str(), me, 0);
    std::string cycle = kMark + "CYCLE";
    logDumpChar("#dump", cycle.c_str(), static_cast<int>(cycle.size()) + 1);
    logPrintf("#after\n");
    logClose();
    std::string text = waitFor("x.log", " close, now 0 clients\n");
    std::string evil = " " + writerTag(me) + "05/14 09:05 evil #@$FIFO-LOG$@_CLOSE" + std::to_string(me) + " . tail\n";
    EXPECT_NE(text.find(evil), std::string::npos) << text;
    EXPECT_NE(text.find("#@$FIFO-LOG$@_CYCLE."), std::string::npos);
    EXPECT_EQ(text.find("Log cycle"), std::string::npos);
    // The writer stayed registered until its real close.
    std::string close = "P" + std::to_string(spid) + ", P" + std::to_string(me) + " close, now 0 clients\n";
    EXPECT_NE(text.find(close), std::string::npos);
    EXPECT_LT(text.find(" " + writerTag(me) + "05/14 09:05 after\n"), text.find(close));
}

TEST_F(LogServerTest, StalePidFileAndFifoNeverHang) {
    // A pid file naming a process that is alive but no server, and a FIFO nobody reads.
    ASSERT_EQ(mkfifo(".fifo.x.log", 0660), 0);
    FILE* f = fopen(".pid.x.log", "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "%d\n", getppid());
    fclose(f);
    logOptions("P");
    auto start = std::chrono::steady_clock::now();
    ASSERT_NE(logOpen("x.log", 0), nullptr);
    // Within the writer's bound on its wait for a reader; what ended the wait
    // (a server of its own took the FIFO) the checks below show.
    EXPECT_LT(msSince(start), readerWaitLate());
    int spid = server(".pid.x.log");
    EXPECT_NE(spid, getppid());
    EXPECT_TRUE(alive(spid));
    EXPECT_GE(g.fifoFd, 0);
    // The server keeps standard input, output and error, the FIFO and the log only.
    auto openFds = [spid] {
        int count = 0;
        if (DIR* d = opendir(("/proc/" + std::to_string(spid) + "/fd").c_str())) {
            while (struct dirent* e = readdir(d))
                if (e->d_name[0] != '.') ++count;
            closedir(d);
        }
        return count;
    };
    EXPECT_TRUE(testwait::Until([&] { return openFds() == 5; })) << openFds();
    logPrintf("#fresh server\n");
    logClose();
    EXPECT_NE(waitFor("x.log", "05/14 09:05 fresh server\n").find("05/14 09:05 fresh server\n"), std::string::npos);
}

void noteSignal(int) {}

// The shared mappings of a process ("s" in the permissions of its maps).
std::vector<std::string> sharedMappings(int pid) {
    std::vector<std::string> found;
    for (const std::string& l : lines(FileText("/proc/" + std::to_string(pid) + "/maps"))) {
        size_t perms = l.find(' ');
        if (perms != std::string::npos && l.size() > perms + 4 && l[perms + 4] == 's') found.push_back(l);
    }
    return found;
}

// The server keeps nothing of its starter's: no shared memory (a session
// table counts its users by their attachments) and no signal handler (one
// that only notes a TERM would keep the server from ending by it).
TEST_F(LogServerTest, TheServerKeepsNoSegmentAndNoHandlerOfItsStarter) {
    const int seg = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    ASSERT_GE(seg, 0);
    void* at = shmat(seg, nullptr, 0);
    void* mapped = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    struct sigaction noted = {}, before = {};
    noted.sa_handler = noteSignal;
    sigaction(SIGTERM, &noted, &before);
    logOptions("P");
    const bool opened = logOpen("x.log", 0) != nullptr;
    sigaction(SIGTERM, &before, nullptr);
    const int spid = server(".pid.x.log");
    shmid_ds ds = {};
    const int statRc = shmctl(seg, IPC_STAT, &ds);
    const std::vector<std::string> kept = sharedMappings(spid);
    shmdt(at);
    shmctl(seg, IPC_RMID, nullptr);
    if (mapped != MAP_FAILED) munmap(mapped, 4096);
    ASSERT_NE(at, reinterpret_cast<void*>(-1));
    ASSERT_NE(mapped, MAP_FAILED);
    ASSERT_TRUE(opened);
    ASSERT_GE(g.fifoFd, 0);  // the server reads the FIFO: it is past its start
    ASSERT_EQ(statRc, 0);
    EXPECT_EQ(ds.shm_nattch, 1u);  // this process only
    EXPECT_TRUE(kept.empty()) << kept.front();
    kill(spid, SIGTERM);
    EXPECT_TRUE(waitServerGone(spid));
}

TEST_F(LogServerTest, DeadServerIsReplacedAndWritersReconnect) {
    logOptions("P");
    ASSERT_NE(logOpen("x.log", 0), nullptr);
    int first = server(".pid.x.log");
    logPrintf("#one\n");
    ASSERT_TRUE(testwait::FileHolds("x.log", "05/14 09:05 one\n"));
    kill(first, SIGKILL);
    ASSERT_TRUE(waitServerGone(first));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(logPrintf("#two\n"), 1);  // the vanished reader is noticed, a new server takes over
    EXPECT_GE(g.fifoFd, 0);              // and the writer got in, not fell back at the end of its wait
    EXPECT_LT(msSince(start), readerWaitLate());
    int second = server(".pid.x.log");
    EXPECT_NE(second, first);
    EXPECT_TRUE(alive(second));
    logPrintf("#three\n");
    logClose();
    std::string text = waitFor("x.log", "05/14 09:05 three\n");
    EXPECT_NE(text.find("05/14 09:05 three\n"), std::string::npos) << text;
}

// A server started in place of a dead one keeps the ring the options gave,
// though the writer that starts it leaves its own ring to the server: a
// worker forked after the first server started notices the dead server and
// starts the next one, which cycles at the configured size.
TEST_F(LogServerTest, ReplacementServerKeepsTheConfiguredRing) {
    logOptions("P40K");
    ASSERT_NE(logOpen("x.log", 0), nullptr);
    EXPECT_EQ(g.logSize, 0);
    int first = server(".pid.x.log");
    logPrintf("#before\n");
    std::string head = waitFor("x.log", "05/14 09:05 before\n");
    EXPECT_NE(head.find(";  Max log 39K\n"), std::string::npos) << head;
    kill(first, SIGKILL);
    ASSERT_TRUE(waitServerGone(first));
    std::string pad(100, 'r');
    pid_t kid = writer([&] {
        logReOpen();
        for (int i = 0; i < 800; ++i) logPrintf("#ring %d %s\n", i, pad.c_str());
        logClose();
    });
    EXPECT_TRUE(reap(kid));
    int second = server(".pid.x.log");
    EXPECT_NE(second, first);
    logClose();
    std::string text = waitFor("x.log", ", P" + std::to_string(getpid()) + " close, now ");
    EXPECT_NE(text.find("...... Log Server process P" + std::to_string(second) + "  May 14, 2026;  Max log 39K\n"),
              std::string::npos)
        << text.substr(0, 400);
    EXPECT_NE(text.find("....... Log Server wrap around point May 14, 2026\n"), std::string::npos);
    EXPECT_LT(text.size(), 40960u + 4096u);
}

// The server's header and first lines stay at the head of the ring also when
// no read of the FIFO ends at a line end, as when a busy server reads full
// buffers: here every chunk ends inside a line and is read alone.
TEST_F(LogServerTest, TheHeadStaysWhenNoReadEndsALine) {
    logOptions("P40K");
    ASSERT_NE(logOpen("x.log", 0), nullptr);
    const int spid = server(".pid.x.log");
    // Lines of 101 bytes: no chunk end (1000 k) follows a line end for k below 101.
    std::string stream;
    for (int i = 0; stream.size() < 100000; ++i) {
        char line[128];
        snprintf(line, sizeof line, "ring %05d %s\n", i, std::string(89, 'r').c_str());
        stream += line;
    }
    for (size_t at = 0; at + 1000 <= stream.size(); at += 1000) {
        ASSERT_EQ(write(g.fifoFd, stream.data() + at, 1000), 1000);
        // The next chunk only once the server has taken this one.
        int unread = 1;
        ASSERT_TRUE(testwait::Until([&] { return ioctl(g.fifoFd, FIONREAD, &unread) == 0 && unread == 0; }))
            << unread;
    }
    ASSERT_EQ(write(g.fifoFd, "\n", 1), 1);
    logClose();
    const std::string text = waitFor("x.log", ", P" + std::to_string(getpid()) + " close, now ");
    const std::string head = " ..........09:05:07 ...... Log Server process P" + std::to_string(spid) +
                             "  May 14, 2026;  Max log 39K\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_NE(text.find("....... Log Server wrap around point May 14, 2026\n"), std::string::npos);
    EXPECT_LT(text.size(), 40960u + 4096u);
}

// A log the server cannot write is told to the operator's channel once, and
// no server is started for every line that follows.
TEST_F(LogServerTest, UnwritableLogIsToldOnceAndNotRetried) {
    ASSERT_EQ(mkdir("x.log", 0700), 0);   // a directory: nobody can write it as the log
    logOperatorChannel("zwtest", (dir_ + "/told.log").c_str());
    logOptions("P");
    // The writer's wait for a reader lengthened to the tests' event bound:
    // a wait that ends sooner ended when the server did.
    g.readerWaitMs = static_cast<int>(testwait::kEventBound.count());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(logOpen("x.log", 0), nullptr);
    EXPECT_LT(msSince(start), readerWait());
    for (int i = 0; i < 20; ++i) logPrintf("#line %d\n", i);
    std::string told = waitFor("told.log", "logserver: ERROR open x.log [Is a directory]\n");
    size_t first = told.find("logserver: ERROR open x.log [Is a directory]\n");
    EXPECT_NE(first, std::string::npos) << told;
    EXPECT_EQ(told.find("logserver: ERROR", first + 1), std::string::npos) << told;
    EXPECT_NE(told.find(" zwtest P" + std::to_string(getpid()) + ": ERROR 21: Opening x.log; Is a directory\n"),
              std::string::npos)
        << told;
}

TEST_F(LogServerTest, CycleRecordAndRingWrap) {
    ASSERT_EQ(mkdir("special", 0700), 0);
    setenv("LOGPRINTSPECIAL", (dir_ + "/special").c_str(), 1);
    logOptions("32K");
    ASSERT_NE(logOpen("x.log", 0), nullptr);
    EXPECT_EQ(g.logSpecialName, dir_ + "/special");
    EXPECT_TRUE(g.bPrimary());
    int spid = server("special/.pid");
    ASSERT_TRUE(alive(spid));
    EXPECT_TRUE(exists("special/.fifo"));
    int me = getpid();
    std::string pad(60, 'r');
    std::string stod = " ..........09:05:07 ";
    std::string special = dir_ + "/special";
    for (int i = 0; i < 10; ++i) logPrintf("#head %d %s\n", i, pad.c_str());
    logCyclePoint();
    std::string cycleLine =
        stod + " Log cycle 0 on May 14, 2026;\n" + stod + "  Log Special " + special + "; Max Log 31K\n";
    EXPECT_NE(waitFor("x.log", cycleLine).find(cycleLine), std::string::npos);
    for (int i = 0; i < 500; ++i) logPrintf("#ring %d %s\n", i, pad.c_str());
    // A forked writer is not the primary: it sends no cycle record.
    pid_t kid = writer([&] {
        logReOpen();
        logCyclePoint();
        _exit(g.bPrimary() ? 1 : 0);
    });
    EXPECT_TRUE(reap(kid));
    logClose();
    unsetenv("LOGPRINTSPECIAL");
    std::string text = waitFor("x.log", ", P" + std::to_string(me) + " close, now ");
    EXPECT_EQ(text.substr(0, text.find('\n', text.find('\n') + 1) + 1),
              stod + "...... Log Server process P" + std::to_string(spid) + "  May 14, 2026\n" + stod +
                  "...... Log special: " + special + ";  Max log 31K\n");
    // The pass overwrote the cycle line; the forked writer added none.
    EXPECT_EQ(text.find(" Log cycle "), std::string::npos);
    EXPECT_NE(text.find("\n\n" + stod + "....... Log Server wrap around point May 14, 2026\n\n"), std::string::npos);
    std::string atod = "A..........09:05:07 ";
    EXPECT_NE(text.find("\n" + atod + "....... Log Server:  log cycle 1  May 14, 2026;\n" + atod + "  Log Special " +
                        special + "; Max Log 31K\n"),
              std::string::npos);
    EXPECT_NE(text.find("\nA" + writerTag(me) + "05/14 09:05 ring"), std::string::npos);
    // The lines before the cycle point survive every pass.
    for (int i = 0; i < 10; ++i)
        EXPECT_NE(text.find(" " + writerTag(me) + "05/14 09:05 head " + std::to_string(i) + " "), std::string::npos);
    EXPECT_LT(text.size(), 32768u + 4096u);
}

}  // namespace
