// Monitor messages over queues and memory units that the tests create (and
// always remove), against a stand-in monitor process.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/numstore.h"
#include "common/shmunit.h"
#include "common/zatmsg.h"
#include "common/zatmsg_internal.h"
#include "common/zatrun_env.h"
#include "log_test_util.h"
#include "tests/support/wait.h"

namespace {

const uint32_t kPage = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
const uint32_t kLocalPages = 4, kBufferPages = 64;

// Functions the stand-in monitor knows besides the library's own.
enum {
    kEcho = 70,      // -> status, then length and byte sum of each string parameter
    kFail = 71,      // -> status 7
    kSilent = 72,    // no confirmation at all
    kSignal = 73,    // (signal, tag): the signal to the sender, 0.1 s later -> status, tag
    kForwarded = 74, // -> status, the last forwarded CDA (first 64 bytes) and its length
    kDelayed = 75,   // (milliseconds, tag): -> status, tag after that time
    kUnanswered = 76, // (silent, tag): no confirmation when silent is not 0, else -> status, tag;
                      // kSilentRung: below
    kHeld = 77,       // (signal, tag): the signal to the sender at once, the confirmation held back;
                      // signal 0: every held confirmation in turn, then -> status, tag;
                      // kBehind, kBehindRung: below
    kRelease = 78,    // (unused, tag): every held confirmation in turn, then -> status, tag
};

// kHeld's first parameter for a monitor one answer behind: every held
// confirmation in turn, then this one held back; kBehindRung: the same, and
// SIGALRM to the sender once it has taken what is queued for it.
constexpr int kBehind = -1, kBehindRung = -2;

// kUnanswered's first parameter for a confirmation lost for good: none is
// sent, and SIGALRM goes to the sender at once, ending its wait.
constexpr int kSilentRung = -1;

// A request meant to be answered waits for that as long as for any event.
const int kAnswered = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(testwait::kEventBound).count());

// A request to the stand-in with two int parameters.
zatmsg request(int func, int32_t first, int32_t tag) {
    zatmsg m;
    initMsg(&m);
    m.func = static_cast<int16_t>(func);
    putPrmInt(&m, first);
    putPrmInt(&m, tag);
    return m;
}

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

struct Segments {
    std::vector<int> ids;
    int make(size_t bytes) {
        const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id >= 0) ids.push_back(id);
        return id;
    }
    ~Segments() {
        for (int id : ids) shmctl(id, IPC_RMID, nullptr);
    }
};

// A process of the test, killed and reaped when the test ends.
struct Child {
    pid_t pid = -1;
    void stop() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    ~Child() { stop(); }
};

// A process that sends sig to this one after `firstUs` microseconds and, when
// `everyUs` is not 0, again at that interval until it is stopped.
void signalFrom(Child* c, int sig, useconds_t firstUs, useconds_t everyUs) {
    const pid_t me = getpid();
    logForceFlush();
    c->pid = fork();
    ASSERT_GE(c->pid, 0);
    if (c->pid != 0) return;
    usleep(firstUs);
    for (;;) {
        kill(me, sig);
        if (everyUs == 0) _exit(0);
        usleep(everyUs);
    }
}

uint32_t byteSum(const void* p, int n) {
    uint32_t sum = 0;
    for (int i = 0; i < n; ++i) sum += static_cast<const unsigned char*>(p)[i];
    return sum;
}

// The stand-in monitor: hands out the I/O and CDA buffers as page runs of
// unit 2 (growing one moves it and keeps its content) and answers the test
// functions above. Ends after 20 idle seconds or when its queue goes.
[[noreturn]] void monitorLoop(int q) {
    struct Buf {
        uint32_t offset = 0, size = 0;
    } bufs[2];
    std::string forwarded;
    std::vector<std::pair<int, zatmsg>> held;  // with the queue each goes to
    for (;;) {
        zatmsg req;
        const int rc = recvIndication(q, &req, true, 20);
        if (rc < 0) _exit(0);
        if (rc > 0) continue;
        zatmsg rep;
        initMsg(&rep);
        rep.pri = req.pid;
        rep.pid = getpid();
        rep.func = req.func;
        switch (req.func) {
            case ZATF_IO_BUFFER:
            case ZATF_CDA_BUFFER: {
                Buf& b = bufs[req.func == ZATF_IO_BUFFER ? 0 : 1];
                uint32_t want = static_cast<uint32_t>(getPrmInt(&req, 1));
                if (b.size == 0 && want == 0) want = kPage;
                if (want > b.size) {
                    const uint32_t at = pmAlloc(2, want, getpid() & 0x7fff);
                    if (at == 0) {
                        putPrmInt(&rep, -5);
                        break;
                    }
                    const uint32_t size = (want + kPage - 1) / kPage * kPage;
                    if (b.size) {
                        memcpy(pmMap(true, 2, at, size, nullptr), pmMap(true, 2, b.offset, b.size, nullptr), b.size);
                        pmFree(2, b.offset, nullptr);
                    }
                    b = Buf{at, size};
                }
                putPrmInt(&rep, 0);
                putPrmInt(&rep, 2);
                putPrmInt(&rep, static_cast<int32_t>(b.offset));
                putPrmInt(&rep, static_cast<int32_t>(b.size));
                break;
            }
            case ZATF_CDA_FORWARD: {
                const auto* cda = static_cast<const char*>(pmMap(true, 2, bufs[1].offset, bufs[1].size, nullptr));
                forwarded.assign(cda, static_cast<size_t>(getPrmInt(&req, 1)));
                putPrmInt(&rep, 0);
                break;
            }
            case kEcho:
                putPrmInt(&rep, 0);
                for (int i = 1; i <= getNumPrms(&req); ++i) {
                    if (getPrmType(&req, i) != PRM_STR) continue;
                    const int n = getPrmLen(&req, i);
                    const void* p = getPrmPtr(&req, i);
                    const unsigned char* t = getPrm(&req, i);
                    uint16_t type;
                    memcpy(&type, t + 2, 2);
                    const uint32_t at = static_cast<uint32_t>(getPrmAdrs(&req, i));
                    if (type == PRM_STR_LOCAL) p = static_cast<char*>(pmMap(true, 1, 0, 0, nullptr)) + at;
                    if (type == PRM_STR_IO || type == PRM_STR_BIG) {
                        p = static_cast<char*>(pmMap(true, 2, bufs[0].offset, bufs[0].size, nullptr)) + at;
                    }
                    putPrmInt(&rep, n);
                    putPrmInt(&rep, static_cast<int32_t>(byteSum(p, n)));
                }
                break;
            case kFail: putPrmInt(&rep, 7); break;
            case kSilent: continue;
            case kSignal:
                kill(req.pid, getPrmInt(&req, 1));
                usleep(100000);
                putPrmInt(&rep, 0);
                putPrmInt(&rep, getPrmInt(&req, 2));
                break;
            case kDelayed:
                usleep(static_cast<useconds_t>(getPrmInt(&req, 1)) * 1000);
                putPrmInt(&rep, 0);
                putPrmInt(&rep, getPrmInt(&req, 2));
                break;
            case kUnanswered:
                if (getPrmInt(&req, 1) == kSilentRung) kill(req.pid, SIGALRM);
                if (getPrmInt(&req, 1) != 0) continue;
                putPrmInt(&rep, 0);
                putPrmInt(&rep, getPrmInt(&req, 2));
                break;
            case kHeld:
            case kRelease: {
                putPrmInt(&rep, 0);
                putPrmInt(&rep, getPrmInt(&req, 2));
                const int first = req.func == kHeld ? getPrmInt(&req, 1) : 0;
                if (first > 0) {
                    kill(req.pid, first);
                    held.emplace_back(req.qid, rep);
                    continue;
                }
                for (const auto& h : held) sndmsg(h.first, &h.second, true);
                held.clear();
                if (first == 0) break;
                if (first == kBehindRung) {
                    testwait::Until([&] {
                        msqid_ds ds = {};
                        return msgctl(req.qid, IPC_STAT, &ds) == 0 && ds.msg_qnum == 0;
                    });
                    kill(req.pid, SIGALRM);
                }
                held.emplace_back(req.qid, rep);
                continue;
            }
            case kForwarded:
                putPrmInt(&rep, 0);
                putPrmStr(&rep, forwarded.data(), forwarded.size() < 64 ? static_cast<int>(forwarded.size()) : 64);
                putPrmInt(&rep, static_cast<int32_t>(forwarded.size()));
                break;
            default: putPrmInt(&rep, -1); break;
        }
        sndmsg(req.qid, &rep, true);
    }
}

