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
#include "common/zatmsg_owed.h"

#include "common/log.h"
#include "common/zatmsg.h"

namespace zatmsg_detail {

namespace {

void logLate(const Confirmer& late) {
    logPrintf("#zatSendRcv: late confirmation of %s from P%ld dropped\n", funcName(late.func), late.pid);
}

}  // namespace

void OwedConfirmations::clear() {
    owed_.clear();
    givenUp_.clear();
}

// Settles the oldest owed confirmation from `from`; false when none is owed.
bool OwedConfirmations::settle(const Confirmer& from) {
    for (auto it = owed_.begin(); it != owed_.end(); ++it) {
        if (it->from == from) {
            owed_.erase(it);
            return true;
        }
    }
    return false;
}

// Counts one given-up confirmation from `from` as come; false when none may come.
bool OwedConfirmations::takeGivenUp(const Confirmer& from) {
    for (auto it = givenUp_.begin(); it != givenUp_.end(); ++it) {
        if (!(it->from == from)) continue;
        if (--it->count == 0) givenUp_.erase(it);
        return true;
    }
    return false;
}

void OwedConfirmations::giveUp(const Confirmer& from) {
    for (GivenUp& g : givenUp_) {
        if (g.from == from) {
            ++g.count;
            return;
        }
    }
    givenUp_.push_back(GivenUp{from, 1});
}

int OwedConfirmations::owedLike(const Confirmer& from) const {
    int n = 0;
    for (const Owed& o : owed_) n += o.from == from ? 1 : 0;
    return n;
}

void OwedConfirmations::age(Clock::time_point now) {
    for (auto it = owed_.begin(); it != owed_.end();) {
        if (now - it->sent <= bound_) {
            ++it;
            continue;
        }
        logPrintf("#zatSendRcv: an earlier confirmation of %s from P%ld never came: given up\n",
                  funcName(it->from.func), it->from.pid);
        if (!it->mayHaveCome) giveUp(it->from);
        it = owed_.erase(it);
    }
}

bool OwedConfirmations::dropLate(const Confirmer& from) {
    if (!takeGivenUp(from) && !settle(from)) return false;
    logLate(from);
    return true;
}

ConfirmationWait::ConfirmationWait(OwedConfirmations* owed, const Confirmer& mine, Clock::time_point sent)
    : owed_(*owed), mine_(mine), sent_(sent), earlier_(owed->owedLike(mine)) {}

ConfirmationWait::Verdict ConfirmationWait::offer(const Confirmer& from) {
    if (!(from == mine_)) {
        if (!owed_.dropLate(from)) {
            logPrintf("#zatSendRcv: wanted %s from P%ld, got %s from P%ld\n", funcName(mine_.func), mine_.pid,
                      funcName(from.func), from.pid);
        }
        return kPass;
    }
    if (holding_) {  // another one: the one held was an earlier request's, or one given up
        if (!owed_.takeGivenUp(mine_)) {
            owed_.settle(mine_);
            --earlier_;
        }
        logLate(mine_);
        holding_ = false;
    }
    if (earlier_ == 0) {
        if (owed_.takeGivenUp(mine_)) {
            logPrintf("#zatSendRcv: the confirmation of %s from P%ld may be one given up: taken, its own owed\n",
                      funcName(mine_.func), mine_.pid);
            owed_.owe(OwedConfirmations::Owed{mine_, sent_, true});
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
        owed_.owe(OwedConfirmations::Owed{mine_, sent_, false});
    }
}

}  // namespace zatmsg_detail
