// Requests and their confirmations.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "common/log.h"
#include "common/signals.h"
#include "common/zatmsg.h"
#include "common/zatmsg_internal.h"
#include "common/zatmsg_owed.h"

namespace {

struct Monitor {
    int qid = -1;
    pid_t pid = 0;
    int replyQid = -1;
} monitor;

// The confirmations this process is owed. A process forked from one with
// confirmations owed gets none of them (they are typed for its parent): it
// starts with none.
zatmsg_detail::OwedConfirmations& owedToThisProcess() {
    static zatmsg_detail::OwedConfirmations owed{std::chrono::seconds(zatmsg_detail::kWaitBound)};
    static pid_t owedTo = 0;
    if (owedTo != getpid()) {
        owed.clear();
        owedTo = getpid();
    }
    return owed;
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
    using zatmsg_detail::ConfirmationWait;
    addressRequest(msg, toPid, myQid);
    zatmsg_detail::OwedConfirmations& owed = owedToThisProcess();
    const zatmsg_detail::Confirmer mine{toPid, msg->func, myQid};
    const auto sent = zatmsg_detail::Clock::now();
    // Counted from before the send: a shutdown signal that comes while the
    // send retries still ends the wait.
    const int stops = zatmsg_detail::stopsSoFar();
    // What is queued already answers no request of this one's: dropped,
    // also the late confirmation of a request that is about to be given up.
    owed.beforeSend(sent, [myQid](zatmsg_detail::Confirmer* queued) {
        zatmsg m;
        if (zatmsg_detail::takeQueued(myQid, &m) != 0) return false;
        *queued = zatmsg_detail::Confirmer{m.pid, m.func, myQid};
        return true;
    });
    if (sendReqQid(qid, msg) != 0) return -1;
    ConfirmationWait wait(&owed, mine, sent);
    zatmsg reply;
    std::optional<zatmsg_detail::WaitBound> holdBound;
    for (;;) {
        const int rc = zatmsg_detail::receiveReply(myQid, &reply, stops);
        if (rc != 0) {
            wait.ended(rc > 0);
            return rc;
        }
        switch (wait.offer(zatmsg_detail::Confirmer{reply.pid, reply.func, myQid})) {
            case ConfirmationWait::kTake: *msg = reply; return 0;
            case ConfirmationWait::kHold:
                // Holding one, the wait for another ends by the library's bound at the latest.
                if (!holdBound) holdBound.emplace(zatmsg_detail::kWaitBound);
                break;
            case ConfirmationWait::kPass: break;
        }
    }
}

void zatmsg_detail::setOwedLifetime(int secs) { owedToThisProcess().setBound(std::chrono::seconds(secs)); }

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
    sigset_t hold = allButFaults(), saved;
    sigdelset(&hold, SIGALRM);
    sigprocmask(SIG_BLOCK, &hold, &saved);
    const int status = zatSendChkR(msg);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    return status;
}