class ZatMsgTest : public LogTest {
protected:
    void SetUp() override {
        LogTest::SetUp();
        ASSERT_NE(logOpen("q.log", 0), nullptr);
        zatSig = ZatSigRecord{};
        unsetenv("ZATVMEM");
    }
    void TearDown() override {
        resetAlarm();
        resetsig(SIGALRM);
        resetsig(SIGUSR1);
        resetsig(SIGTERM);
        setBaseLvmu(nullptr);
        unmapIoBuffer();
        unmapCdaBuffer();
        zatMsgSetMonitor(-1, 0, -1);
        zatmsg_detail::setOwedLifetime(zatmsg_detail::kWaitBound);
        monitor_.stop();
        destroyVmu(nullptr);
        unsetenv("ZATVMEM");
        LogTest::TearDown();
    }
    std::string logText() {
        logForceFlush();
        return FileText("q.log");
    }
    // The monitor's memory: a global area with the unit table, the local area
    // (unit 1) and the unit the buffers come from (unit 2, with a page map).
    void attachUnits() {
        const int global = segs_.make(kPage);
        const int local = segs_.make(kLocalPages * kPage);
        const int buffers = segs_.make(kBufferPages * kPage);
        ASSERT_GE(global, 0);
        ASSERT_GE(local, 0);
        ASSERT_GE(buffers, 0);
        void* g = shmat(global, nullptr, 0);
        ASSERT_NE(g, reinterpret_cast<void*>(-1));
        const vmu units[3] = {{VMU_SHM, static_cast<uint32_t>(global), kPage},
                              {VMU_SHM, static_cast<uint32_t>(local), kLocalPages * kPage},
                              {VMU_SHM, static_cast<uint32_t>(buffers), kBufferPages * kPage}};
        for (int i = 0; i < 3; ++i) vmuStore(units[i], static_cast<char*>(g) + VMU_TABLE_OFFSET + i * VMU_DESC_SIZE);
        shmdt(g);
        char env[32];
        snprintf(env, sizeof env, "S%x", static_cast<unsigned>(global));
        setenv("ZATVMEM", env, 1);
        ASSERT_TRUE(setupVmu(true, nullptr));
        ASSERT_TRUE(pmInit(2, kBufferPages * kPage));
    }
    // Units, queues and the stand-in monitor, registered as this process's monitor.
    void startMonitor() {
        attachUnits();
        monitorQ_ = queues_.make();
        myQ_ = queues_.make();
        ASSERT_GE(monitorQ_, 0);
        ASSERT_GE(myQ_, 0);
        logForceFlush();
        monitor_.pid = fork();
        ASSERT_GE(monitor_.pid, 0);
        if (monitor_.pid == 0) monitorLoop(monitorQ_);
        zatMsgSetMonitor(monitorQ_, monitor_.pid, myQ_);
        setAlarm(kAnswered);  // a broken stand-in ends a wait with SIGALRM instead of hanging
    }
    // Has the stand-in send every confirmation it holds back and waits until
    // it has: its answer to a request of its own queue comes after them.
    void releaseHeld() {
        if (releaseQ_ < 0) releaseQ_ = queues_.make();
        ASSERT_GE(releaseQ_, 0);
        zatmsg m = request(kRelease, 0, 0);
        setAlarm(kAnswered);
        ASSERT_EQ(zatSendRcv(monitorQ_, monitor_.pid, &m, releaseQ_), 0);
        resetAlarm();
    }
    char* localArea() { return static_cast<char*>(pmMap(true, VMU_LOCAL, 0, 0, nullptr)); }
    // The line logged when a late confirmation of the stand-in's is dropped.
    std::string lateLine(int func) const {
        char line[128];
        snprintf(line, sizeof line, "zatSendRcv: late confirmation of %-10s from P%d dropped\n", funcName(func),
                 monitor_.pid);
        return line;
    }
    // Sends request(func, first, tag) to the stand-in with zatSendChkR under
    // an alarm of alarmSecs: true when it was answered, which must be with
    // its own confirmation; a request that fails must come back as it was sent.
    bool ownAnswer(int func, int32_t first, int32_t tag, int alarmSecs) {
        setAlarm(alarmSecs);
        zatmsg m = request(func, first, tag);
        const int rc = zatSendChkR(&m);
        resetAlarm();
        EXPECT_TRUE(rc == 0 || rc == -1) << rc;
        EXPECT_EQ(m.pid, rc == 0 ? monitor_.pid : getpid()) << "request " << tag;
        EXPECT_EQ(getPrmInt(&m, 2), tag) << "request " << tag;
        return rc == 0;
    }

