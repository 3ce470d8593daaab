// Requests to the monitor and their confirmations.
#include <signal.h>

#include <initializer_list>

#include "common/log.h"
#include "common/zatmsg.h"
#include "common/zatmsg_internal.h"

namespace {

struct Monitor {
    int qid = -1;
    pid_t pid = 0;
    int replyQid = -1;
} monitor;

bool haveMonitor(const zatmsg* msg, const char* caller) {
    if (monitor.qid >= 0 && monitor.pid > 0) return true;
    logPrintf("#%s: no monitor to send %s to\n", caller, funcName(msg->func));
    return false;
}

// The status of a confirmation: its first parameter when that is an int.
int statusOf(const zatmsg* reply) {
    return getPrmType(reply, 1) == PRM_INT ? getPrmInt(reply, 1) : 0;
}

}  // namespace

void zatMsgSetMonitor(int monitorQid, pid_t monitorPid, int replyQid) {
    monitor.qid = monitorQid;
    monitor.pid = monitorPid;
    monitor.replyQid = replyQid;
}

int sendReq(zatmsg* msg) {
    if (!haveMonitor(msg, "sendReq")) return -1;
    zatmsg_detail::addressRequest(msg, monitor.pid, monitor.replyQid);
    return sendReqQid(monitor.qid, msg);
}

int zatSend(zatmsg* msg) { return sendReq(msg); }

int zatSendChkR(zatmsg* msg) {
    if (!haveMonitor(msg, "zatSendChkR")) return -1;
    const int16_t func = msg->func;
    const int rc = zatSendRcv(monitor.qid, monitor.pid, msg, monitor.replyQid);
    if (rc != 0) {
        if (rc > 0) {
            logPrintf("#%s: wait for the confirmation ended by signal %d\n", funcName(func), rc);
            zatmsg_detail::recordSignalAgain(rc);
        }
        return -1;
    }
    const int status = statusOf(msg);
    if (status != 0) logPrintf("#%s: monitor status %d\n", funcName(func), status);
    return status;
}

int zatSendChk(zatmsg* msg) {
    zatmsg reply = *msg;
    return zatSendChkR(&reply);
}

int apiSend(zatmsg* msg) {
    if (!haveMonitor(msg, "apiSend")) return -1;
    if (!pidAlive(monitor.pid)) {
        logPrintf("#apiSend: monitor P%d is not running\n", static_cast<int>(monitor.pid));
        return -1;
    }
    return zatSendChkR(msg);
}

int blockedSend(zatmsg* msg) {
    sigset_t hold, saved;
    sigfillset(&hold);
    for (int sig : {SIGALRM, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGABRT}) sigdelset(&hold, sig);
    sigprocmask(SIG_BLOCK, &hold, &saved);
    const int status = zatSendChkR(msg);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    return status;
}
