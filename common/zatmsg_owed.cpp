// Confirmations still to come for requests whose wait an alarm or a shutdown
// signal ended. A confirmation names no request, and a monitor answers a
// process's requests in turn, so:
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
// sooner; each entry is a request that waited, so the bounds keep the list
// short.
// A confirmation given up may still come, and comes before those owed since:
// one that is dropped, or passed over in a wait, counts first as a given-up
// one that came. The request that takes a confirmation while a given-up one
// may still come cannot tell which it took: it returns it, and owes its own,
// so that the request after it does not take that one for its own answer.
// What a lost confirmation leaves, the given-up one and a confirmation owed
// because of it, is forgotten once the request it stems from is older than
// two bounds: however many were lost, the requests sent two bounds after the
// last of them take the first confirmation that comes as their own. (Kept
// longer, each lost one would have a request owe its own, and fail the
// requests after it for a bound, once more.)
// The limits this leaves, as confirmations name no request: one that comes
// later than the bound after the earliest request it may belong to can be
// taken as its own by the request whose wait it meets (one answer). One that
// never comes fails requests for two bounds at most, counted from the last
// request whose wait ended before its confirmation came (which of them lost
// theirs cannot be told). A monitor that stays behind for longer than that,
// each answer coming after the next request is sent, can answer each request
// with the one before it for as long as it stays behind: what would tell them
// apart is forgotten by then.
#include "common/zatmsg_owed.h"

#include "common/log.h"
#include "common/zatmsg.h"

namespace zatmsg_detail {

namespace {

void logLate(const Confirmer& late) {
    logPrintf("#zatSendRcv: late confirmation of %s from P%ld dropped\n", funcName(late.func), late.pid);
}

}  // namespace

void OwedConfirmations::beforeSend(Clock::time_point now, const std::function<bool(Confirmer*)>& nextQueued) {
    // Forgotten first, so that nothing forgotten takes a queued one's place.
    for (auto it = owed_.begin(); it != owed_.end();) {
        const bool lostLongAgo = it->kind != kDue && now - it->sent > 2 * bound_;
        it = lostLongAgo ? owed_.erase(it) : it + 1;
    }
    // Dropped before anything is given up, so that each settles what it can.
    Confirmer queued;
    while (nextQueued(&queued)) {
        if (!dropLate(queued)) {
            logPrintf("#zatSendRcv: %s from P%ld, queued before the request, dropped\n", funcName(queued.func),
                      queued.pid);
        }
    }
    for (Owed& o : owed_) {
        if (o.kind != kDue || now - o.sent <= bound_) continue;
        logPrintf("#zatSendRcv: an earlier confirmation of %s from P%ld never came: given up\n", funcName(o.from.func),
                  o.from.pid);
        o.kind = kGivenUp;
    }
}

bool OwedConfirmations::dropLate(const Confirmer& from) {
    Kind kind;
    if (!account(from, &kind)) return false;
    logLate(from);
    return true;
}

bool OwedConfirmations::account(const Confirmer& from, Kind* kind) {
    auto first = owed_.end(), givenUp = owed_.end();
    for (auto it = owed_.begin(); it != owed_.end(); ++it) {
        if (!(it->from == from)) continue;
        if (it->kind != kGivenUp) {
            if (first == owed_.end()) first = it;
        } else if (givenUp == owed_.end() || it->sent < givenUp->sent) {
            givenUp = it;
        }
    }
    const auto found = givenUp != owed_.end() ? givenUp : first;
    if (found == owed_.end()) return false;
    *kind = found->kind;
    owed_.erase(found);
    return true;
}

bool OwedConfirmations::takeWhileGivenUp(const Confirmer& from) {
    auto oldest = owed_.end();
    Clock::time_point latest{};
    for (auto it = owed_.begin(); it != owed_.end(); ++it) {
        if (!(it->from == from) || it->kind != kGivenUp) continue;
        if (oldest == owed_.end() || it->sent < oldest->sent) oldest = it;
        if (it->sent > latest) latest = it->sent;
    }
    if (oldest == owed_.end()) return false;
    owed_.erase(oldest);
    owed_.push_back(Owed{from, kMayBeDue, latest});
    return true;
}

int OwedConfirmations::owedAhead(const Confirmer& from) const {
    int n = 0;
    for (const Owed& o : owed_) n += o.from == from && o.kind != kGivenUp ? 1 : 0;
    return n;
}

ConfirmationWait::ConfirmationWait(OwedConfirmations* owed, const Confirmer& mine, Clock::time_point sent)
    : owed_(*owed), mine_(mine), sent_(sent), earlier_(owed->owedAhead(mine)) {}

ConfirmationWait::Verdict ConfirmationWait::offer(const Confirmer& from) {
    if (!(from == mine_)) {
        if (!owed_.dropLate(from)) {
            logPrintf("#zatSendRcv: wanted %s from P%ld, got %s from P%ld\n", funcName(mine_.func), mine_.pid,
                      funcName(from.func), from.pid);
        }
        return kPass;
    }
    if (holding_) {  // another one: the one held was an earlier request's, or one given up
        OwedConfirmations::Kind kind;
        if (owed_.account(mine_, &kind) && kind != OwedConfirmations::kGivenUp) --earlier_;
        logLate(mine_);
        holding_ = false;
    }
    if (earlier_ == 0) {
        if (owed_.takeWhileGivenUp(mine_)) {
            logPrintf("#zatSendRcv: the confirmation of %s from P%ld may be one given up: taken, its own owed\n",
                      funcName(mine_.func), mine_.pid);
        }
        return kTake;
    }
    holding_ = true;
    return kHold;
}

void ConfirmationWait::ended(bool byStopSignal) {
    // Holding one, the owed list already counts the one still to come.
    if (holding_) {
        logPrintf("#zatSendRcv: the confirmation of %s from P%ld may be an earlier request's: none taken\n",
                  funcName(mine_.func), mine_.pid);
    } else if (byStopSignal) {
        owed_.owed_.push_back(OwedConfirmations::Owed{mine_, OwedConfirmations::kDue, sent_});
    }
}

}  // namespace zatmsg_detail