    Queues queues_;
    Segments segs_;
    Child monitor_;
    int monitorQ_ = -1, myQ_ = -1, releaseQ_ = -1;
};

uint16_t native16(const unsigned char* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

uint32_t native32(const unsigned char* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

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
    m.pri = getpid();
    m.pid = 0x01020304;
    m.qid = q;
    m.func = 12;
    m.subfunc = -3;
    m.mid = 99;
    m.index = 0x0a0b0c0d;

    // The monitor's record in the processor's order; only numbers in a data word are big-endian.
    unsigned char body[ZATMSG_MAX];
    ASSERT_EQ(zatmsgPack(&m, body), 24 + m.len);
    EXPECT_EQ(native32(body), 0x01020304u);
    EXPECT_EQ(native32(body + 8), 99u);
    EXPECT_EQ(native16(body + 12), 12);
    EXPECT_EQ(native16(body + 14), 0xfffd);
    EXPECT_EQ(native16(body + 16), 6);
    EXPECT_EQ(native16(body + 18), m.len);
    EXPECT_EQ(native32(body + 20), 0x0a0b0c0du);
    const unsigned char* d = body + 24;
    const unsigned char charData[4] = {'x', 0, 0, 0}, shortData[4] = {0xff, 0xfe, 0, 0};
    const unsigned char intData[4] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(native16(d), 1);
    EXPECT_EQ(native16(d + 2), PRM_CHAR);
    EXPECT_EQ(0, memcmp(d + 4, charData, 4));
    EXPECT_EQ(native16(d + 8), 2);
    EXPECT_EQ(native16(d + 10), PRM_SHORT);
    EXPECT_EQ(0, memcmp(d + 12, shortData, 4));
    EXPECT_EQ(native16(d + 16 + 2), PRM_INT);
    EXPECT_EQ(0, memcmp(d + 20, intData, 4));
    EXPECT_EQ(native16(d + 32), 6);
    EXPECT_EQ(native16(d + 34), PRM_STR);
    EXPECT_EQ(native32(d + 36), 0u);
    EXPECT_EQ(0, memcmp(d + 40, "hello\0\0\0", 8));

    ASSERT_EQ(sndmsg(q, &m, false), 0);
    zatmsg r;
    ASSERT_EQ(recvConf(q, &r), 0);
    EXPECT_EQ(r.pid, 0x01020304);
    EXPECT_EQ(r.qid, q);
    EXPECT_EQ(r.func, 12);
    EXPECT_EQ(r.subfunc, -3);
    EXPECT_EQ(r.mid, 99);
    EXPECT_EQ(r.index, 0x0a0b0c0d);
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
    const uint16_t tooLong = 200;
    memcpy(m.text, &tooLong, 2);
    EXPECT_EQ(getPrm(&m, 1), nullptr);
    EXPECT_EQ(getPrmInt(&m, 2), 0);
    char out[8];
    EXPECT_EQ(getPrmStr(&m, 1, out, sizeof out), -1);
}

TEST_F(ZatMsgTest, StringsGoInlineByOffsetOrThroughTheIoBuffer) {
    startMonitor();
    char* local = localArea();
    ASSERT_NE(local, nullptr);
    strcpy(local + 100, "short");
    memset(local + 200, 'L', 40);
    setBaseLvmu(local);

    zatmsg m;
    initMsg(&m);
    ASSERT_EQ(putPrmStr(&m, local + 100, 5), 0);  // in the local area but short: inline
    ASSERT_EQ(putPrmStr(&m, local + 200, 40), 0);  // in the local area: its offset
    std::string outside(3000, 'o');
    ASSERT_EQ(putPrmStr(&m, outside.data(), 3000), 0);  // into the I/O buffer of one page
    uint32_t ioSize = 0;
    const char* io = static_cast<const char*>(getIoBuffer(&ioSize));
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(ioSize, kPage);
    std::string more(3000, 'm');
    ASSERT_EQ(putPrmStr(&m, more.data(), 3000), 0);  // 6000 bytes: the buffer grows first
    std::string big(70000, 'b');
    big[69999] = 'e';
    ASSERT_EQ(putPrmStr(&m, big.data(), 70000), 0);  // over 65000 bytes: type 10
    EXPECT_EQ(m.index, 76000);
    const char* grown = static_cast<const char*>(getIoBuffer(&ioSize));
    EXPECT_GE(ioSize, 76000u);
    EXPECT_NE(grown, io);  // moved, content kept
    EXPECT_EQ(std::string(grown, 3000), outside);

    EXPECT_NE(getPrmPtr(&m, 1), nullptr);
    EXPECT_EQ(getPrmAdrs(&m, 2), 200);
    EXPECT_EQ(getPrmSafePtr(&m, 2), local + 200);
    EXPECT_EQ(getPrmAdrs(&m, 3), 0);
    EXPECT_EQ(getPrmAdrs(&m, 4), 3000);
    EXPECT_EQ(getPrmAdrs(&m, 5), 6000);
    EXPECT_EQ(getPrmLen(&m, 5), 70000);
    EXPECT_EQ(getPrmSafePtr(&m, 5), grown + 6000);

    // The monitor finds every string where the descriptors say.
    m.func = kEcho;
    ASSERT_EQ(zatSendChkR(&m), 0);
    ASSERT_EQ(getNumPrms(&m), 11);
    const std::pair<int, uint32_t> seen[] = {{5, byteSum("short", 5)}, {40, 40 * 'L'}, {3000, 3000 * 'o'},
                                            {3000, 3000 * 'm'}, {70000, byteSum(big.data(), 70000)}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(getPrmInt(&m, 2 + 2 * i), seen[i].first) << i;
        EXPECT_EQ(static_cast<uint32_t>(getPrmInt(&m, 3 + 2 * i)), seen[i].second) << i;
    }

    // Offsets that the monitor sends are followed only inside the buffer.
    struct Case {
        uint16_t type;
        uint32_t size, off;
        bool reachable;
    } cases[] = {{PRM_STR_IO, 14, 0, true}, {PRM_STR_IO, 14, ioSize - 10, false},
                 {PRM_STR_BIG, 10, 4, true}, {PRM_STR_BIG, ioSize, 200, false},
                 {PRM_STR_LOCAL, 8, kLocalPages * kPage - 8, true}, {PRM_STR_LOCAL, 9, kLocalPages * kPage - 8, false}};
    for (const Case& c : cases) {
        initMsg(&m);
        const uint16_t head[2] = {static_cast<uint16_t>(c.type == PRM_STR_BIG ? 0 : c.size), c.type};
        memcpy(m.text, head, 4);
        if (c.type == PRM_STR_BIG) {
            const uint32_t block[2] = {c.size, c.off};
            memcpy(m.text + 8, block, 8);
            m.len = 16;
        } else {
            memcpy(m.text + 4, &c.off, 4);
            m.len = 8;
        }
        m.prms = 1;
        EXPECT_EQ(getPrmLen(&m, 1), static_cast<int>(c.size));
        const char* base = c.type == PRM_STR_LOCAL ? local : grown;
        EXPECT_EQ(getPrmSafePtr(&m, 1), c.reachable ? base + c.off : nullptr) << c.type << " " << c.off;
    }
}

TEST_F(ZatMsgTest, WithoutAMonitorLongStringsAreRefused) {
    attachUnits();
    setBaseLvmu(localArea());
    zatmsg m;
    initMsg(&m);
    std::string text(100, 't');
    EXPECT_EQ(putPrmStr(&m, text.data(), 100), -1);
    const std::string log = logText();
    EXPECT_NE(log.find("zatSendChkR: no monitor to send dF#60      to\n"), std::string::npos) << log;
    EXPECT_NE(log.find("putPrmStr: 100 bytes do not fit in the I/O buffer at 0\n"), std::string::npos) << log;
    EXPECT_EQ(getIoBuffer(nullptr), nullptr);
    EXPECT_EQ(sendReq(&m), -1);
}

TEST_F(ZatMsgTest, RequestVariantsWaitCheckAndReturn) {
    startMonitor();
    zatmsg m;
    initMsg(&m);
    m.func = kEcho;
    putPrmStr(&m, "abc", 3);
    const zatmsg request = m;

    // zatSend does not wait: the confirmation is still queued afterwards.
    ASSERT_EQ(zatSend(&m), 0);
    EXPECT_EQ(m.pri, monitor_.pid);
    EXPECT_EQ(m.pid, getpid());
    EXPECT_EQ(m.qid, myQ_);
    zatmsg r;
    ASSERT_EQ(recvConf(myQ_, &r), 0);
    EXPECT_EQ(r.pid, monitor_.pid);
    EXPECT_EQ(getPrmInt(&r, 2), 3);

    // zatSendChk checks the status and leaves the message as it was.
    m = request;
    EXPECT_EQ(zatSendChk(&m), 0);
    EXPECT_EQ(0, memcmp(&m, &request, sizeof m));
    m.func = kFail;
    EXPECT_EQ(zatSendChk(&m), 7);
    EXPECT_NE(logText().find("dF#71     : monitor status 7\n"), std::string::npos);

    // zatSendChkR hands back the confirmation; apiSend does the same while the monitor runs.
    m = request;
    EXPECT_EQ(zatSendChkR(&m), 0);
    EXPECT_EQ(getNumPrms(&m), 3);
    m = request;
    EXPECT_EQ(apiSend(&m), 0);
    EXPECT_EQ(getPrmInt(&m, 3), static_cast<int32_t>(byteSum("abc", 3)));

    // No confirmation at all: the alarm ends the wait.
    setAlarm(1);
    m = request;
    m.func = kSilent;
    EXPECT_EQ(zatSendChk(&m), -1);
    EXPECT_NE(logText().find("dF#72     : wait for the confirmation ended by signal 14\n"), std::string::npos);
    EXPECT_EQ(waitsig(false), SIGALRM);

    // A monitor that is gone is not waited for.
    kill(monitor_.pid, SIGKILL);
    waitpid(monitor_.pid, nullptr, 0);
    const pid_t gone = monitor_.pid;
    monitor_.pid = -1;
    m = request;
    EXPECT_EQ(apiSend(&m), -1);
    EXPECT_NE(logText().find("apiSend: monitor P" + std::to_string(gone) + " is not running\n"), std::string::npos);
}

TEST_F(ZatMsgTest, AConfirmationIsNeverTakenForAnotherRequests) {
    startMonitor();
    ASSERT_EQ(zatcatchsig(SIGUSR1), 0);
    ASSERT_EQ(zatcatchsig(SIGTERM), 0);

    // A signal is handled, stays recorded, and the wait goes on.
    zatmsg m = request(kSignal, SIGUSR1, 111);
    EXPECT_EQ(zatSendChkR(&m), 0);
    EXPECT_EQ(getPrmInt(&m, 2), 111);
    EXPECT_EQ(waitsig(false), SIGUSR1);

    // A shutdown signal ends the wait; the confirmation that still comes is
    // dropped by the next request of the same function, which gets its own.
    m = request(kHeld, SIGTERM, 222);
    EXPECT_EQ(zatSendChkR(&m), -1);
    EXPECT_EQ(waitsig(false), SIGTERM);
    m = request(kHeld, 0, 333);
    EXPECT_EQ(zatSendChkR(&m), 0);
    EXPECT_EQ(getPrmInt(&m, 2), 333);
    EXPECT_NE(logText().find(lateLine(kHeld)), std::string::npos) << logText();

    // blockedSend is not ended by a signal recorded before it, nor by one it holds.
    raise(SIGUSR1);
    m = request(kSignal, SIGTERM, 444);
    EXPECT_EQ(blockedSend(&m), 0);
    EXPECT_EQ(getPrmInt(&m, 2), 444);
    EXPECT_EQ(waitsig(false), SIGUSR1);
    EXPECT_EQ(waitsig(false), SIGTERM);  // delivered when blockedSend returned
    EXPECT_EQ(waitsig(false), 0);

    // A confirmation with the right function from another process, queued
    // before the request, is dropped before it is sent.
    zatmsg forged = request(kDelayed, 0, 999);
    forged.pri = getpid();
    forged.pid = getpid();
    ASSERT_EQ(sndmsg(myQ_, &forged, false), 0);
    m = request(kDelayed, 0, 555);
    EXPECT_EQ(zatSendChkR(&m), 0);
    EXPECT_EQ(getPrmInt(&m, 2), 555);
    EXPECT_EQ(m.pid, monitor_.pid);
    char line[128];
    snprintf(line, sizeof line, "zatSendRcv: %-10s from P%d, queued before the request, dropped\n", "dF#75",
             getpid());
    EXPECT_NE(logText().find(line), std::string::npos) << logText();
}

using testwait::Occurrences;

// The line a sender logs when its sends that do not wait found q full.
std::string fullQueueReport(int q) { return "Q" + std::to_string(q) + " has 1 messages"; }

// In a child of the test: waits until the test's log reports q full once
// more than `seen` times.
void waitForReport(int q, size_t seen) {
    testwait::Until([&] { return Occurrences(FileText("q.log"), fullQueueReport(q)) > seen; });
}

// The stand-in's queue made full by a message it never reads, taken away by
// the emptier once the sender has given up the sends that do not wait (and
// reported the queue).
void fillUntilReported(int q, Child* emptier) {
    msqid_ds ds;
    ASSERT_EQ(msgctl(q, IPC_STAT, &ds), 0);
    ds.msg_qbytes = 64;  // the filler's 48 bytes leave no room for a request of 40
    ASSERT_EQ(msgctl(q, IPC_SET, &ds), 0);
    zatmsg filler;
    initMsg(&filler);
    filler.pri = 1;
    putPrmStr(&filler, "filler", 6);
    putPrmInt(&filler, 0);
    ASSERT_EQ(sndmsg(q, &filler, false), 0);
    logForceFlush();
    const size_t seen = Occurrences(FileText("q.log"), fullQueueReport(q));
    emptier->pid = fork();
    ASSERT_GE(emptier->pid, 0);
    if (emptier->pid == 0) {
        waitForReport(q, seen);
        struct {
            long type;
            unsigned char body[ZATMSG_MAX];
        } w;
        msgrcv(q, &w, sizeof w.body, 1, IPC_NOWAIT);
        _exit(0);
    }
}

int64_t micros(const timeval& t) { return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec; }

TEST_F(ZatMsgTest, TheCallersAlarmSurvivesAFullQueue) {
    startMonitor();
    using std::chrono::steady_clock;
    const auto us = [](steady_clock::duration d) {
        return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    };

    // A later alarm is put aside for the library's own bound and given back
    // with the time it had left.
    auto start = steady_clock::now();
    setAlarm(60);
    Child emptier;
    fillUntilReported(monitorQ_, &emptier);
    zatmsg m = request(kDelayed, 0, 1);
    EXPECT_EQ(zatSendChkR(&m), 0);
    EXPECT_EQ(getPrmInt(&m, 2), 1);
    itimerval left;
    getitimer(ITIMER_REAL, &left);
    const int64_t spent = us(steady_clock::now() - start);
    EXPECT_GE(micros(left.it_value), 60000000 - spent);
    EXPECT_LE(micros(left.it_value), 60000000);
    EXPECT_EQ(waitsig(false), 0);  // the library's alarm never rang
    emptier.stop();

    // A sooner alarm bounds the whole request: the send and the wait after
    // it, which it ends before the confirmation comes.
    start = steady_clock::now();
    setAlarm(6);
    fillUntilReported(monitorQ_, &emptier);
    m = request(kHeld, kBehind, 2);
    EXPECT_EQ(blockedSend(&m), -1);
    EXPECT_TRUE(testwait::TookTheBound(steady_clock::now() - start, std::chrono::seconds(6)));
    EXPECT_EQ(waitsig(false), SIGALRM);
    const std::string log = logText();
    EXPECT_NE(log.find("Msg sent ok\n"), std::string::npos) << log;
    EXPECT_NE(log.find("dF#77     : wait for the confirmation ended by signal 14\n"), std::string::npos) << log;

    // Its confirmation comes late and is not taken for the next one.
    EXPECT_TRUE(ownAnswer(kHeld, 0, 3, kAnswered));
}

// In the tests below the stand-in answers in turn, each confirmation carrying
// its request's tag: a request either gets its own confirmation or fails with
// no data (ownAnswer checks both). The stand-in rings the alarms that end the
// waits and holds confirmations back until a later request comes, so that
// each scenario takes the same order of events on a busy machine. A late
// confirmation that comes after the next request is sent is not that
// request's answer.
TEST_F(ZatMsgTest, AnswersDoNotShiftWhenAConfirmationComesLate) {
    startMonitor();
    const struct {
        int first;
        bool answered;
    } steps[] = {
        {SIGALRM, false},      // its confirmation comes after its wait
        {kBehindRung, false},  // its wait ends holding request 1's confirmation
        {0, true},             // request 2's comes first, then its own
        {0, true},
    };
    int tag = 0;
    for (const auto& s : steps) EXPECT_EQ(ownAnswer(kHeld, s.first, ++tag, kAnswered), s.answered) << tag;
    EXPECT_EQ(Occurrences(logText(), "may be an earlier request's: none taken\n"), 1u) << logText();
}

// Requests answered at once after one that is never answered: each holds a
// confirmation that may be the owed one and fails, until that request is
// older than the bound (shortened here); then the next takes its own. That
// one may have taken the given-up one, had it come after all, so the
// requests after it hold theirs until it is older than the bound in turn;
// then every request takes its own: the one that never came is forgotten.
TEST_F(ZatMsgTest, AnOwedConfirmationIsGivenUpAfterTheWaitBound) {
    startMonitor();
    const std::chrono::seconds bound(2);
    zatmsg_detail::setOwedLifetime(static_cast<int>(bound.count()));
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_FALSE(ownAnswer(kUnanswered, 1, 1, 1));
    int tag = 1;
    EXPECT_TRUE(testwait::Until([&] {
        const bool answered = ownAnswer(kUnanswered, 0, ++tag, 1);
        // The clock read after the request: the request looked at the owed
        // one no later, and the owed one's request was sent after `sent`.
        if (std::chrono::steady_clock::now() - sent < bound) {
            EXPECT_FALSE(answered) << tag;
        }
        return answered;
    }));
    EXPECT_TRUE(testwait::Until([&] { return ownAnswer(kUnanswered, 0, ++tag, 1); }));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(ownAnswer(kUnanswered, 0, ++tag, kAnswered)) << tag;
    char line[128];
    snprintf(line, sizeof line, "zatSendRcv: an earlier confirmation of %-10s from P%d never came: given up\n",
             "dF#76", monitor_.pid);
    EXPECT_NE(logText().find(line), std::string::npos) << logText();
}

// A monitor that loses confirmations for good (as one that restarts does),
// one and then fifty, and answers at once afterwards: requests may fail while
// a lost one may still come, but from two bounds (shortened here) after the
// last lost one every request gets its own, however many were lost, and no
// request ever gets another's.
TEST_F(ZatMsgTest, LostConfirmationsAreForgottenWithinTwoBounds) {
    startMonitor();
    const std::chrono::seconds bound(1);
    zatmsg_detail::setOwedLifetime(static_cast<int>(bound.count()));
    int tag = 0;
    for (int lost : {1, 50}) {
        SCOPED_TRACE(lost);
        for (int i = 0; i < lost; ++i) EXPECT_FALSE(ownAnswer(kUnanswered, kSilentRung, ++tag, kAnswered)) << tag;
        // Read after the last lost request was sent and given its date.
        const auto lastLost = std::chrono::steady_clock::now();
        // A request that fails here holds its own confirmation until its alarm.
        while (std::chrono::steady_clock::now() - lastLost <= 2 * bound) ownAnswer(kUnanswered, 0, ++tag, 1);
        for (int i = 0; i < 5; ++i) {
            if (!ownAnswer(kUnanswered, 0, ++tag, kAnswered)) {
                ADD_FAILURE() << "request " << tag << " failed two bounds after the last lost one";
                break;
            }
        }
    }
}

// A busy monitor: many requests in a row end by their alarms (the stand-in
// rings them), then it answers them all in turn after the next one is sent.
// That one settles every owed confirmation and takes its own; so do the
// requests after it. (The bound is lengthened: on a busy machine the test
// may take longer than the library's.)
TEST_F(ZatMsgTest, EveryOwedConfirmationIsKeptWithinTheBound) {
    startMonitor();
    zatmsg_detail::setOwedLifetime(10 * kAnswered);
    const std::string late = lateLine(kHeld);
    int tag = 0;
    size_t lateSoFar = 0;
    for (int ended : {9, 12}) {
        SCOPED_TRACE(ended);
        for (int i = 0; i < ended; ++i) EXPECT_FALSE(ownAnswer(kHeld, SIGALRM, ++tag, kAnswered)) << tag;
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(ownAnswer(kHeld, 0, ++tag, kAnswered)) << tag;
        lateSoFar += static_cast<size_t>(ended);
        EXPECT_EQ(Occurrences(logText(), late), lateSoFar) << logText();
    }
    EXPECT_EQ(logText().find("never came: given up"), std::string::npos) << logText();
}

// A late confirmation that is queued before the next request goes out is
// dropped, whether or not that request's own confirmation comes within its
// wait, and also once its request is older than the bound (shortened to
// nothing here: nothing but the drop keeps it from being taken). Dropped as
// late, or as one no longer owed once two bounds (of nothing) have passed.
TEST_F(ZatMsgTest, ALateConfirmationQueuedBeforeTheNextRequestIsDropped) {
    startMonitor();
    zatmsg_detail::setOwedLifetime(0);
    int tag = 0;
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered);
        EXPECT_FALSE(ownAnswer(kHeld, SIGALRM, ++tag, kAnswered));
        releaseHeld();
        EXPECT_EQ(ownAnswer(kHeld, answered ? 0 : SIGALRM, ++tag, kAnswered), answered);
        if (answered) continue;
        releaseHeld();
        EXPECT_TRUE(ownAnswer(kHeld, 0, ++tag, kAnswered));
    }
    char unowed[128];
    snprintf(unowed, sizeof unowed, "zatSendRcv: %-10s from P%d, queued before the request, dropped\n",
             funcName(kHeld), monitor_.pid);
    const std::string log = logText();
    EXPECT_EQ(Occurrences(log, lateLine(kHeld)) + Occurrences(log, unowed), 3u) << log;
}

