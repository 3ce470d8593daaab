// Monitor messages over queues that the tests create (and always remove).
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "common/numstore.h"
#include "common/zatmsg.h"
#include "common/zatrun_env.h"
#include "log_test_util.h"

namespace {

struct Queues {
    std::vector<int> ids;
    int make() {
        const int id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        if (id >= 0) ids.push_back(id);
        return id;
    }
    ~Queues() {
        for (int id : ids) msgctl(id, IPC_RMID, nullptr);
    }
};

// A stand-in monitor process, killed and reaped when the test ends.
struct Child {
    pid_t pid = -1;
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

class ZatMsgTest : public LogTest {
protected:
    void SetUp() override {
        LogTest::SetUp();
        ASSERT_NE(logOpen("q.log", 0), nullptr);
        zatSig = ZatSigRecord{};
    }
    void TearDown() override {
        resetAlarm();
        resetsig(SIGALRM);
        setBaseLvmu(nullptr, 0);
        setIoBufferArea(nullptr, 0);
        LogTest::TearDown();
    }
    std::string logText() {
        logForceFlush();
        return slurp("q.log");
    }
    Queues queues_;
};

TEST_F(ZatMsgTest, ParametersRoundTripThroughAQueue) {
    const int q = queues_.make();
    ASSERT_GE(q, 0);
    zatmsg m;
    initMsg(&m);
    ASSERT_EQ(putPrmChar(&m, 'x'), 0);
    ASSERT_EQ(putPrmShort(&m, -2), 0);
    ASSERT_EQ(putPrmInt(&m, 0x12345678), 0);
    ASSERT_EQ(putPrmLong(&m, -7), 0);
    ASSERT_EQ(putPrmStr(&m, "hello", -1), 0);   // with its NUL: 6 bytes, padded to 8
    ASSERT_EQ(putPrmStr(&m, "abc", 3), 0);
    EXPECT_EQ(m.len, 8 * 6 + 8 + 4);
    // Descriptors are big-endian: size, type, data.
    const unsigned char want[8] = {0, 2, 0, 1, 0xff, 0xfe, 0, 0};
    EXPECT_EQ(0, memcmp(m.text + 8, want, 8));
    m.pri = getpid();
    m.func = 12;
    m.subfunc = -3;
    m.mid = 99;
    ASSERT_EQ(sndmsg(q, &m, false), 0);

    zatmsg r;
    ASSERT_EQ(recvConf(q, &r), 0);
    EXPECT_EQ(r.func, 12);
    EXPECT_EQ(r.subfunc, -3);
    EXPECT_EQ(r.mid, 99);
    ASSERT_EQ(getNumPrms(&r), 6);
    EXPECT_EQ(getPrmChar(&r, 1), 'x');
    EXPECT_EQ(getPrmShort(&r, 2), -2);
    EXPECT_EQ(getPrmInt(&r, 3), 0x12345678);
    EXPECT_EQ(getPrmLong(&r, 4), -7);
    const int lens[] = {1, 2, 4, 4, 6, 3};
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(getPrmLen(&r, i), lens[i - 1]) << i;
    EXPECT_EQ(getPrmType(&r, 5), PRM_STR);
    char s[16];
    EXPECT_EQ(getPrmStrsz(&r, 5, s, sizeof s), 6);
    EXPECT_STREQ(s, "hello");
    EXPECT_EQ(getPrmStrsz(&r, 6, s, 3), 2);  // room for two and the NUL
    EXPECT_STREQ(s, "ab");
    EXPECT_EQ(getPrmStr(&r, 3, s, sizeof s), -1);  // not a string
    EXPECT_EQ(getPrm(&r, 7), nullptr);
    EXPECT_EQ(getPrm(&r, 0), nullptr);
}

TEST_F(ZatMsgTest, TheParameterAreaIsBounded) {
    zatmsg m;
    initMsg(&m);
    char big[600];
    memset(big, 'a', sizeof big);
    EXPECT_EQ(putPrmStr(&m, big, 505), -1);  // does not fit inline
    EXPECT_EQ(putPrmStr(&m, big, 496), 0);    // 8 + 496 = 504: full
    EXPECT_EQ(putPrmInt(&m, 1), -1);
    EXPECT_NE(logText().find("putPrmStr: 505 bytes do not fit in the message\n"), std::string::npos);

    // A descriptor whose inline size runs past the text in use is not followed.
    initMsg(&m);
    putPrmStr(&m, "abcd", 4);
    putPrmInt(&m, 5);
    mstushort(200, m.text);
    EXPECT_EQ(getPrm(&m, 1), nullptr);
    EXPECT_EQ(getPrmInt(&m, 2), 0);
    char out[8];
    EXPECT_EQ(getPrmStr(&m, 1, out, sizeof out), -1);
}

TEST_F(ZatMsgTest, StringsInSharedAreasAreReachedOnlyWithinThem) {
    static char local[64] = "in the local area";
    std::vector<char> io(70100, '.');
    setBaseLvmu(local, sizeof local);
    setIoBufferArea(io.data(), static_cast<uint32_t>(io.size()));
    zatmsg m;
    initMsg(&m);
    ASSERT_EQ(putPrmStr(&m, local, 17), 0);  // passed as its offset
    ASSERT_EQ(putPrmStr(&m, "short", 5), 0);  // inline
    const char other[] = "a string outside every area, too long";
    ASSERT_EQ(putPrmStr(&m, other, 37), 0);  // copied into the I/O buffer
    std::vector<char> big(65001, 'b');
    ASSERT_EQ(putPrmStr(&m, big.data(), 65001), 0);  // the same, as a big string
    EXPECT_EQ(m.index, 37 + 65001);
    EXPECT_EQ(putPrmStr(&m, big.data(), 6000), -1);  // no room left
    EXPECT_NE(logText().find("putPrmStr: 6000 bytes do not fit in the I/O buffer at 65038\n"),
              std::string::npos);

    EXPECT_EQ(getPrmAdrs(&m, 1), 0);
    EXPECT_EQ(getPrmPtr(&m, 1), nullptr);
    EXPECT_EQ(getPrmSafePtr(&m, 1), local);
    char s[40];
    EXPECT_EQ(getPrmStrsz(&m, 2, s, sizeof s), 5);
    EXPECT_STREQ(s, "short");
    EXPECT_EQ(getPrmStrsz(&m, 3, s, sizeof s), 37);
    EXPECT_STREQ(s, other);
    EXPECT_EQ(getPrmType(&m, 4), PRM_STR);
    EXPECT_EQ(getPrmLen(&m, 4), 65001);
    EXPECT_EQ(getPrmAdrs(&m, 4), 37);
    EXPECT_EQ(getPrmSafePtr(&m, 4), io.data() + 37);

    // Offsets that the monitor sends are followed only inside the I/O buffer.
    struct Case {
        uint16_t type;
        uint32_t size, off;
        bool reachable;
    } cases[] = {{PRM_STR_IO, 14, 0, true}, {PRM_STR_IO, 14, 70090, false},
                 {PRM_STR_BIG, 10, 4, true}, {PRM_STR_BIG, 70000, 200, false}};
    for (const Case& c : cases) {
        initMsg(&m);
        unsigned char* d = m.text;
        mstushort(c.type == PRM_STR_BIG ? 0 : c.size, d);
        mstushort(c.type, d + 2);
        if (c.type == PRM_STR_BIG) {
            mstuint(c.size, d + 8);
            mstuint(c.off, d + 12);
            m.len = 16;
        } else {
            mstuint(c.off, d + 4);
            m.len = 8;
        }
        m.prms = 1;
        EXPECT_EQ(getPrmLen(&m, 1), static_cast<int>(c.size));
        EXPECT_EQ(getPrmSafePtr(&m, 1), c.reachable ? io.data() + c.off : nullptr) << c.type << " " << c.off;
    }
}

TEST_F(ZatMsgTest, MalformedMessagesAreDroppedAndLogged) {
    const int q = queues_.make();
    ASSERT_GE(q, 0);
    struct {
        long type;
        unsigned char body[40];
    } w = {};
    w.type = getpid();
    mstshort(10, w.body + 18);  // len 10, but 30 bytes sent
    mstshort(1, w.body + 16);
    ASSERT_EQ(msgsnd(q, &w, 30, 0), 0);
    zatmsg good;
    initMsg(&good);
    good.pri = getpid();
    good.func = 4;
    ASSERT_EQ(sndmsg(q, &good, false), 0);
    zatmsg r;
    ASSERT_EQ(recvIndication(q, &r, false, 0), 0);
    EXPECT_EQ(r.func, 4);
    EXPECT_NE(logText().find("PROBLEM msgrcv: got 30 expected 34; len:10 prms:1\n"), std::string::npos);
}

TEST_F(ZatMsgTest, ReceiveWithoutWaitingTimesOutAndErrors) {
    const int q = queues_.make();
    ASSERT_GE(q, 0);
    zatmsg r;
    EXPECT_EQ(recvIndication(q, &r, false, 0), -2);
    EXPECT_EQ(recvIndication(q, &r, true, 1), -1);  // one second alarm
    const int gone = queues_.make();
    msgctl(gone, IPC_RMID, nullptr);
    EXPECT_EQ(recvIndication(gone, &r, false, 0), -3);
    char line[96];
    snprintf(line, sizeof line, "recvIndication: Errno %d %s on Q%d\n", EINVAL, strerror(EINVAL), gone);
    EXPECT_NE(logText().find(line), std::string::npos);
}

TEST_F(ZatMsgTest, RequestAndConfirmSkipsOtherReplies) {
    const int monitorQ = queues_.make();
    const int myQ = queues_.make();
    ASSERT_GE(monitorQ, 0);
    ASSERT_GE(myQ, 0);
    logForceFlush();
    Child monitor;
    monitor.pid = fork();
    ASSERT_GE(monitor.pid, 0);
    if (monitor.pid == 0) {
        // Stand-in monitor: answer first with another function, then confirm.
        zatmsg req;
        if (recvConf(monitorQ, &req) != 0) _exit(1);
        zatmsg rep;
        initMsg(&rep);
        rep.pri = req.pid;
        rep.pid = getpid();
        rep.func = static_cast<int16_t>(req.func + 1);
        sndmsg(req.qid, &rep, true);
        rep.func = req.func;
        putPrmInt(&rep, getPrmInt(&req, 1) * 2);
        sndmsg(req.qid, &rep, true);
        _exit(0);
    }
    zatmsg m;
    initMsg(&m);
    m.func = 7;
    putPrmInt(&m, 21);
    setAlarm(10);  // a broken stand-in ends the wait with SIGALRM instead of hanging
    ASSERT_EQ(zatSendRcv(monitorQ, monitor.pid, &m, myQ), 0);
    resetAlarm();
    EXPECT_EQ(m.func, 7);
    EXPECT_EQ(getPrmInt(&m, 1), 42);
    char line[128];
    snprintf(line, sizeof line, "zatSendRcv: wanted %-10s from P%d, got %-10s from P%d\n", "dF#7",
             monitor.pid, "dF#8", monitor.pid);
    EXPECT_NE(logText().find(line), std::string::npos) << logText();
}

TEST_F(ZatMsgTest, SendsToARemovedQueueFailAndAreRecorded) {
    ASSERT_EQ(mkdir("log", 0700), 0);
    setenv("ZATROOT", dir_.c_str(), 1);
    zatfiles(ZATFILES_RESET);
    const int gone = queues_.make();
    ASSERT_GE(gone, 0);
    msgctl(gone, IPC_RMID, nullptr);
    zatmsg m;
    initMsg(&m);
    m.pri = 1;
    m.func = 9;
    EXPECT_EQ(sendReqQid(gone, &m), -1);
    setMsgReturnOnError(true);
    EXPECT_EQ(sendResponse(gone, &m), -1);  // returns instead of ending the process
    setMsgReturnOnError(false);
    char line[128];
    snprintf(line, sizeof line, "sendReqQid Q%d is gone: %s\n", gone, strerror(EINVAL));
    const std::string log = logText();
    EXPECT_NE(log.find(line), std::string::npos) << log;
    snprintf(line, sizeof line, "sendResponse to Q%d failed: %s\n", gone, strerror(EINVAL));
    EXPECT_NE(log.find(line), std::string::npos) << log;
    const std::string hist = slurp("log/HISTORY");
    snprintf(line, sizeof line, " sndmsg     msgsnd to Q%d func 9 failed: %s (sendmsg)\n", gone,
             strerror(EINVAL));
    EXPECT_NE(hist.find(line), std::string::npos) << hist;
    unsetenv("ZATROOT");
    zatfiles(ZATFILES_RESET);
}

TEST_F(ZatMsgTest, SignalsAreRecordedInTheirRing) {
    ASSERT_EQ(zatcatchsig(SIGUSR1), 0);
    ASSERT_EQ(zatcatchsig(SIGUSR2), 0);
    raise(SIGUSR1);
    raise(SIGUSR2);
    EXPECT_EQ(zatSig.shutdown, 1);
    EXPECT_EQ(zatSig.hangup, 0);
    EXPECT_EQ(waitsig(false), SIGUSR1);
    EXPECT_EQ(waitsig(false), SIGUSR2);
    EXPECT_EQ(waitsig(false), 0);
    for (int i = 0; i < 10; ++i) raise(SIGUSR1);  // the ring keeps the last seven
    int n = 0;
    while (waitsig(false) != 0) ++n;
    EXPECT_EQ(n, 7);
    // A signal during a wait ends it with the signal's number.
    const int q = queues_.make();
    ASSERT_GE(q, 0);
    ASSERT_EQ(zatcatchcld(), 0);
    logForceFlush();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(3);
    zatmsg r;
    setAlarm(10);
    EXPECT_EQ(recvConf(q, &r), SIGCHLD);
    resetAlarm();
    EXPECT_EQ(zatSig.childPid, child);
    EXPECT_EQ(WEXITSTATUS(zatSig.childStatus), 3);
    EXPECT_FALSE(pidAlive(child));
    EXPECT_TRUE(pidAlive(getpid()));
    resetsig(SIGCHLD);
    resetsig(SIGUSR1);
    resetsig(SIGUSR2);
}

TEST_F(ZatMsgTest, DiagnosticsAndHistory) {
    const char* a = funcName(12);
    const char* b = funcName(-300);
    const char* c = funcName(0);
    EXPECT_STREQ(a, "dF#12     ");
    EXPECT_STREQ(b, "DF#300    ");
    EXPECT_STREQ(c, "dF#0      ");
    EXPECT_STREQ(funcName(5), "dF#5      ");
    EXPECT_STREQ(b, "DF#300    ");  // three buffers in turn

    const int q = queues_.make();
    ASSERT_GE(q, 0);
    zatmsg m;
    initMsg(&m);
    m.pri = 1;
    putPrmStr(&m, "abc", 3);  // 8 + 4 bytes of text
    ASSERT_EQ(sndmsg(q, &m, false), 0);
    reportOnQue(q);
    msqid_ds ds;
    ASSERT_EQ(msgctl(q, IPC_STAT, &ds), 0);
    char lines[200];
    snprintf(lines, sizeof lines,
             "Q%d has 1 messages totaling 36 bytes (Max %d)\n%13sQ%d last snd P%d, last rcv P0\n", q,
             static_cast<int>(ds.msg_qbytes), "", q, static_cast<int>(getpid()));
    EXPECT_NE(logText().find(lines), std::string::npos) << logText();

    ASSERT_EQ(mkdir("log", 0700), 0);
    setenv("ZATROOT", dir_.c_str(), 1);
    zatfiles(ZATFILES_RESET);
    printHistory("tagged", "queue %d full", 5);
    EXPECT_NE(logText().find("tagged     queue 5 full\n"), std::string::npos);
    const std::string hist = slurp("log/HISTORY");  // dated with the real clock
    ASSERT_EQ(hist.size(), std::strlen("yyyy/mm/dd hh:mm tagged     queue 5 full (sendmsg)\n"));
    EXPECT_EQ(hist.substr(16), " tagged     queue 5 full (sendmsg)\n");
    unsetenv("ZATROOT");
    zatfiles(ZATFILES_RESET);
}

}  // namespace
