// The confirmations a process is still owed by the processes it sends
// requests to, and how the wait of a request treats the ones that come. A
// confirmation names no request, so this keeps counts and dates by sender,
// function and reply queue; it sends and receives nothing itself, and reads
// no clock: the caller says when a request is sent.
#ifndef ZAT_COMMON_ZATMSG_OWED_H
#define ZAT_COMMON_ZATMSG_OWED_H

#include <chrono>
#include <cstdint>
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
    void clear();

    // Before a request is sent at `now`: gives up what is owed for longer
    // than the bound.
    void age(Clock::time_point now);
    // A confirmation that answers no request waiting now (queued before a
    // send, or from another sender or function than a wait wants): counted
    // as one that was to come and logged as late; false when none was.
    bool dropLate(const Confirmer& from);

private:
    friend class ConfirmationWait;
    struct Owed {
        Confirmer from;
        Clock::time_point sent;  // the earliest request it may belong to
        bool mayHaveCome;        // owed by a request that took one while one given up could still come
    };
    struct GivenUp {
        Confirmer from;
        long count;
    };
    void owe(const Owed& o) { owed_.push_back(o); }
    bool settle(const Confirmer& from);
    bool takeGivenUp(const Confirmer& from);
    void giveUp(const Confirmer& from);
    int owedLike(const Confirmer& from) const;

    Clock::duration bound_;
    std::vector<Owed> owed_;  // oldest first
    std::vector<GivenUp> givenUp_;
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