// A monitor that answers later than the bound, after the owed confirmations
// were given up (the bound shortened to nothing for them): the request whose
// wait meets one may take it as its own, and no other request takes another's.
// Its own confirmation comes before the next request is sent, or the monitor
// stays one answer behind, sending each confirmation only when the next
// request comes, until a request finds none held back.
TEST_F(ZatMsgTest, AConfirmationLaterThanTheBoundCostsOneAnswerAtMost) {
    startMonitor();
    const struct {
        int givenUp;
        bool behind;
    } cases[] = {{1, false}, {1, true}, {2, false}, {2, true}};
    int tag = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.givenUp) + (c.behind ? " behind" : " queued"));
        for (int i = 0; i < c.givenUp; ++i) EXPECT_FALSE(ownAnswer(kHeld, SIGALRM, ++tag, kAnswered));
        zatmsg_detail::setOwedLifetime(0);
        std::vector<int> notOwn;
        for (int i = 0; i < 5; ++i) {
            const bool behind = c.behind && i < 4;
            // Behind, a request after the first can only fail: its wait ends by the alarm.
            setAlarm(behind && i > 0 ? 1 : kAnswered);
            zatmsg m = request(kHeld, behind ? kBehind : 0, ++tag);
            const int rc = zatSendChkR(&m);
            resetAlarm();
            zatmsg_detail::setOwedLifetime(zatmsg_detail::kWaitBound);  // only the ones before are given up
            if (!behind) {
                EXPECT_EQ(rc, 0) << tag;
                releaseHeld();  // its own confirmation, queued now, if it took another
            }
            if (rc == 0 && getPrmInt(&m, 2) != tag) notOwn.push_back(tag);
        }
        EXPECT_TRUE(notOwn.empty() || notOwn.back() != tag) << "the last request";
        EXPECT_LE(notOwn.size(), 1u) << "first answered with another's: request " << notOwn.front();
    }
    const std::string log = logText();
    EXPECT_EQ(Occurrences(log, "may be one given up: taken, its own owed\n"), 4u) << log;
    EXPECT_EQ(log.find("queued before the request, dropped"), std::string::npos) << log;
}

