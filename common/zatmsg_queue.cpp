// Monitor messages on System V queues: sending, receiving, signals, diagnostics.
#include <pwd.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/datetime.h"
#include "common/log.h"
#include "common/shmunit.h"
#include "common/signals.h"
#include "common/zatmsg.h"
#include "common/zatmsg_internal.h"
#include "common/zatrun_env.h"

ZatSigRecord zatSig = {};

namespace {

enum { kSendAttempts = 51, kSendAlarm = 45, kReapRetries = 100 };

struct Wire {
    long type;
    unsigned char body[ZATMSG_MAX];
};

// A signal that arrives while a receive waits jumps back into it, so that a
// signal recorded just before msgrcv blocks cannot be missed.
sigjmp_buf recvJump;

bool msgDbg = false;
bool logMsgs = false;
bool returnOnError = false;

void recordSignal(int sig) {
    zatSig.ring[zatSig.wr & 7] = sig;
    zatSig.wr = (zatSig.wr + 1) & 7;
    if (zatSig.wr == zatSig.rd) zatSig.rd = (zatSig.rd + 1) & 7;  // the oldest is lost
    if (sig == SIGALRM) zatSig.alarm = 1;
    if (sig == SIGTERM || sig == SIGUSR2) zatSig.shutdown = 1;
    if (sig == SIGHUP || sig == SIGPIPE || sig == SIGTERM) zatSig.hangup = 1;
}

void jumpIfWaiting() {
    if (!zatMsgJumpArmed) return;
    zatMsgJumpArmed = 0;
    siglongjmp(recvJump, 1);
}

void catchSignal(int sig) {
    const int saved = errno;
    recordSignal(sig);
    errno = saved;
    jumpIfWaiting();
}

void catchChild(int sig) {
    const int saved = errno;
    for (int i = 0; i < kReapRetries; ++i) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            zatSig.childPid = pid;
            zatSig.childStatus = status;
            continue;
        }
        if (pid < 0 && errno == EINTR) continue;
        break;
    }
    recordSignal(sig);
    errno = saved;
    jumpIfWaiting();
}

void traceMsg(const char* title, const zatmsg* msg) {
    if (msgDbg || logMsgs) dumpTipMsg(title, msg);
}

// One msgrcv of this process's type or any type; <0 errno-style result.
int receive(int qid, long type, bool wait, zatmsg* msg) {
    for (;;) {
        Wire w;
        if (sigsetjmp(recvJump, 1) != 0) return -EINTR;
        zatMsgJumpArmed = 1;
        if (zatSig.rd != zatSig.wr) {
            zatMsgJumpArmed = 0;
            return -EINTR;
        }
        const ssize_t n = msgrcv(qid, &w, sizeof w.body, type, MSG_NOERROR | (wait ? 0 : IPC_NOWAIT));
        zatMsgJumpArmed = 0;
        if (n < 0) return -errno;
        if (zatmsgUnpack(w.body, static_cast<int>(n), w.type, msg, __FILE__, __LINE__)) {
            traceMsg("Received", msg);
            return 0;
        }
        // A malformed message is dropped; the wait goes on.
    }
}

// Waiting sends under the alarm; 0, or -1 after the alarm or an error.
int sendUnderAlarm(int qid, const zatmsg* msg, bool isResponse) {
    setAlarm(kSendAlarm);
    for (;;) {
        Wire w;
        w.type = msg->pri;
        const int n = zatmsgPack(msg, w.body);
        if (msgsnd(qid, &w, static_cast<size_t>(n), 0) == 0) {
            resetAlarm();
            logPrintf("#Msg sent ok\n");
            return 0;
        }
        const int err = errno;
        if (err == EINTR) {
            if (!zatSig.alarm) continue;
            if (isResponse) {
                logPrintf("#Response timeout on function %d %s\n", msg->func, funcName(msg->func));
            } else {
                logPrintf("#Sendreq timeout on function %s\n", funcName(msg->func));
            }
            zatSig.alarm = 0;
            return -1;
        }
        resetAlarm();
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

int recvConf(int qid, zatmsg* msg) {
    for (;;) {
        const int rc = receive(qid, static_cast<long>(getpid()), true, msg);
        if (rc == 0) return 0;
        if (rc == -EINTR) {
            const int sig = waitsig(false);
            if (sig != 0) return sig;
            continue;
        }
        logPrintf("#recvConf: Errno %d %s on Q%d\n", -rc, strerror(-rc), qid);
        return -1;
    }
}

int recvIndication(int qid, zatmsg* msg, bool wait, int secs) {
    if (secs > 0) setAlarm(secs);
    for (;;) {
        const int rc = receive(qid, static_cast<long>(getpid()), wait, msg);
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

void zatmsg_detail::addressRequest(zatmsg* msg, long toPid, int replyQid) {
    msg->pri = toPid;
    msg->pid = static_cast<int32_t>(getpid());
    msg->qid = replyQid;
}

void zatmsg_detail::recordSignalAgain(int sig) {
    if (sig > 0) recordSignal(sig);
}

int zatSendRcv(int qid, long toPid, zatmsg* msg, int myQid) {
    zatmsg_detail::addressRequest(msg, toPid, myQid);
    const int16_t func = msg->func;
    if (sendReqQid(qid, msg) != 0) return -1;
    for (;;) {
        const int rc = recvConf(myQid, msg);
        if (rc != 0) return rc;
        if (msg->pid == toPid && msg->func == func) return 0;
        logPrintf("#zatSendRcv: wanted %s from P%ld, got %s from P%d\n", funcName(func), toPid,
                  funcName(msg->func), msg->pid);
    }
}

// ---- Signals ----

int zatcatchsig(int sig) { return zatsetsig(sig, catchSignal) == SIG_ERR ? -1 : 0; }
int zatcatchcld() { return zatsetsig(SIGCHLD, catchChild) == SIG_ERR ? -1 : 0; }

int zattablesig(const int* sigs) {
    int rc = 0;
    for (; sigs && *sigs; ++sigs) rc |= zatcatchsig(*sigs);
    return rc;
}

int resetsig(int sig) { return zatsetsig(sig, SIG_DFL) == SIG_ERR ? -1 : 0; }

int waitsig(bool wait) {
    if (wait && zatSig.rd == zatSig.wr) pause();
    if (zatSig.rd == zatSig.wr) return 0;
    const int sig = zatSig.ring[zatSig.rd];
    zatSig.rd = (zatSig.rd + 1) & 7;
    return sig;
}

void setAlarm(int secs) {
    zatcatchsig(SIGALRM);
    alarm(0);
    // Alarms recorded earlier belong to an earlier wait.
    int kept[8];
    int n = 0;
    for (int sig; (sig = waitsig(false)) != 0;) {
        if (sig != SIGALRM && n < 8) kept[n++] = sig;
    }
    for (int i = 0; i < n; ++i) {
        zatSig.ring[zatSig.wr & 7] = kept[i];
        zatSig.wr = (zatSig.wr + 1) & 7;
    }
    zatSig.alarm = 0;
    alarm(static_cast<unsigned>(secs));
}

void resetAlarm() {
    alarm(0);
    zatSig.alarm = 0;
}

bool pidAlive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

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
