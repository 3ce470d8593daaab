// zatsim: a simulated session server for the gateway's tests and demo.
//
// It listens on a loopback port as one named LOCAP, greets every connection
// with HELLO, accepts sessions, and answers program starts, screen inputs and
// HubTX reads as the transaction's scenario file says. It records every
// packet it receives and sends in a log that tests read. Command line and
// scenario format: README.md.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sim_scenario.h"
#include "sim_wire.h"

using namespace zatsim;

namespace {

const uint32_t kMaxMessage = 16u * 1024 * 1024;
const char kFunctionLetters[] = "OVIEAYLMRT01F";

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string portFile;
    std::string locap = "ZATSIM";
    std::string helloLocap;            // another name in HELLO (fault)
    std::string firstPacket = "hello"; // hello|msgo|garbage|short|none
    std::string scenarios = ".";
    std::string formats;
    std::string logPath = "zatsim.log";
    std::string openReply = "accept"; // see README
    int reject = -1;                   // >= 0: answer OPEN with REJECT and this reason
    int dropAfter = 0;                 // > 0: drop a connection when its N-th packet arrives
    int delayMs = 0;                   // delay before every answer
    int timeLimit = 120;               // seconds until the server ends by itself
    bool stamp = false;                // screens carry the session's token (load tests)
    int jitterMs = 0;                  // > 0: every answer up to this much later, at random
    int unsolicited = 0;               // > 0: every N-th answer is followed by an MSGO
    bool cycle = false;                // used-up answers start again at the second (benchmarks)
    // Answer number (counted over all connections from 1) -> fault that
    // replaces or follows that answer (--fault KIND:N).
    std::map<unsigned, std::string> faults;
};

struct Out {
    enum What { Send, Drop, Stall, Await } what = Send;
    int64_t due = 0;
    Bytes bytes;
    std::string note;  // decode for the record ("" for raw wire bytes)
    // Await: nothing after it goes out before this file exists, for at most
    // boundMs from since, the time the wait began.
    std::string path;
    int boundMs = 0;
    int64_t since = -1;
};

struct Conn {
    int fd = -1;
    int id = 0;
    Bytes in;
    int received = 0;
    bool stalled = false;
    bool dead = false;
    std::deque<Out> out;
};

struct Session {
    uint32_t local = 0;
    std::shared_ptr<Scenario> scenario;
    size_t next = 0;
    uint32_t ids[4] = {0, 0, 0, 0};
    bool haveIds = false;
    std::string lastInput;  // screen data of the last screen input (for --stamp)
};

Options opt;
FILE* logFile = nullptr;
volatile sig_atomic_t stopRequested = 0;
std::map<uint32_t, Session> sessions;  // by DTP session id
uint32_t nextDtpId = 0x1001;
std::mt19937 noise(1);  // jitter and unsolicited messages: the same run every time
unsigned answersSent = 0;
unsigned answersStarted = 0;  // every answer (OPEN, program start, input, format), for --fault
const int kHangupDelayMs = 200;
const int kAwaitPollMs = 10;  // how often an awaited file is looked for
const unsigned kReasonNotActive = 10;  // REJECT reason for a session that is not active

