// Requests and their confirmations.
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "common/log.h"
#include "common/signals.h"
#include "common/zatmsg.h"
#include "common/zatmsg_internal.h"

namespace {

struct Monitor {
    int qid = -1;
    pid_t pid = 0;
    int replyQid = -1;
} monitor;

// Confirmations still to come for requests whose wait an alarm or a shutdown
// signal ended, with the queue they will come on. A monitor answers a
// process's requests in turn, so for the next request of that sender and
// function on that queue:
// - what is queued there before it is sent came too late for its own
//   request and is dropped;
// - of what comes after the send, an owed confirmation comes before the
//   request's own: the first one is held, and dropped when a second comes;
// - when only one came before the wait ends (or after the library's bound),
//   it is the request's own: the owed one never came and is given up.
// So a confirmation that never comes costs the next request one wait, and
// never fails the requests after it.
struct Owed {
    long pid;
    int16_t func;
    int qid;
    bool operator==(const Owed& o) const { return pid == o.pid && func == o.func && qid == o.qid; }
};
enum { kOwedMost = 8 };
std::vector<Owed> owed;

void owe(const Owed& o) {
    if (owed.size() == kOwedMost) owed.erase(owed.begin());  // the oldest is given up
    owed.push_back(o);
}

// Settles one owed confirmation like o; false when none is owed.
bool settle(const Owed& o) {
    for (auto it = owed.begin(); it != owed.end(); ++it) {
        if (*it == o) {
            owed.erase(it);
            return true;
        }
    }
    return false;
}

int owedLike(const Owed& o) {
    int n = 0;
    for (const Owed& e : owed) n += e == o ? 1 : 0;
    return n;
}

bool owedOn(int qid) {
    for (const Owed& e : owed)
        if (e.qid == qid) return true;
    return false;
}

void logLate(const zatmsg* late) {
    logPrintf("#zatSendRcv: late confirmation of %s from P%d dropped\n", funcName(late->func), late->pid);
}

// Drops what is queued on qid before a request is sent there, while
// confirmations are owed on it: none of it answers that request.
void dropQueuedBefore(int qid) {
    zatmsg queued;
    while (owedOn(qid) && zatmsg_detail::takeQueued(qid, &queued) == 0) {
        if (settle(Owed{queued.pid, queued.func, qid})) {
            logLate(&queued);
        } else {
            logPrintf("#zatSendRcv: %s from P%d, queued before the request, dropped\n", funcName(queued.func),
                      queued.pid);
        }
    }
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
    const Owed mine{toPid, msg->func, myQid};
    // Counted from before the send: a shutdown signal that comes while the
    // send retries still ends the wait.
    const int stops = zatmsg_detail::stopsSoFar();
    dropQueuedBefore(myQid);
    if (sendReqQid(qid, msg) != 0) return -1;
    int earlier = owedLike(mine);  // owed confirmations that may still come first
    zatmsg held;
    bool holding = false;
    std::optional<zatmsg_detail::WaitBound> holdBound;
    for (;;) {
        const int rc = zatmsg_detail::receiveReply(myQid, msg, stops);
        if (rc != 0 && holding) {
            // Only one came: this request's own. The earlier ones never will.
            while (settle(mine)) {
            }
            logPrintf("#zatSendRcv: an earlier confirmation of %s from P%ld never came\n", funcName(mine.func),
                      toPid);
            *msg = held;
            return 0;
        }
        if (rc > 0) owe(mine);
        if (rc != 0) return rc;
        if (msg->pid != toPid || msg->func != mine.func) {
            logPrintf("#zatSendRcv: wanted %s from P%ld, got %s from P%d\n", funcName(mine.func), toPid,
                      funcName(msg->func), msg->pid);
            continue;
        }
        if (holding) {  // a second one: the one held was an earlier request's
            settle(mine);
            --earlier;
            logLate(&held);
            holding = false;
        }
        if (earlier == 0) return 0;
        held = *msg;
        holding = true;
        if (!holdBound) holdBound.emplace(zatmsg_detail::kWaitBound);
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
    sigset_t hold = allButFaults(), saved;
    sigdelset(&hold, SIGALRM);
    sigprocmask(SIG_BLOCK, &hold, &saved);
    const int status = zatSendChkR(msg);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    return status;
}
