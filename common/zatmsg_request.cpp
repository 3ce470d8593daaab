// Requests and their confirmations.
#include <signal.h>
#include <unistd.h>

#include <initializer_list>
#include <vector>

#include "common/log.h"
#include "common/zatmsg.h"
#include "common/zatmsg_internal.h"

namespace {

struct Monitor {
    int qid = -1;
    pid_t pid = 0;
    int replyQid = -1;
} monitor;

// Confirmations still to come for requests whose wait an alarm or a shutdown
// signal ended. A process's requests are answered in turn, so the first
// confirmation of that sender and function to arrive is the oldest one owed:
// it is dropped instead of being taken for a later request's.
struct Owed {
    long pid;
    int16_t func;
};
enum { kOwedMost = 8 };
std::vector<Owed> owed;

void owe(long pid, int16_t func) {
    if (owed.size() == kOwedMost) owed.erase(owed.begin());  // the oldest is given up
    owed.push_back(Owed{pid, func});
}

// Whether reply is the confirmation of an earlier request (no longer owed then).
bool settlesEarlier(const zatmsg* reply) {
    for (auto it = owed.begin(); it != owed.end(); ++it) {
        if (it->pid == reply->pid && it->func == reply->func) {
            owed.erase(it);
            return true;
        }
    }
    return false;
}

void addressRequest(zatmsg* msg, long toPid, int replyQid) {
    msg->pri = toPid;
    msg->pid = static_cast<int32_t>(getpid());
    msg->qid = replyQid;
}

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

int zatSendRcv(int qid, long toPid, zatmsg* msg, int myQid) {
    addressRequest(msg, toPid, myQid);
    const int16_t func = msg->func;
    // Counted from before the send: a shutdown signal that comes while the
    // send retries still ends the wait.
    const int stops = zatmsg_detail::stopsSoFar();
    if (sendReqQid(qid, msg) != 0) return -1;
    for (;;) {
        const int rc = zatmsg_detail::receiveReply(myQid, msg, stops);
        if (rc > 0) owe(toPid, func);
        if (rc != 0) return rc;
        if (msg->pid == toPid && settlesEarlier(msg)) {
            logPrintf("#zatSendRcv: late confirmation of %s from P%d dropped\n", funcName(msg->func), msg->pid);
            continue;
        }
        if (msg->pid == toPid && msg->func == func) return 0;
        logPrintf("#zatSendRcv: wanted %s from P%ld, got %s from P%d\n", funcName(func), toPid,
                  funcName(msg->func), msg->pid);
    }
}

int sendReq(zatmsg* msg) {
    if (!haveMonitor(msg, "sendReq")) return -1;
    addressRequest(msg, monitor.pid, monitor.replyQid);
    return sendReqQid(monitor.qid, msg);
}

int zatSend(zatmsg* msg) { return sendReq(msg); }

int zatSendChkR(zatmsg* msg) {
    if (!haveMonitor(msg, "zatSendChkR")) return -1;
    const int16_t func = msg->func;
    const int rc = zatSendRcv(monitor.qid, monitor.pid, msg, monitor.replyQid);
    if (rc != 0) {
        if (rc > 0) logPrintf("#%s: wait for the confirmation ended by signal %d\n", funcName(func), rc);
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
