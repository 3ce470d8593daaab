// What the message client owes and takes, against a model of a monitor: on a
// clock of the test's own, a process sends one request after another and the
// monitor answers them in turn, each one at once, after the request's wait,
// later than the bound, only once the next request is sent, or never. Many
// random runs of each kind check which request takes which confirmation.
#include "common/zatmsg_owed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using zatmsg_detail::Clock;
using zatmsg_detail::ConfirmationWait;
using zatmsg_detail::Confirmer;
using zatmsg_detail::OwedConfirmations;
using ms = std::chrono::milliseconds;

const ms kBound(45000);
const Confirmer kMonitor{4242, 70, 7};
constexpr unsigned kRuns = 5000;  // of each kind

// How the monitor answers one request.
enum class Answer {
    kAtOnce,  // within the request's wait
    kQueued,  // after the wait, before the next request is sent
    kSlow,    // after the wait, within the bound
    kLate,    // later than the bound, within two
    kBehind,  // once the next request is sent
    kLost,    // never
};
const char* const kAnswerNames[] = {"at once", "queued", "slow", "late", "behind", "lost"};

struct Request {
    Answer answer;
    ms sent, waited;     // since the run began; how long its wait may last
    ms arrives{-1};      // when its confirmation comes (-1: not known yet, or never)
    int took = -1;       // whose confirmation the request took (-1: none, it failed)
    bool gone = false;   // its confirmation has been taken off the queue
};

// The answers of a run, by weight.
struct Mix {
    std::vector<std::pair<Answer, int>> weights;
    int lostInARow = 1;       // a lost answer comes with up to this many more
    int behindAfterLate = 0;  // after a late answer the monitor stays behind for up to this many
};

class ModelRun {
public:
    ModelRun(unsigned seed, const Mix& mix, int requests) : rng_(seed), mix_(mix), owed_(kBound) {
        while (static_cast<int>(reqs_.size()) < requests) {
            const Answer a = pick();
            for (int i = a == Answer::kLost ? between(1, mix_.lostInARow) : 1; i > 0; --i) send(a);
            if (a != Answer::kLate) continue;
            for (int i = between(0, mix_.behindAfterLate); i > 0; --i) send(Answer::kBehind);
        }
    }
    const std::vector<Request>& reqs() const { return reqs_; }
    bool tookOwn(size_t i) const { return reqs_[i].took == static_cast<int>(i); }
    bool tookAnothers(size_t i) const { return reqs_[i].took >= 0 && !tookOwn(i); }
    std::string trace() const {
        std::ostringstream out;
        for (size_t i = 0; i < reqs_.size(); ++i) {
            const Request& r = reqs_[i];
            out << i << ": sent " << r.sent.count() << " waits " << r.waited.count() << ", "
                << kAnswerNames[static_cast<int>(r.answer)] << ": arrives " << r.arrives.count() << ", took "
                << r.took << "\n";
        }
        return out.str();
    }

private:
    int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    ms upTo(ms most) { return ms(between(1, static_cast<int>(most.count()))); }
    Answer pick() {
        int total = 0;
        for (const auto& w : mix_.weights) total += w.second;
        int at = between(0, total - 1);
        for (const auto& w : mix_.weights) {
            if (at < w.second) return w.first;
            at -= w.second;
        }
        return Answer::kAtOnce;
    }
    // The monitor answers in turn: no confirmation comes before an earlier one.
    void arrive(Request* r, ms at) {
        r->arrives = std::max(at, lastArrival_);
        lastArrival_ = r->arrives;
    }

    void send(Answer answer) {
        // A pause after the last request: mostly short, at times over the bound.
        now_ += ms(1) + (between(0, 3) == 0 ? upTo(3 * kBound) : upTo(kBound / 10));
        for (Request& r : reqs_) {
            if (r.arrives >= ms(0)) continue;
            if (r.answer == Answer::kQueued) arrive(&r, now_ - ms(1));
            if (r.answer == Answer::kBehind) arrive(&r, now_ + ms(1));
        }
        size_t next = 0;
        owed_.beforeSend(Clock::time_point(now_), [&](Confirmer* queued) {
            for (; next < reqs_.size(); ++next) {
                Request& r = reqs_[next];
                if (r.arrives < ms(0) || r.gone || r.arrives > now_) continue;
                r.gone = true;
                *queued = kMonitor;
                return true;
            }
            return false;
        });
        // The wait ends by the bound or, sooner, by the caller's alarm.
        reqs_.push_back(Request{answer, now_, between(0, 2) == 0 ? kBound - ms(1) : ms(1) + upTo(kBound - ms(2))});
        const size_t me = reqs_.size() - 1;
        Request& mine = reqs_[me];
        if (answer == Answer::kAtOnce) arrive(&mine, now_ + upTo(mine.waited - ms(1)));
        if (answer == Answer::kSlow) arrive(&mine, now_ + mine.waited + upTo(kBound - mine.waited));
        if (answer == Answer::kLate) arrive(&mine, now_ + kBound + upTo(kBound - ms(1)));
        ConfirmationWait wait(&owed_, kMonitor, Clock::time_point(now_));
        const ms end = now_ + mine.waited;
        for (size_t j = 0; j < reqs_.size(); ++j) {
            Request& r = reqs_[j];
            if (r.arrives < ms(0) || r.gone || r.arrives > end) continue;
            r.gone = true;
            if (wait.offer(kMonitor) == ConfirmationWait::kTake) {
                reqs_[me].took = static_cast<int>(j);
                now_ = r.arrives;
                return;
            }
        }
        wait.ended(true);
        now_ = end;
    }

