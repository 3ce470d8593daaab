// The confirmations a process is still owed by the processes it sends
// requests to, and how the wait of a request treats the ones that come. A
// confirmation names no request, so this keeps counts and dates by sender,
// function and reply queue; it sends and receives nothing itself, and reads
// no clock: the caller says when a request is sent.
#ifndef ZAT_COMMON_ZATMSG_OWED_H
#define ZAT_COMMON_ZATMSG_OWED_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace zatmsg_detail {

using Clock = std::chrono::steady_clock;

// Who confirms, which function, on which reply queue.
struct Confirmer {
    long pid;
    int16_t func;
    int qid;
    bool operator==(const Confirmer& o) const { return pid == o.pid && func == o.func && qid == o.qid; }
};

class OwedConfirmations {
public:
    // bound: how long after its request an owed confirmation is waited for.
    explicit OwedConfirmations(Clock::duration bound) : bound_(bound) {}
    void setBound(Clock::duration bound) { bound_ = bound; }
    void clear() { owed_.clear(); }

    // Before a request is sent at `now`: forgets what lost confirmations
    // left once their request is older than two bounds, drops each
    // confirmation queued ahead of the request (nextQueued hands them over
    // one by one, and says false when none is left), and gives up what is
    // owed for longer than the bound.
    void beforeSend(Clock::time_point now, const std::function<bool(Confirmer*)>& nextQueued);

private:
    friend class ConfirmationWait;
    enum Kind {
        kDue,       // its request's wait ended before it came
        kGivenUp,   // due for longer than the bound: may still come, or never
        kMayBeDue,  // owed by a request that took one while a given-up one could still come
    };
    struct Owed {
        Confirmer from;
        Kind kind;
        // The earliest request it may belong to; for kMayBeDue, the latest
        // request of the given-up ones it is owed because of.
        Clock::time_point sent;
    };
    // A confirmation that answers no request waiting now: counted as one
    // that was to come and logged as late; false when none was.
    bool dropLate(const Confirmer& from);
    // Counts a confirmation from `from` that no request takes as one that
    // was to come, in the order the sender answers: a given-up one first,
    // else the oldest of the others. False when none was to come.
    bool account(const Confirmer& from, Kind* kind);
    // A request takes a confirmation from `from` while a given-up one may
    // still come, and cannot tell which it took: the oldest given-up one
    // counts as come, and the request owes its own until the latest is
    // forgotten. False when none may come.
    bool takeWhileGivenUp(const Confirmer& from);
    // Owed confirmations that come before a new request's own.
    int owedAhead(const Confirmer& from) const;

    Clock::duration bound_;
    std::vector<Owed> owed_;  // in the order they came to be owed
};

// The wait of one request, sent at `sent`, for its confirmation from `mine`:
// each confirmation that comes on its queue is offered in turn until one is
// taken or the wait ends.
class ConfirmationWait {
public:
    enum Verdict {
        kTake,  // the request's answer
        kHold,  // may be an earlier request's: kept until another comes
        kPass,  // not for this request at all
    };
    ConfirmationWait(OwedConfirmations* owed, const Confirmer& mine, Clock::time_point sent);
    Verdict offer(const Confirmer& from);
    // The wait ended with nothing taken; byStopSignal: by an alarm or a
    // shutdown signal (the confirmation may still come), else by an error.
    void ended(bool byStopSignal);

private:
    OwedConfirmations& owed_;
    const Confirmer mine_;
    const Clock::time_point sent_;
    int earlier_;  // owed confirmations that may still come before this one's
    bool holding_ = false;
};

}  // namespace zatmsg_detail

#endif
