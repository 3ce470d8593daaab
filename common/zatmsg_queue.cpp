// Monitor messages on System V queues: sending, receiving, diagnostics.
#include <pwd.h>
#include <sys/msg.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/datetime.h"
#include "common/log.h"
#include "common/shmunit.h"
#include "common/signals.h"
#include "common/zatmsg.h"
#include "common/zatmsg_internal.h"
#include "common/zatrun_env.h"

namespace {

enum { kSendAttempts = 51 };

struct Wire {
    long type;
    unsigned char body[ZATMSG_MAX];
};

// What msgrcv takes lands here. A signal that arrives while a receive waits
// jumps back into it, so that one recorded just before msgrcv blocks cannot
// be missed; once msgrcv has filled the inbox (its type is then above 0) the
// handler returns to the receive instead, so that the message is kept.
Wire inbox;
sigjmp_buf recvJump;

bool msgDbg = false;
bool logMsgs = false;
bool returnOnError = false;

void traceMsg(const char* title, const zatmsg* msg) {
    if (msgDbg || logMsgs) dumpTipMsg(title, msg);
}

// What ends a waiting receive besides a message: any recorded signal (which
// recvConf and recvIndication hand to their caller), or, in the wait for a
// confirmation, an alarm or shutdown signal that came after the wait began.
struct WaitEnd {
    bool anyRecorded;
    int stopsAtStart;
    bool reached() const {
        return anyRecorded ? zatSig.rd != zatSig.wr : zatmsg_detail::stopsSoFar() != stopsAtStart;
    }
};

// One msgrcv of this process's type into the inbox: the byte count, or -errno
// (-EINTR when `end` was reached first).
ssize_t takeMessage(int qid, bool wait, const WaitEnd& end) {
    inbox.type = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    (void)sigsetjmp(recvJump, 1);
    for (;;) {
        zatMsgJumpArmed = 1;
        if (end.reached()) {
            zatMsgJumpArmed = 0;
            return -EINTR;
        }
        const ssize_t n = msgrcv(qid, &inbox, sizeof inbox.body, static_cast<long>(getpid()),
                                 MSG_NOERROR | (wait ? 0 : IPC_NOWAIT));
        const int err = errno;
        zatMsgJumpArmed = 0;
        if (n >= 0) return n;
        if (err != EINTR) return -err;
        // A handler of another library's: the wait goes on.
    }
}

// A message of this process's type, malformed ones dropped; 0 or -errno.
int receive(int qid, bool wait, const WaitEnd& end, zatmsg* msg) {
    for (;;) {
        const ssize_t n = takeMessage(qid, wait, end);
        if (n < 0) return static_cast<int>(n);
        if (zatmsgUnpack(inbox.body, static_cast<int>(n), inbox.type, msg, __FILE__, __LINE__)) {
            traceMsg("Received", msg);
            return 0;
        }
    }
}

// The wait of recvConf, ended by a message, by `end` (0, or the signal that
// ended it) or by an error (-1, logged).
int waitForMessage(int qid, zatmsg* msg, const WaitEnd& end) {
    for (;;) {
        const int rc = receive(qid, true, end, msg);
        if (rc == 0) return 0;
        if (rc == -EINTR) {
            const int sig = end.anyRecorded ? waitsig(false) : zatmsg_detail::lastStopSignal();
            if (sig != 0) return sig;
            continue;
        }
        logPrintf("#recvConf: Errno %d %s on Q%d\n", -rc, strerror(-rc), qid);
        return -1;
    }
}

// Waiting sends under the bound; 0, or -1 after the alarm or an error.
int sendUnderAlarm(int qid, const zatmsg* msg, bool isResponse) {
    zatmsg_detail::WaitBound bound(zatmsg_detail::kWaitBound);
    Wire w;
    w.type = msg->pri;
    const int n = zatmsgPack(msg, w.body);
    for (;;) {
        if (msgsnd(qid, &w, static_cast<size_t>(n), 0) == 0) {
            logPrintf("#Msg sent ok\n");
            return 0;
        }
        const int err = errno;
        if (err == EINTR) {
            if (!bound.rang()) continue;
            if (isResponse) {
                logPrintf("#Response timeout on function %d %s\n", msg->func, funcName(msg->func));
            } else {
                logPrintf("#Sendreq timeout on function %s\n", funcName(msg->func));
            }
            return -1;
        }
        logPrintf("#msgsnd to Q%d: errno %d %s\n", qid, err, strerror(err));
        if (err == EINVAL || err == EIDRM) {
            if (isResponse && !returnOnError) {
                logPrintf("#Queue Q%d is gone: ending\n", qid);
                exit(1);
            }
            if (!isResponse) printHistory("sendReqQid", "Q%d is gone: %s", qid, strerror(err));
        }
        return -1;
    }
}

int sendChecked(int qid, zatmsg* msg, bool isResponse) {
    if (sndmsg(qid, msg, false) == 0) return 0;
    logPrintf("#%s to Q%d failed: %s\n", isResponse ? "sendResponse" : "sendReqQid", qid,
              strerror(errno));
    reportOnQue(qid);
    if (returnOnError) return -1;
    return sendUnderAlarm(qid, msg, isResponse);
}

}  // namespace