// A late confirmation of one function that comes while a request of another
// waits is counted as come: the next request of its own function does not
// wait for it.
TEST_F(ZatMsgTest, ALateConfirmationIsCountedWhenAnotherFunctionsWaitMeetsIt) {
    startMonitor();
    EXPECT_FALSE(ownAnswer(kHeld, SIGALRM, 1, kAnswered));
    EXPECT_TRUE(ownAnswer(kRelease, 0, 2, kAnswered));  // request 1's confirmation comes first
    EXPECT_TRUE(ownAnswer(kHeld, 0, 3, kAnswered));
    const std::string log = logText();
    EXPECT_EQ(Occurrences(log, lateLine(kHeld)), 1u) << log;
    EXPECT_EQ(log.find("wanted"), std::string::npos) << log;
}

// A process forked while a confirmation is owed owes none of it: that one
// comes to its parent.
TEST_F(ZatMsgTest, AForkedProcessOwesNothingOfItsParents) {
    startMonitor();
    EXPECT_FALSE(ownAnswer(kHeld, SIGALRM, 1, kAnswered));
    logForceFlush();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setAlarm(kAnswered);
        zatmsg m = request(kHeld, 0, 2);
        const int rc = zatSendChkR(&m);
        _exit(rc == 0 && getPrmInt(&m, 2) == 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(testwait::Reaped(child, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << logText();
}

TEST_F(ZatMsgTest, TheIoBufferGrowsWithRoomToSpare) {
    startMonitor();
    setBaseLvmu(localArea());
    // One page does not hold the string; the buffer grows to its end plus
    // 256 bytes, which takes a third page.
    std::string text(2 * kPage - 100, 's');
    zatmsg m;
    initMsg(&m);
    ASSERT_EQ(putPrmStr(&m, text.data(), static_cast<int>(text.size())), 0);
    uint32_t size = 0;
    ASSERT_NE(getIoBuffer(&size), nullptr);
    EXPECT_EQ(size, 3 * kPage);
}

TEST_F(ZatMsgTest, CdaBufferIsPassedForward) {
    startMonitor();
    uint32_t size = 0;
    char* cda = static_cast<char*>(getCdaBuffer(&size));
    ASSERT_NE(cda, nullptr);
    EXPECT_EQ(size, kPage);
    ASSERT_EQ(passCdaForward("hello world", 11), 0);
    EXPECT_EQ(std::string(cda, 11), "hello world");
    const void* copy = getCdaLocal(&size);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, cda);
    EXPECT_EQ(std::string(static_cast<const char*>(copy), 11), "hello world");

    zatmsg m;
    initMsg(&m);
    m.func = kForwarded;
    ASSERT_EQ(zatSendChkR(&m), 0);
    char text[80];
    EXPECT_EQ(getPrmStrsz(&m, 2, text, sizeof text), 11);
    EXPECT_STREQ(text, "hello world");

    // A CDA larger than the buffer grows it first.
    std::string big(3 * kPage, 'c');
    memcpy(&big[0], "start", 5);
    ASSERT_EQ(passCdaForward(big.data(), static_cast<uint32_t>(big.size())), 0);
    copy = getCdaLocal(&size);
    EXPECT_GE(size, big.size());
    EXPECT_EQ(std::string(static_cast<const char*>(copy), big.size()), big);
    initMsg(&m);
    m.func = kForwarded;
    ASSERT_EQ(zatSendChkR(&m), 0);
    EXPECT_EQ(getPrmStrsz(&m, 2, text, sizeof text), 64);
    EXPECT_EQ(getPrmInt(&m, 3), static_cast<int32_t>(big.size()));

    // Without a mapping the next use asks the monitor again.
    unmapCdaBuffer();
    ASSERT_NE(getCdaBuffer(&size), nullptr);
    EXPECT_GE(size, big.size());
    EXPECT_EQ(setCdaBufferSize(100 * kPage), -1);  // more than the unit holds
    EXPECT_NE(logText().find("dF#61     : monitor status -5\n"), std::string::npos);
}

TEST_F(ZatMsgTest, ReceivedLengthsAreCheckedAgainstTheHeader) {
    const int q = queues_.make();
    ASSERT_GE(q, 0);
    // A header that says 10 bytes of text: 24 + 10, or 4 more, is a message.
    const struct {
        int sent;
        bool taken;
    } cases[] = {{34, true}, {38, true}, {30, false}, {36, false}, {42, false}};
    for (const auto& c : cases) {
        struct {
            long type;
            unsigned char body[60];
        } w = {};
        w.type = getpid();
        const int16_t len = 10, prms = 1, func = 4;
        memcpy(w.body + 12, &func, 2);
        memcpy(w.body + 16, &prms, 2);
        memcpy(w.body + 18, &len, 2);
        ASSERT_EQ(msgsnd(q, &w, static_cast<size_t>(c.sent), 0), 0);
        zatmsg r;
        initMsg(&r);
        EXPECT_EQ(recvIndication(q, &r, false, 0), c.taken ? 0 : -2) << c.sent;
        EXPECT_EQ(r.func, c.taken ? 4 : 0) << c.sent;
        char line[80];
        snprintf(line, sizeof line, "PROBLEM msgrcv: got %d expected 34; len:10 prms:1\n", c.sent);
        EXPECT_EQ(logText().find(line) != std::string::npos, !c.taken) << c.sent;
    }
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

TEST_F(ZatMsgTest, NoMessageIsLostToASignalThatFollowsIt) {
    const int q = queues_.make();
    ASSERT_GE(q, 0);
    ASSERT_EQ(zatcatchsig(SIGUSR1), 0);
    // Signals keep coming, some of them while msgrcv hands over a message.
    Child pest;
    signalFrom(&pest, SIGUSR1, 0, 20);
    zatmsg m;
    initMsg(&m);
    m.pri = getpid();
    int sent = 0, received = 0;
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 400; ++i, ++sent) ASSERT_EQ(sndmsg(q, &m, false), 0);
        for (int rc = 0; rc >= 0;) {
            zatmsg r;
            rc = recvIndication(q, &r, false, 0);
            if (rc == 0) ++received;
        }
    }
    pest.stop();
    EXPECT_EQ(received, sent);
}

TEST_F(ZatMsgTest, RequestAndConfirmSkipsOtherReplies) {
    const int monitorQ = queues_.make();
    const int myQ = queues_.make();
    ASSERT_GE(monitorQ, 0);
    ASSERT_GE(myQ, 0);
    logForceFlush();
    monitor_.pid = fork();
    ASSERT_GE(monitor_.pid, 0);
    if (monitor_.pid == 0) {
        // Stand-in monitor: answer first with another function, then with
        // the right one as if from another process, then confirm.
        zatmsg req;
        if (recvConf(monitorQ, &req) != 0) _exit(1);
        zatmsg rep;
        initMsg(&rep);
        rep.pri = req.pid;
        rep.pid = getpid();
        rep.func = static_cast<int16_t>(req.func + 1);
        sndmsg(req.qid, &rep, true);
        rep.func = req.func;
        rep.pid = req.pid;
        sndmsg(req.qid, &rep, true);
        rep.pid = getpid();
        putPrmInt(&rep, getPrmInt(&req, 1) * 2);
        sndmsg(req.qid, &rep, true);
        _exit(0);
    }
    zatmsg m;
    initMsg(&m);
    m.func = 7;
    putPrmInt(&m, 21);
    setAlarm(kAnswered);
    ASSERT_EQ(zatSendRcv(monitorQ, monitor_.pid, &m, myQ), 0);
    resetAlarm();
    EXPECT_EQ(m.func, 7);
    EXPECT_EQ(getPrmInt(&m, 1), 42);
    const struct {
        const char* func;
        int pid;
    } skipped[] = {{"dF#8", monitor_.pid}, {"dF#7", getpid()}};
    for (const auto& k : skipped) {
        char line[128];
        snprintf(line, sizeof line, "zatSendRcv: wanted %-10s from P%d, got %-10s from P%d\n", "dF#7",
                 monitor_.pid, k.func, k.pid);
        EXPECT_NE(logText().find(line), std::string::npos) << logText();
    }
}

TEST_F(ZatMsgTest, AFullQueueIsReportedThenWaitedFor) {
    const int q = queues_.make();
    ASSERT_GE(q, 0);
    msqid_ds ds;
    ASSERT_EQ(msgctl(q, IPC_STAT, &ds), 0);
    ds.msg_qbytes = 40;  // room for one message of 36 bytes
    ASSERT_EQ(msgctl(q, IPC_SET, &ds), 0);
    zatmsg m;
    initMsg(&m);
    m.pri = 1;
    m.func = 5;
    putPrmStr(&m, "abc", 3);
    ASSERT_EQ(sndmsg(q, &m, false), 0);
    logForceFlush();
    Child reader;
    reader.pid = fork();
    ASSERT_GE(reader.pid, 0);
    if (reader.pid == 0) {
        waitForReport(q, 0);  // the sends that do not wait have given up
        struct {
            long type;
            unsigned char body[ZATMSG_MAX];
        } w;
        msgrcv(q, &w, sizeof w.body, 0, 0);
        _exit(0);
    }
    EXPECT_EQ(sendReqQid(q, &m), 0);
    itimerval left;
    getitimer(ITIMER_REAL, &left);
    EXPECT_FALSE(timerisset(&left.it_value));  // the library's alarm is gone with the send
    const std::string log = logText();
    EXPECT_NE(log.find("Q" + std::to_string(q) + " has 1 messages totaling 36 bytes (Max 40)\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Msg sent ok\n"), std::string::npos) << log;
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
    const std::string hist = FileText("log/HISTORY");
    snprintf(line, sizeof line, " sndmsg     msgsnd to Q%d func 9 failed: %s (sendmsg)\n", gone,
             strerror(EINVAL));
    EXPECT_NE(hist.find(line), std::string::npos) << hist;
    unsetenv("ZATROOT");
    zatfiles(ZATFILES_RESET);
}

TEST_F(ZatMsgTest, SignalsAreRecordedInTheirRing) {
    ASSERT_EQ(zatcatchsig(SIGUSR1), 0);
    ASSERT_EQ(zatcatchsig(SIGUSR2), 0);
    // No second signal breaks into a handler that records one (and may jump);
    // a fault still reaches the crash handler.
    for (int sig : {SIGUSR1, SIGUSR2}) {
        struct sigaction act = {};
        ASSERT_EQ(sigaction(sig, nullptr, &act), 0);
        for (int other : {SIGALRM, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGHUP, SIGINT})
            EXPECT_EQ(sigismember(&act.sa_mask, other), 1) << sig << " " << other;
        EXPECT_EQ(sigismember(&act.sa_mask, SIGSEGV), 0) << sig;
    }
    raise(SIGUSR1);
    raise(SIGUSR2);
    EXPECT_EQ(zatSig.shutdown, 1);
    EXPECT_EQ(zatSig.hangup, 0);
    EXPECT_EQ(waitsig(false), SIGUSR1);
    EXPECT_EQ(waitsig(false), SIGUSR2);
    EXPECT_EQ(waitsig(false), 0);
    raise(SIGUSR1);
    raise(SIGUSR1);
    for (int i = 0; i < 8; ++i) raise(SIGUSR2);  // the ring keeps the last eight
    for (int i = 0; i < 8; ++i) EXPECT_EQ(waitsig(false), SIGUSR2) << i;
    EXPECT_EQ(waitsig(false), 0);
    // Waiting: a recorded signal comes back at once, else the next one that
    // arrives; the signal mask is left as it was.
    raise(SIGUSR1);
    EXPECT_EQ(waitsig(true), SIGUSR1);
    Child sender;
    signalFrom(&sender, SIGUSR2, 100000, 0);
    setAlarm(kAnswered);
    EXPECT_EQ(waitsig(true), SIGUSR2);
    resetAlarm();
    sender.stop();
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGUSR2));
    // A signal during a wait ends it with the signal's number.
    const int q = queues_.make();
    ASSERT_GE(q, 0);
    ASSERT_EQ(zatcatchcld(), 0);
    logForceFlush();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(3);
    zatmsg r;
    setAlarm(kAnswered);
    EXPECT_EQ(recvConf(q, &r), SIGCHLD);
    resetAlarm();
    EXPECT_EQ(zatSig.childPid, child);
    EXPECT_EQ(WEXITSTATUS(zatSig.childStatus), 3);
    EXPECT_FALSE(pidAlive(child));
    EXPECT_TRUE(pidAlive(getpid()));
    resetsig(SIGCHLD);
    resetsig(SIGUSR2);
}

TEST_F(ZatMsgTest, DiagnosticsAndHistory) {
    const char* a = funcName(12);
    const char* b = funcName(-300);
    const char* c = funcName(0);
    EXPECT_STREQ(a, "dF#12     ");
    EXPECT_STREQ(b, "DF#300    ");
    EXPECT_STREQ(c, "dF#0      ");
    EXPECT_STREQ(funcName(259), "dF#259    ");
    EXPECT_STREQ(b, "DF#300    ");  // three buffers in turn
    EXPECT_STREQ(funcName(INT32_MIN), "DF#2147483648");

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
    const std::string hist = FileText("log/HISTORY");  // dated with the real clock
    ASSERT_EQ(hist.size(), std::strlen("yyyy/mm/dd hh:mm tagged     queue 5 full (sendmsg)\n"));
    EXPECT_EQ(hist.substr(16), " tagged     queue 5 full (sendmsg)\n");
    unsetenv("ZATROOT");
    zatfiles(ZATFILES_RESET);
}

}  // namespace
