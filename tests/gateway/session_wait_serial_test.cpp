// A request for a session whose entry a stuck worker holds waits no longer
// than the host's reply would be waited for, then fails with -5006 instead
// of blocking its worker for good; the session itself stays.
#include <signal.h>
#include <time.h>

#include <string>

#include "protocol_test_env.h"

namespace {

using protocol_test::ProtocolTest;

long MsSince(const struct timespec& a) {
    struct timespec b;
    clock_gettime(CLOCK_MONOTONIC, &b);
    return (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
}

TEST_F(ProtocolTest, ASessionHeldByAStuckWorkerIsNotWaitedForForEver) {
    auto& sim = StartSim();
    Scenario("T1", "answer\n  screen S1 O\n    data \"A\"\n");
    m_proto->SetInstanceTimeout(1);   // the host's reply and a held session: half a second
    unsigned id = Open(sim);
    ASSERT_NE(0u, id);
    std::string sid;
    m_proto->GetSessionId(id, sid);
    ASSERT_EQ(32u, sid.size());

    pid_t stuck = HoldEntry(id);
    ASSERT_NE(0, stuck);

    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    EXPECT_EQ(0u, m_proto->GetLocalSessionId(sid, false, 0));
    EXPECT_EQ(ZatTimeout, m_proto->GetLookupFailure());
    EXPECT_EQ(ZatTimeout, m_proto->StartProgram(id, "T1", nullptr));
    long ms = MsSince(start);
    EXPECT_GE(ms, 2 * 490);
    EXPECT_LT(ms, 10000);
    EXPECT_EQ(0u, m_proto->GetLocalSessionId(std::string(32, '0'), false, 0));
    EXPECT_EQ(SessTblInvalidSessId, m_proto->GetLookupFailure());

    // Once the stuck worker is gone the session is served again.
    kill(stuck, SIGKILL);
    EXPECT_EQ(-1, Wait(stuck));
    EXPECT_EQ(id, m_proto->GetLocalSessionId(sid, false, 0));
    EXPECT_EQ(0, m_proto->StartProgram(id, "T1", nullptr));
}

// A request's look-up keeps its session's entry until the request's
// exchange with the host has ended: no other worker gets in between the
// read of the latest screen and the answer, and the entry is free again
// for the next request, also for one that ends without an exchange.
TEST_F(ProtocolTest, ALookedUpSessionIsHeldUntilItsExchangeHasEnded) {
    auto& sim = StartSim();
    Scenario("T1", "answer\n  screen S1 O\n    data \"A\"\nanswer\n  screen S1 O\n    data \"B\"\n");
    unsigned id = Open(sim);
    ASSERT_NE(0u, id);
    std::string sid;
    m_proto->GetSessionId(id, sid);
    auto othersGetIt = [&]() {
        pid_t other = Spawn([&]() -> int {
            CZwSessionTable::Record* record = nullptr;
            Result r = m_proto->GetSessionTable().Get(id, &record, false, false);
            bool got = r == 0 && record && record->IsLockSuccessful();
            delete record;
            return got ? 0 : 1;
        });
        return Wait(other) == 0;
    };
    ASSERT_EQ(0, m_proto->StartProgram(id, "T1", nullptr));
    EXPECT_TRUE(othersGetIt());

    ASSERT_EQ(id, m_proto->GetLocalSessionId(sid, false, 0));
    EXPECT_FALSE(othersGetIt());
    CBuffer screen(20);
    EXPECT_EQ(0, m_proto->LoadLastMcsData(id, screen, 1));
    EXPECT_FALSE(othersGetIt());
    ASSERT_EQ(0, m_proto->SendMcso(id, screen, ' '));
    const CBuffer& answer = m_proto->GetLastMcsData();
    ASSERT_GT(answer.GetLength(), 20);
    EXPECT_EQ('B', answer.GetBuffer()[20]);
    EXPECT_TRUE(othersGetIt());

    ASSERT_EQ(id, m_proto->GetLocalSessionId(sid, false, 0));
    EXPECT_FALSE(othersGetIt());
    m_proto->ReleaseSessionHold();
    EXPECT_TRUE(othersGetIt());
}

}  // namespace