void zatmsg_detail::jumpIntoReceive() {
    if (!zatMsgJumpArmed || inbox.type != 0) return;
    zatMsgJumpArmed = 0;
    siglongjmp(recvJump, 1);
}

int zatmsg_detail::receiveReply(int qid, zatmsg* msg, int stopsAtStart) {
    return waitForMessage(qid, msg, WaitEnd{false, stopsAtStart});
}

int zatmsg_detail::takeQueued(int qid, zatmsg* msg) {
    return receive(qid, false, WaitEnd{false, stopsSoFar()}, msg) == 0 ? 0 : -1;
}

int sndmsg(int qid, const zatmsg* msg, bool wait) {
    Wire w;
    w.type = msg->pri;
    const int n = zatmsgPack(msg, w.body);
    traceMsg("Sending", msg);
    int err = 0;
    for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
        if (msgsnd(qid, &w, static_cast<size_t>(n), wait ? 0 : IPC_NOWAIT) == 0) return 0;
        err = errno;
        if (err != EAGAIN && err != EINTR) break;
        if (err == EAGAIN) usleep(10000);
    }
    printHistory("sndmsg", "msgsnd to Q%d func %d failed: %s", qid, msg->func, strerror(err));
    errno = err;
    return -1;
}

int sendResponse(int qid, zatmsg* msg) { return sendChecked(qid, msg, true); }
int sendReqQid(int qid, zatmsg* msg) { return sendChecked(qid, msg, false); }
void setMsgReturnOnError(bool on) { returnOnError = on; }

int recvConf(int qid, zatmsg* msg) { return waitForMessage(qid, msg, WaitEnd{true, 0}); }

int recvIndication(int qid, zatmsg* msg, bool wait, int secs) {
    if (secs > 0) setAlarm(secs);
    for (;;) {
        const int rc = receive(qid, wait, WaitEnd{true, 0}, msg);
        if (rc == 0) {
            if (secs > 0) resetAlarm();
            return 0;
        }
        if (rc == -ENOMSG) return -2;
        if (rc == -EINTR) {
            const int sig = waitsig(false);
            if (sig == SIGALRM) {
                zatSig.alarm = 0;
                return -1;
            }
            if (sig != 0) {
                if (secs > 0) resetAlarm();
                return sig;
            }
            continue;
        }
        if (secs > 0) resetAlarm();
        logPrintf("#recvIndication: Errno %d %s on Q%d\n", -rc, strerror(-rc), qid);
        return -3;
    }
}

// ---- Diagnostics ----

// The monitor's names of its function codes 1 to 259 ("dF" and a short
// name). This library does not know them: every entry is empty, so every
// code is shown by its number.
const char* const kFuncNames[260] = {};

const char* funcName(int code) {
    static char names[3][16];
    static int next = 0;
    char* out = names[next];
    next = (next + 1) % 3;
    const long absCode = code < 0 ? -static_cast<long>(code) : code;
    char text[16];
    if (absCode >= 1 && absCode <= 259 && kFuncNames[absCode] != nullptr) {
        snprintf(text, sizeof text, "%s", kFuncNames[absCode]);
    } else {
        snprintf(text, sizeof text, "dF#%ld", absCode);
    }
    if (code < 0) {
        for (char* p = text; *p; ++p) *p = static_cast<char>(*p >= 'a' && *p <= 'z' ? *p - 'a' + 'A' : *p);
    }
    snprintf(out, sizeof names[0], "%-10s", text);
    return out;
}

void reportOnQue(int qid) {
    msqid_ds ds;
    if (msgctl(qid, IPC_STAT, &ds) != 0) {
        logPrintf("#Q%d: msgctl failed: %s\n", qid, strerror(errno));
        return;
    }
    logPrintf("Q%d has %d messages totaling %d bytes (Max %d)\n", qid, static_cast<int>(ds.msg_qnum),
              static_cast<int>(ds.__msg_cbytes), static_cast<int>(ds.msg_qbytes));
    logPrintf("Q%d last snd P%d, last rcv P%d\n", qid, static_cast<int>(ds.msg_lspid),
              static_cast<int>(ds.msg_lrpid));
}

void printHistory(const char* tag, const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // Without a tag the line names the user (looked up here: getUnixUser
    // would also reset the locale).
    char user[16] = "";
    const char* who = tag;
    if (who == nullptr || who[0] == '\0') {
        passwd pw;
        passwd* entry = nullptr;
        char buf[1024];
        if (zatrunuser[0]) snprintf(user, sizeof user, "%s", zatrunuser);
        else if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &entry) == 0 && entry)
            snprintf(user, sizeof user, "%s", entry->pw_name);
        who = user;
    }
    logPrintf("#%-10s %s\n", who, text);
    DATETIME now;
    datetime(&now);
    char line[600];
    snprintf(line, sizeof line, "%04d/%02d/%02d %02d:%02d %-10s %s (sendmsg)\n", 1970 + now.year,
             now.month, now.day, now.hours, now.minutes, who, text);
    appendHistory(line);
}

void setMsgDbgOn() { msgDbg = true; }
void setMsgDbgOff() { msgDbg = false; }
void setLogMsgsOn(bool on) { logMsgs = on; }
