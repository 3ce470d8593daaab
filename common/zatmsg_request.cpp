// Requests and their confirmations.
#include <signal.h>
#include <unistd.h>

#include <chrono>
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
// signal ended, with the queue they will come on. A confirmation names no
// request, and a monitor answers a process's requests in turn, so:
// - whatever is queued on the reply queue before a request is sent there
//   came too late for its own request, owed or not, and is dropped;
// - for the next request of that sender and function on that queue, of what
//   comes after the send, owed confirmations come before the request's own:
//   the first one is held, and dropped when another comes;
// - a wait that ends holding one cannot tell the request's own (the owed one
//   never came) from an earlier request's (its own is still to come): the
//   request fails as a wait that ran out does, with no data, and one
//   confirmation stays owed, dated from the earliest request it may belong to.
// An owed confirmation is given up once that request was sent longer ago than
// the library's wait bound, and only then: the requests after it take the
// first confirmation that comes as their own again. No count gives one up
// sooner; each entry is a request that waited, so the bound keeps the list
// short.
// A confirmation given up may still come. One that is dropped, or passed
// over in a wait, counts first as a given-up one that came, so that it
// settles no owed one that may still be on its way. The request that takes a
// confirmation while a given-up one may still come cannot tell which it took:
// it returns it, and owes its own for the bound, so that the request after it
// does not take that one for its own answer.
// The limits this leaves, as confirmations name no request: one that comes
// later than the bound after the earliest request it may belong to can still
// be taken as its own by the request whose wait it meets (one answer). One
// that never comes fails requests for the bound, and, as the request that
// next takes one owes its own, for the bound once more. A confirmation owed
// that way is forgotten when given up (else one that never comes would fail
// requests again and again); should it come later than the bound all the
// same, the request whose wait it meets takes it, and the answers after it
// can come one request late until a confirmation is queued before a send.
struct Owed {
    long pid;
    int16_t func;
    int qid;
    std::chrono::steady_clock::time_point sent;
    bool mayHaveCome = false;  // owed by a request that took one while one given up could still come
    bool sameAs(const Owed& o) const { return pid == o.pid && func == o.func && qid == o.qid; }
};
std::vector<Owed> owed;  // oldest first
// Confirmations given up, by sender, function and queue: how many may still come.
struct GivenUp {
    Owed like;
    long count;
};
std::vector<GivenUp> givenUp;
pid_t listsOf = 0;  // the process whose requests the lists count
int owedLifetime = zatmsg_detail::kWaitBound;

// A process forked from one with confirmations owed gets none of them (they
// are typed for its parent): it starts with empty lists.
void ownLists() {
    if (listsOf == getpid()) return;
    owed.clear();
    givenUp.clear();
    listsOf = getpid();
}

void owe(const Owed& o) { owed.push_back(o); }

// Settles the oldest owed confirmation like o; false when none is owed.
bool settle(const Owed& o) {
    for (auto it = owed.begin(); it != owed.end(); ++it) {
        if (it->sameAs(o)) {
            owed.erase(it);
            return true;
        }
    }
    return false;
}

// Counts one given-up confirmation like o as come; false when none may come.
bool takeGivenUp(const Owed& o) {
    for (auto it = givenUp.begin(); it != givenUp.end(); ++it) {
        if (!it->like.sameAs(o)) continue;
        if (--it->count == 0) givenUp.erase(it);
        return true;
    }
    return false;
}

void giveUp(const Owed& o) {
    for (GivenUp& g : givenUp) {
        if (g.like.sameAs(o)) {
            ++g.count;
            return;
        }
    }
    givenUp.push_back(GivenUp{o, 1});
}

void giveUpStale() {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = owed.begin(); it != owed.end();) {
        if (now - it->sent <= std::chrono::seconds(owedLifetime)) {
            ++it;
            continue;
        }
        logPrintf("#zatSendRcv: an earlier confirmation of %s from P%ld never came: given up\n", funcName(it->func),
                  it->pid);
        if (!it->mayHaveCome) giveUp(*it);
        it = owed.erase(it);
    }
}

int owedLike(const Owed& o) {
    int n = 0;
    for (const Owed& e : owed) n += e.sameAs(o) ? 1 : 0;
    return n;
}

void logLate(const zatmsg* late) {
    logPrintf("#zatSendRcv: late confirmation of %s from P%d dropped\n", funcName(late->func), late->pid);
}

// A confirmation that answers no request waiting now, dropped: counted as a
// given-up one that came, else as an owed one, and logged as late; false when
// neither was to come.
bool dropLate(const zatmsg* c, int qid) {
    const Owed like{c->pid, c->func, qid, {}};
    if (!takeGivenUp(like) && !settle(like)) return false;
    logLate(c);
    return true;
}

// Drops what is queued on qid before a request is sent there, owed or not:
// none of it answers that request.
void dropQueuedBefore(int qid) {
    zatmsg queued;
    while (zatmsg_detail::takeQueued(qid, &queued) == 0) {
        if (!dropLate(&queued, qid)) {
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
    ownLists();
    const Owed mine{toPid, msg->func, myQid, std::chrono::steady_clock::now()};
    // Counted from before the send: a shutdown signal that comes while the
    // send retries still ends the wait.
    const int stops = zatmsg_detail::stopsSoFar();
    // What is queued already answers no request of this one's: dropped first,
    // also the late confirmation of a request that is about to be given up.
    dropQueuedBefore(myQid);
    giveUpStale();
    if (sendReqQid(qid, msg) != 0) return -1;
    int earlier = owedLike(mine);  // owed confirmations that may still come first
    zatmsg reply, held;
    bool holding = false;
    std::optional<zatmsg_detail::WaitBound> holdBound;
    for (;;) {
        const int rc = zatmsg_detail::receiveReply(myQid, &reply, stops);
        if (rc != 0) {
            // Holding one, the owed list already counts the one still to come.
            if (holding) {
                logPrintf("#zatSendRcv: the confirmation of %s from P%ld may be an earlier request's: none taken\n",
                          funcName(mine.func), toPid);
            } else if (rc > 0) {
                owe(mine);
            }
            return rc;
        }
        if (reply.pid != toPid || reply.func != mine.func) {
            if (!dropLate(&reply, myQid)) {
                logPrintf("#zatSendRcv: wanted %s from P%ld, got %s from P%d\n", funcName(mine.func), toPid,
                          funcName(reply.func), reply.pid);
            }
            continue;
        }
        if (holding) {  // another one: the one held was an earlier request's, or one given up
            if (!takeGivenUp(mine)) {
                settle(mine);
                --earlier;
            }
            logLate(&held);
            holding = false;
        }
        if (earlier == 0) {
            if (takeGivenUp(mine)) {
                logPrintf("#zatSendRcv: the confirmation of %s from P%ld may be one given up: taken, its own owed\n",
                          funcName(mine.func), toPid);
                Owed own = mine;
                own.mayHaveCome = true;
                owe(own);
            }
            *msg = reply;
            return 0;
        }
        held = reply;
        holding = true;
        if (!holdBound) holdBound.emplace(zatmsg_detail::kWaitBound);
    }
}

void zatmsg_detail::setOwedLifetime(int secs) { owedLifetime = secs; }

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
