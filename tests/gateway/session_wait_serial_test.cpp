// A request for a session whose entry a stuck worker holds waits no longer
// than the host's reply would be waited for, then fails with -5006 instead
// of blocking its worker for good; the session itself stays.
#include <signal.h>
#include <time.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ZbParserIntegrator.h"
#include "ZwApp.h"
#include "protocol_test_env.h"
#include "zpage/zpage.h"

namespace {

using protocol_test::ProtocolTest;
using protocol_test::Serve;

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

    // Each wait lasts the bound, never less, and ends within the bound as a
    // busy machine keeps it.
    const long bound = 500;
    std::vector<long> waits;
    for (int i = 0; i < 3; ++i) {
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        EXPECT_EQ(0u, m_proto->GetLocalSessionId(sid, false, 0));
        waits.push_back(MsSince(start));
        EXPECT_EQ(ZatTimeout, m_proto->GetLookupFailure());
        clock_gettime(CLOCK_MONOTONIC, &start);
        EXPECT_EQ(ZatTimeout, m_proto->StartProgram(id, "T1", nullptr));
        waits.push_back(MsSince(start));
    }
    for (long ms : waits) {
        EXPECT_GE(ms, bound);
        EXPECT_LE(ms, bound + testwait::kLateBy.count());
    }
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
    auto othersGetIt = [&]() { return OthersGetIt(id); };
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

// A request that shows a local subscreen has no exchange with the host, and
// still lets go of its session's entry when it ends: another worker serves
// the session's next request at once.
TEST_F(ProtocolTest, ARequestWithoutAnExchangeLetsGoOfItsSessionAtItsEnd) {
    auto& sim = StartSim();
    Scenario("T1", "answer\n  screen S1 O\n    data \"A\"\n");
    std::string store = m_root + "/htx";
    ASSERT_EQ(0, mkdir(store.c_str(), 0700));
    for (const char* page : {"s1", "sub1"}) {
        std::ofstream(store + "/" + page + ".htx") << "<p>page " << page << "</p>\n";
        std::ofstream(store + "/" + page + ".t3i")
            << "<records>\n  <record type=\"main\">\n    <field name=\"F\" mask=\"X(1)\"/>\n"
               "  </record>\n</records>\n";
    }
    CZwApp app;
    StartWorker(app, "<Locap NAME=\"SIM1\" ADDRESS=\"127.0.0.1\" PORT=\"" + std::to_string(sim.Port()) +
                         "\"/><RegularStore VALUE=\"" + store + "\"/>");
    ASSERT_FALSE(HasFatalFailure());
    CZbParserIntegrator::SetRegularStorePath(store);

    ASSERT_TRUE(Serve(app, "/zatweb", "pib.transaction=T1&pib.locap=SIM1"));
    ASSERT_NE(std::string::npos, fcgicap::output().find("page s1")) << fcgicap::output();
    CZwSessionTable& table = m_proto->GetSessionTable();
    ASSERT_EQ(1, table.GetNumberOfNotEmptyEntries());
    unsigned id = 0;
    for (int i = 0; id == 0 && i < table.GetNumberOfEntries(); ++i)
        memcpy(&id, table.GetSessionTableAddress() + CZwSessionTable::cm_nEntrySize * i, 4);
    std::string sid;
    m_proto->GetSessionId(id, sid);
    ASSERT_EQ(32u, sid.size());

    std::string before = sim.Log();
    ASSERT_TRUE(Serve(app, "/zatweb", "SID=" + sid + "&pib.locap=SIM1&mcs.name=S1&mcs.page=SUB1"));
    EXPECT_NE(std::string::npos, fcgicap::output().find("page sub1")) << fcgicap::output();
    std::string during = sim.Log().substr(before.size());
    EXPECT_EQ(std::string::npos, during.find(" recv ")) << during;   // nothing went to the host
    EXPECT_TRUE(OthersGetIt(id)) << "the entry is still held after the request ended";
    CZbParserIntegrator::SetRegularStorePath("");
}

}  // namespace