int64_t nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void record(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void record(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(logFile, fmt, ap);
    va_end(ap);
    fputc('\n', logFile);
    fflush(logFile);
}

void onSignal(int) { stopRequested = 1; }

// Queues one packet (framed) or raw wire bytes after the connection's last
// queued output, `delay` milliseconds later.
void queue(Conn& c, int64_t& cursor, Out o) {
    o.due = cursor;
    c.out.push_back(std::move(o));
}

void queuePacket(Conn& c, int64_t& cursor, const Bytes& packet) {
    Out o;
    o.bytes = frame(packet);
    o.note = describe(packet);
    queue(c, cursor, std::move(o));
}

int64_t startCursor(const Conn& c) {
    int64_t t = nowMs();
    if (!c.out.empty() && c.out.back().due > t) t = c.out.back().due;
    return t + opt.delayMs;
}

void writeAll(Conn& c, const Bytes& b) {
    size_t done = 0;
    while (done < b.size()) {
        ssize_t n = write(c.fd, b.data() + done, b.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            record("C%d note write failed errno=%d", c.id, errno);
            c.dead = true;
            return;
        }
        done += size_t(n);
    }
}

// An await at the front of the output, when it is due: true once its file
// exists, and what follows then keeps its pace from that moment; else it is
// looked for again a little later (the loop serves the other connections
// meanwhile), and once its bound has passed the connection is dropped.
bool awaited(Conn& c, Out& a, int64_t now) {
    if (a.since < 0) {
        a.since = a.due;
        record("C%d note await %s", c.id, a.path.c_str());
    }
    if (access(a.path.c_str(), F_OK) == 0) {
        record("C%d note await %s: there", c.id, a.path.c_str());
        int64_t waited = now - a.since;
        for (Out& o : c.out) o.due += waited;
        return true;
    }
    if (now - a.since >= a.boundMs) {
        record("C%d note await %s: not there within %d ms; drop", c.id, a.path.c_str(), a.boundMs);
        c.dead = true;
        return false;
    }
    a.due = std::min(now + kAwaitPollMs, a.since + a.boundMs);
    return false;
}

void flushDue(Conn& c) {
    int64_t now = nowMs();
    while (!c.dead && !c.out.empty() && c.out.front().due <= now) {
        if (c.out.front().what == Out::Await && !awaited(c, c.out.front(), now)) break;
        Out o = std::move(c.out.front());
        c.out.pop_front();
        if (o.what == Out::Await) continue;
        if (o.what == Out::Drop) {
            record("C%d drop", c.id);
            c.dead = true;
        } else if (o.what == Out::Stall) {
            record("C%d stall", c.id);
            c.stalled = true;
        } else {
            if (o.note.empty())
                record("C%d send-wire %zu | %s", c.id, o.bytes.size(), hex(o.bytes).c_str());
            else
                record("C%d send %zu %s | %s", c.id, o.bytes.size() - 4, o.note.c_str(),
                       hex(Bytes(o.bytes.begin() + 4, o.bytes.end())).c_str());
            writeAll(c, o.bytes);
        }
    }
}

uint32_t receiverOf(const Action& a, const Session& s) {
    if (a.to == Action::Other) return s.local + 1000;
    if (a.to == Action::Fixed) return a.toValue;
    return s.local;
}

// With --stamp: text + " [S<dtp id> A<answer> I<last input>]" (no blank
// before it when the text is empty). A page shown to the wrong session gives
// itself away by a foreign id or input.
Bytes stamped(const Bytes& text, uint32_t dtpId, const Session& s, size_t step) {
    Bytes out = text;
    if (!opt.stamp) return out;
    char tag[32];
    snprintf(tag, sizeof tag, "[S%04X A%02u I", unsigned(dtpId), unsigned(step));
    std::string t = std::string(text.empty() ? "" : " ") + tag + s.lastInput + "]";
    out.insert(out.end(), t.begin(), t.end());
    return out;
}

Bytes screenPacket(const Action& a, uint32_t dtpId, Session& s, size_t step) {
    uint32_t ids[4] = {dtpId, uint32_t(step), 0x5A5A, 0xA5A5};
    if (a.haveIds) memcpy(ids, a.ids, sizeof ids);
    if (a.to == Action::Own) {
        memcpy(s.ids, ids, sizeof ids);
        s.haveIds = true;
    }
    const char* at = strchr(kFunctionLetters, a.letter);
    unsigned code = (at && a.letter) ? unsigned(at - kFunctionLetters + 1) : 14;
    std::vector<McsParam> params(5);
    params[0].data = a.pib;
    if (params[0].data.size() < a.pibSize) params[0].data.resize(a.pibSize, 0);
    params[1].data = mcsData(a.name, a.terminal, a.size < 0 ? unsigned(a.data.size()) : a.size,
                             a.status, a.count < 0 ? unsigned(a.data.size()) : a.count, a.data);
    params[2].data = a.fcc;
    params[3].data = a.cursor;
    params[4].data = stamped(a.error, dtpId, s, step);
    params.resize(std::min(a.params, params.size()));
    if (a.badParamLength && !params.empty())
        params.back().lengthWord = int(params.back().data.size()) + 1000;
    return mcsoPacket(receiverOf(a, s), ids, 129, code, params);
}

// Starts the next answer on a connection. A fault scheduled for it is
// recorded and, unless it lets the answer go out first, put in its place:
// false then, and nothing more is sent.
bool beginAnswer(Conn& c, int64_t& cursor, bool& hangupAfter) {
    hangupAfter = false;
    auto it = opt.faults.find(++answersStarted);
    if (it == opt.faults.end()) return true;
    const std::string& kind = it->second;
    record("C%d note fault %s at answer %u", c.id, kind.c_str(), answersStarted);
    if (kind == "hangup") {
        hangupAfter = true;
        return true;
    }
    Out o;
    if (kind == "over-limit") {
        o.bytes = {0x01, 0x00, 0x00, 0x01};   // 16 MiB + 1, then silence
        queue(c, cursor, o);
        o = Out();
        o.what = Out::Stall;
    } else {
        o.what = kind == "drop" ? Out::Drop : Out::Stall;
    }
    queue(c, cursor, std::move(o));
    return false;
}

// A hang-up after an answer: the connection is closed a little later, when
// the gateway has gone back to waiting between requests.
void endAnswer(Conn& c, int64_t cursor, bool hangupAfter) {
    if (!hangupAfter) return;
    Out o;
    o.what = Out::Drop;
    cursor += kHangupDelayMs;
    queue(c, cursor, std::move(o));
}

// Runs the next answer group of a session's scenario on a connection.
void answer(Conn& c, uint32_t dtpId, Session& s) {
    int64_t cursor = startCursor(c);
    bool hangup = false;
    if (!beginAnswer(c, cursor, hangup)) return;
    if (opt.jitterMs > 0) cursor += int64_t(noise() % unsigned(opt.jitterMs + 1));
    bool extra = opt.unsolicited > 0 && ++answersSent % unsigned(opt.unsolicited) == 0;
    size_t step = s.next++;
    size_t at = step;
    if (opt.cycle && s.scenario && s.scenario->answers.size() > 1 && at >= s.scenario->answers.size())
        at = 1 + (at - 1) % (s.scenario->answers.size() - 1);
    if (!s.scenario || at >= s.scenario->answers.size()) {
        queuePacket(c, cursor, prenPacket(s.local, ' ', stamped(Bytes(), dtpId, s, step)));
        return endAnswer(c, cursor, hangup);
    }
    for (const Action& a : s.scenario->answers[at]) {
        uint32_t to = receiverOf(a, s);
        switch (a.kind) {
        case Action::Prok: queuePacket(c, cursor, prokPacket()); break;
        case Action::Msgo: queuePacket(c, cursor, msgoPacket()); break;
        case Action::Delay: cursor += a.delayMs; break;
        case Action::Await: {
            Out o;
            o.what = Out::Await;
            o.path = a.awaitPath[0] == '/' ? a.awaitPath : opt.scenarios + "/" + a.awaitPath;
            o.boundMs = a.awaitBoundMs;
            queue(c, cursor, std::move(o));
            break;
        }
        case Action::Screen: queuePacket(c, cursor, screenPacket(a, dtpId, s, step)); break;
        case Action::End:
            queuePacket(c, cursor, prenPacket(to, a.reason,
                                              a.to == Action::Own ? stamped(a.cda, dtpId, s, step) : a.cda));
            break;
        case Action::HubRead: queuePacket(c, cursor, hubReadPacket(to, a.group, a.form)); break;
        case Action::HubSend:
            queuePacket(c, cursor, hubSendPacket(to, a.group, a.form, a.header, a.page));
            break;
        case Action::Close:
            queuePacket(c, cursor, sessionPacket(kClose, dtpId, to, opt.locap, 0));
            break;
        case Action::Raw: queuePacket(c, cursor, a.raw); break;
        case Action::Wire: {
            Out o;
            o.bytes = a.raw;
            queue(c, cursor, std::move(o));
            break;
        }
        case Action::Drop:
        case Action::Stall: {
            Out o;
            o.what = a.kind == Action::Drop ? Out::Drop : Out::Stall;
            queue(c, cursor, std::move(o));
            break;
        }
        }
    }
    if (extra) queuePacket(c, cursor, msgoPacket());
    endAnswer(c, cursor, hangup);
}

bool readFile(const std::string& path, Bytes& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

std::string lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return s;
}

// Answers a screen-format request with the definition bytes of a format file,
// behind the 68-byte description. Without a file the record is only the
// description, which the gateway takes as "no such format".
void answerFormat(Conn& c, Session& s, const Bytes& p) {
    unsigned len = get16(p, 48);
    std::string name = strip(getText(p, 52, std::min(len, 64u)));
    std::string path;
    if (s.scenario && s.scenario->formats.count(name)) {
        path = s.scenario->formats[name];
        if (!path.empty() && path[0] != '/') path = opt.scenarios + "/" + path;
    } else if (!opt.formats.empty()) {
        path = opt.formats + "/" + lower(name) + ".t3z";
    }
    Bytes def;
    bool found = !path.empty() && readFile(path, def);
    record("C%d note format \"%s\" %s %s", c.id, name.c_str(), found ? "from" : "missing",
           path.c_str());
    Bytes desc(68, 0);
    desc[0] = 1;
    putText(desc, 1, "SIMGROUP", 8);
    putText(desc, 9, name, 8);
    const unsigned char date[6] = {56, 3, 7, 9, 5, 0};
    memcpy(&desc[20], date, 6);
    putText(desc, 28, "zatsim format", 40);
    std::vector<McsParam> params(2);
    params[0].data.assign(name.begin(), name.end());
    params[1].data = desc;
    appendBytes(params[1].data, def);
    uint32_t ids[4] = {s.ids[0], s.ids[1], s.ids[2], s.ids[3]};
    int64_t cursor = startCursor(c);
    bool hangup = false;
    if (!beginAnswer(c, cursor, hangup)) return;
    queuePacket(c, cursor, mcsoPacket(s.local, ids, 199, 0, params));
    endAnswer(c, cursor, hangup);
}

void answerOpen(Conn& c, const Bytes& p) {
    uint32_t local = get32(p, 4);
    int64_t cursor = startCursor(c);
    bool hangup = false;
    if (!beginAnswer(c, cursor, hangup)) return;
    const std::string& how = opt.openReply;
    if (opt.reject >= 0) {
        queuePacket(c, cursor, sessionPacket(kReject, 0, local, opt.locap, unsigned(opt.reject)));
        return;
    }
    Out o;
    if (how == "huge" || how == "over-limit" || how == "partial") {
        if (how == "huge") o.bytes = {0xff, 0xff, 0xff, 0xf0};
        else if (how == "over-limit") o.bytes = {0x01, 0x00, 0x00, 0x01};
        else o.bytes = {0, 0, 0, 32, 2, 0, 0, 0, 0, 0, 0x10, 0x01};
        queue(c, cursor, o);
        Out st;
        st.what = Out::Stall;
        queue(c, cursor, st);
        return;
    }
    if (how == "garbage") return queuePacket(c, cursor, Bytes{0xc8, 0x41, 0x42, 0x43, 0x44});
    if (how == "short") return queuePacket(c, cursor, Bytes{2, 0, 0});
    if (how == "zero") return queuePacket(c, cursor, Bytes());
    if (how == "close" || how == "stall") {
        o.what = how == "close" ? Out::Drop : Out::Stall;
        return queue(c, cursor, o);
    }
    uint32_t dtp = nextDtpId++;
    sessions[dtp].local = local;
    uint32_t receiver = how == "other-session" ? local + 1 : local;
    queuePacket(c, cursor, sessionPacket(kAccept, dtp, receiver, opt.locap, 0));
    endAnswer(c, cursor, hangup);
}

// The stamp's echo of bytes [from, end) of a packet: the printable ones,
// blanks and leading zeros left out, at most 16.
std::string echoOf(const Bytes& p, size_t from, size_t end) {
    std::string text;
    for (size_t i = from; i < std::min(end, p.size()) && text.size() < 16; ++i) {
        unsigned char ch = p[i];
        if (ch > ' ' && ch < 127 && ch != ']' && !(ch == '0' && text.empty())) text += char(ch);
    }
    return text;
}

// The echo of a screen input: its screen data after the 20-byte header in parameter 1.
std::string inputText(const Bytes& p) {
    if (p.size() < 48 || get16(p, 44) < 2) return std::string();
    size_t at = 48;
    unsigned len0 = get16(p, at);
    at += 4 + len0;  // parameter 0, then parameter 1's length and type
    if (at + 4 > p.size()) return std::string();
    return echoOf(p, at + 4 + 20, at + 4 + get16(p, at));
}

void answerPrst(Conn& c, Session& s, const Bytes& p) {
    std::string trans = strip(getText(p, 96, 8));
    std::string path = opt.scenarios + "/" + trans + ".scn";
    struct stat st;
    if (stat(path.c_str(), &st) != 0) path = opt.scenarios + "/" + lower(trans) + ".scn";
    auto sc = std::make_shared<Scenario>();
    std::string error;
    if (stat(path.c_str(), &st) != 0) {
        record("C%d note no scenario for \"%s\"", c.id, trans.c_str());
        sc->answers.push_back({Action()});
        sc->answers[0][0].kind = Action::End;
        sc->answers[0][0].reason = 'N';
    } else if (!loadScenario(path, *sc, error)) {
        record("C%d note scenario %s: %s", c.id, path.c_str(), error.c_str());
        sc->answers.assign(1, std::vector<Action>(1));
        sc->answers[0][0].kind = Action::End;
        sc->answers[0][0].reason = 'A';
    }
    s.scenario = sc;
    s.next = 0;
    s.haveIds = false;
    // The first screen echoes the start's CDA: it too shows whose it is.
    if (opt.stamp && p.size() >= 108) s.lastInput = echoOf(p, 108, 108 + size_t(get32(p, 104)));
}

void handlePacket(Conn& c, const Bytes& p) {
    ++c.received;
    record("C%d recv %zu %s | %s", c.id, p.size(), describe(p).c_str(), hex(p).c_str());
    std::string wrong = checkGatewayPacket(p);
    if (!wrong.empty()) record("C%d note malformed: %s", c.id, wrong.c_str());
    if (opt.dropAfter > 0 && c.received == opt.dropAfter) {
        record("C%d drop", c.id);
        c.dead = true;
        return;
    }
    if (c.stalled || p.empty()) return;
    int cls = p[0];
    if (cls == kHello) return;
    if (cls == kOpen) {
        if (p.size() >= 32) answerOpen(c, p);
        return;
    }
    uint32_t dtp = get32(p, 4);
    if (cls == kClose) dtp = get32(p, 8);
    auto it = sessions.find(dtp);
    if (it == sessions.end()) {
        // A session this server does not have (one from before a restart):
        // the request is rejected as "not active"; a CLOSE needs no answer.
        record("C%d note unknown session %u", c.id, dtp);
        if (cls != kClose) {
            int64_t cursor = startCursor(c);
            queuePacket(c, cursor, sessionPacket(kReject, dtp, 0, opt.locap, kReasonNotActive));
        }
        return;
    }
    Session& s = it->second;
    switch (cls) {
    case kClose:
        // A session is the pair of both ends' ids: a CLOSE from another
        // sender (a session of the same id before a restart) is not for this one.
        if (get32(p, 4) != s.local) {
            record("C%d note close of session %u from %u, not its partner %u", c.id, dtp,
                   get32(p, 4), s.local);
            return;
        }
        sessions.erase(it);
        return;
    case kPrst:
        answerPrst(c, s, p);
        answer(c, dtp, s);
        return;
    case kHubRead: answer(c, dtp, s); return;
    case kMcso: {
        unsigned fclass = get16(p, 40);
        if (fclass == 200) return answerFormat(c, s, p);
        if (fclass != 139) {
            record("C%d note unexpected function class %u", c.id, fclass);
            return;
        }
        if (s.haveIds && (get32(p, 24) != s.ids[0] || get32(p, 28) != s.ids[1] ||
                          get32(p, 32) != s.ids[2] || get32(p, 36) != s.ids[3]))
            record("C%d note MCS ids differ from the last screen", c.id);
        if (opt.stamp) s.lastInput = inputText(p);
        answer(c, dtp, s);
        return;
    }
    default: record("C%d note unexpected packet class %d", c.id, cls); return;
    }
}

void readInput(Conn& c) {
    unsigned char buf[65536];
    ssize_t n = read(c.fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        record("C%d eof", c.id);
        c.dead = true;
        return;
    }
    c.in.insert(c.in.end(), buf, buf + n);
    while (!c.dead && c.in.size() >= 4) {
        uint32_t len = get32(c.in, 0);
        if (len > kMaxMessage) {
            record("C%d note length %u over the limit; drop", c.id, len);
            c.dead = true;
            return;
        }
        if (c.in.size() < 4 + size_t(len)) break;
        Bytes p(c.in.begin() + 4, c.in.begin() + 4 + len);
        c.in.erase(c.in.begin(), c.in.begin() + 4 + len);
        handlePacket(c, p);
    }
}

void greet(Conn& c) {
    int64_t cursor = nowMs();
    const std::string& f = opt.firstPacket;
    if (f == "none") return;
    if (f == "msgo") return queuePacket(c, cursor, msgoPacket());
    if (f == "garbage") return queuePacket(c, cursor, Bytes{0xee, 0x01, 0x02});
    if (f == "short") return queuePacket(c, cursor, Bytes{'t', 'D', 'T', 'P', 0, 33});
    queuePacket(c, cursor, helloPacket(opt.helloLocap.empty() ? opt.locap : opt.helloLocap));
}

void usage() {
    fprintf(stderr,
            "usage: zatsim --locap NAME --scenarios DIR [--formats DIR] [--log FILE]\n"
            "              [--host ADDR] [--port N] [--port-file FILE] [--time-limit SEC]\n"
            "              [--delay MS] [--reject REASON] [--open-reply KIND]\n"
            "              [--hello-locap NAME] [--first-packet KIND] [--drop-after N]\n"
            "              [--stamp on|off] [--jitter MS] [--unsolicited N] [--cycle on|off]\n"
            "              [--fault over-limit|stall|drop|hangup:N]...\n");
}

bool parseArgs(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return false;
        std::string v = argv[++i];
        if (a == "--host") opt.host = v;
        else if (a == "--port") opt.port = atoi(v.c_str());
        else if (a == "--port-file") opt.portFile = v;
        else if (a == "--locap") opt.locap = v;
        else if (a == "--hello-locap") opt.helloLocap = v;
        else if (a == "--first-packet") opt.firstPacket = v;
        else if (a == "--scenarios") opt.scenarios = v;
        else if (a == "--formats") opt.formats = v;
        else if (a == "--log") opt.logPath = v;
        else if (a == "--open-reply") opt.openReply = v;
        else if (a == "--reject") opt.reject = atoi(v.c_str());
        else if (a == "--drop-after") opt.dropAfter = atoi(v.c_str());
        else if (a == "--delay") opt.delayMs = atoi(v.c_str());
        else if (a == "--time-limit") opt.timeLimit = atoi(v.c_str());
        else if (a == "--stamp") opt.stamp = v == "on";
        else if (a == "--jitter") opt.jitterMs = atoi(v.c_str());
        else if (a == "--unsolicited") opt.unsolicited = atoi(v.c_str());
        else if (a == "--cycle") opt.cycle = v == "on";
        else if (a == "--fault") {
            size_t colon = v.rfind(':');
            std::string kind = v.substr(0, colon);
            int at = colon == std::string::npos ? 0 : atoi(v.c_str() + colon + 1);
            if (at < 1 || (kind != "over-limit" && kind != "stall" && kind != "drop" &&
                           kind != "hangup"))
                return false;
            opt.faults[unsigned(at)] = kind;
        }
        else return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!parseArgs(argc, argv)) {
        usage();
        return 2;
    }
    logFile = fopen(opt.logPath.c_str(), "a");
    if (!logFile) {
        fprintf(stderr, "zatsim: cannot open log %s: %s\n", opt.logPath.c_str(), strerror(errno));
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(opt.port));
    if (inet_pton(AF_INET, opt.host.c_str(), &addr.sin_addr) != 1 ||
        bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 64) != 0) {
        fprintf(stderr, "zatsim: cannot listen on %s:%d: %s\n", opt.host.c_str(), opt.port,
                strerror(errno));
        return 1;
    }
    socklen_t alen = sizeof addr;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &alen);
    int port = ntohs(addr.sin_port);
    record("start locap=%s port=%d", opt.locap.c_str(), port);
    if (!opt.portFile.empty()) {
        std::string tmp = opt.portFile + ".tmp";
        FILE* pf = fopen(tmp.c_str(), "w");
        if (pf) {
            fprintf(pf, "%d\n", port);
            fclose(pf);
            rename(tmp.c_str(), opt.portFile.c_str());
        }
    }
    printf("zatsim: listening on port %d\n", port);
    fflush(stdout);

    std::vector<std::unique_ptr<Conn>> conns;
    int nextConnId = 1;
    int64_t endAt = nowMs() + int64_t(opt.timeLimit) * 1000;
    while (!stopRequested && nowMs() < endAt) {
        std::vector<pollfd> fds(1);
        fds[0] = {lfd, POLLIN, 0};
        int64_t wake = endAt;
        for (auto& c : conns) {
            fds.push_back({c->fd, POLLIN, 0});
            if (!c->out.empty() && c->out.front().due < wake) wake = c->out.front().due;
        }
        int64_t wait = wake - nowMs();
        if (wait < 0) wait = 0;
        if (wait > 1000) wait = 1000;
        int n = poll(fds.data(), fds.size(), int(wait));
        if (n < 0 && errno != EINTR) break;
        if (n > 0 && (fds[0].revents & POLLIN)) {
            int fd = accept(lfd, nullptr, nullptr);
            if (fd >= 0) {
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                auto c = std::make_unique<Conn>();
                c->fd = fd;
                c->id = nextConnId++;
                record("C%d connect", c->id);
                greet(*c);
                conns.push_back(std::move(c));
            }
        }
        for (size_t i = 1; n > 0 && i < fds.size(); ++i) {
            Conn& c = *conns[i - 1];
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) readInput(c);
        }
        for (auto& c : conns) flushDue(*c);
        for (size_t i = 0; i < conns.size();) {
            if (conns[i]->dead) {
                close(conns[i]->fd);
                conns.erase(conns.begin() + i);
            } else {
                ++i;
            }
        }
    }
    record("stop");
    for (auto& c : conns) close(c->fd);
    close(lfd);
    fclose(logFile);
    return 0;
}