    std::mt19937 rng_;
    Mix mix_;
    OwedConfirmations owed_;
    std::vector<Request> reqs_;
    ms now_{0}, lastArrival_{0};
};

// When the last request before request `before` whose confirmation did not
// come within its wait was sent; -1: none.
ms lastUnanswered(const ModelRun& run, size_t before) {
    for (size_t j = before; j-- > 0;) {
        const Request& r = run.reqs()[j];
        if (r.answer == Answer::kLost || r.arrives > r.sent + r.waited) return r.sent;
    }
    return ms(-1);
}

// Confirmations lost for good, one or up to fifty in a row, and the others
// answered at once: from two bounds after the last lost one, every request
// takes its own, and none ever takes another's. Mixed with confirmations
// that come after their wait, queued before the next request is sent, which
// one was lost cannot be told: the two bounds count from the last request
// whose wait ended before its confirmation came, and one queued keeps the
// request after it from nothing once no other is within two bounds.
TEST(OwedConfirmationsModel, LostOnesAreForgottenWithinTwoBounds) {
    const Mix mixes[] = {
        {{{Answer::kAtOnce, 12}, {Answer::kLost, 1}}, 1},
        {{{Answer::kAtOnce, 12}, {Answer::kLost, 1}}, 50},
        {{{Answer::kAtOnce, 12}, {Answer::kQueued, 3}, {Answer::kLost, 1}}, 3},
        {{{Answer::kAtOnce, 12}, {Answer::kQueued, 3}, {Answer::kLost, 1}}, 50},
    };
    for (const Mix& mix : mixes) {
        for (unsigned seed = 0; seed < kRuns; ++seed) {
            const ModelRun run(seed, mix, 60);
            const auto& reqs = run.reqs();
            for (size_t i = 0; i < reqs.size(); ++i) {
                ASSERT_FALSE(run.tookAnothers(i)) << "seed " << seed << ", request " << i << "\n" << run.trace();
                if (reqs[i].answer != Answer::kAtOnce) continue;
                const bool afterQueued = i > 0 && reqs[i - 1].answer == Answer::kQueued;
                const ms unanswered = lastUnanswered(run, afterQueued ? i - 1 : i);
                if (unanswered < ms(0) || reqs[i].sent - unanswered > 2 * kBound) {
                    ASSERT_TRUE(run.tookOwn(i)) << "seed " << seed << ", request " << i << "\n" << run.trace();
                }
            }
        }
    }
}

// A request may take another's confirmation only when that came later than
// the bound after the earliest request it may belong to (the first of the
// failed requests right before it), so each late one costs one answer at
// most; or when the monitor has stayed behind for over two bounds by then
// (some confirmation was still to come all the time), as what tells the
// answers apart is forgotten by then. Without the own confirmation owed by a
// request that takes one while a given-up one may still come, a monitor that
// stays behind after a late one would shift every answer after it.
TEST(OwedConfirmationsModel, ALateConfirmationCostsOneAnswerAtMost) {
    const Mix mixes[] = {
        {{{Answer::kAtOnce, 12}, {Answer::kQueued, 2}, {Answer::kLate, 2}}},
        {{{Answer::kAtOnce, 12}, {Answer::kQueued, 2}, {Answer::kLate, 2}}, 1, 4},
        {{{Answer::kAtOnce, 12}, {Answer::kQueued, 2}, {Answer::kSlow, 2}, {Answer::kLate, 2}}},
        {{{Answer::kAtOnce, 12}, {Answer::kBehind, 3}, {Answer::kLate, 2}}},
        {{{Answer::kAtOnce, 12},
          {Answer::kQueued, 2},
          {Answer::kSlow, 2},
          {Answer::kLate, 2},
          {Answer::kBehind, 2},
          {Answer::kLost, 1}},
         3,
         2},
    };
    for (const Mix& mix : mixes) {
        for (unsigned seed = 0; seed < kRuns; ++seed) {
            const ModelRun run(seed, mix, 40);
            const auto& reqs = run.reqs();
            // The stretches of time in which some confirmation is still to come.
            std::vector<std::pair<ms, ms>> behind;
            for (const Request& r : reqs) {
                if (r.arrives < ms(0)) continue;
                if (!behind.empty() && r.sent <= behind.back().second) {
                    behind.back().second = std::max(behind.back().second, r.arrives);
                } else {
                    behind.emplace_back(r.sent, r.arrives);
                }
            }
            for (size_t i = 0; i < reqs.size(); ++i) {
                if (!run.tookAnothers(i)) continue;
                const size_t j = static_cast<size_t>(reqs[i].took);
                size_t earliest = j;
                while (earliest > 0 && reqs[earliest - 1].took < 0) --earliest;
                const ms at = reqs[j].arrives;
                if (at - reqs[earliest].sent > kBound) continue;
                const bool behindLong = std::any_of(behind.begin(), behind.end(), [&](const std::pair<ms, ms>& b) {
                    return at >= b.first && at <= b.second && at - b.first > 2 * kBound;
                });
                ASSERT_TRUE(behindLong) << "seed " << seed << ", request " << i << "\n" << run.trace();
            }
        }
    }
}

}  // namespace
