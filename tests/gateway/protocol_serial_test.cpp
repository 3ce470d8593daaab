// The DTP protocol engine driven directly against the simulated session
// server: each case is checked on the packets the server recorded and on the
// session table afterwards.
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <sstream>
#include <string>

#include "ZbParserIntegrator.h"
#include "protocol_test_env.h"
#include "tests/support/log_capture.h"
#include "zpage/accept.h"
#include "zpage/eval.h"
#include "zpage/settings.h"
#include "zpage/template.h"
#include "zpage/zpage.h"

namespace {

using protocol_test::Be32;
using protocol_test::Entry;
using protocol_test::Hex;
using protocol_test::ProtocolTest;

std::string Text(const CBuffer& b) {
    return std::string(b.GetLength() ? b.GetBuffer() : "", static_cast<size_t>(b.GetLength()));
}

// A session-header packet (REJECT, CLOSE ...) from the server naming receiver.
std::string SessionPacket(int cls, uint32_t receiver, int reason) {
    std::string p = std::string{char(cls), 0, 0, 0} + Be32(0x1001) + Be32(receiver) + "SIM1    " +
                    std::string(8, ' ') + std::string{9, char(reason), 24, 80};
    return p;
}

bool InPollSet(int fd) {
    for (int i = 1; i < zpageNumPollFds(); ++i)
        if (zpagePollFd(i) == fd) return true;
    return false;
}

// Instance time-outs (seconds) for exchanges that are answered, on a busy
// machine too, and for one that stalls: its reply is awaited half of it.
constexpr int kAnswers = 120;
constexpr int kStalls = 2;
constexpr std::chrono::milliseconds kStallMs(kStalls * 500);

std::string Pren(uint32_t receiver, char reason) {
    return std::string{8, 0, 0, 0} + Be32(receiver) + std::string(12, ' ') +
           std::string{reason, 0, 0, 0} + Be32(0);
}

TEST_F(ProtocolTest, OpenStartReplyAndEnd) {
    auto& sim = StartSim();
    // The format files are relative to the fixture directory.
    std::string scn = FileText(std::string(ZAT_FIXTURES) + "/sim/DEMO.scn");
    for (size_t at; (at = scn.find("../t3z/")) != std::string::npos;)
        scn.replace(at, 7, std::string(ZAT_FIXTURES) + "/t3z/");
    Scenario("DEMO", scn);

    unsigned id = Open(sim);
    ASSERT_NE(0u, id);
    Entry e = Get(id);
    EXPECT_TRUE(e.open);
    EXPECT_EQ(0x1001u, e.dtpId);
    EXPECT_EQ("SIM1", e.locap);
    std::string log = sim.Log("Open");
    EXPECT_NE(std::string::npos, log.find("C1 recv 16 Hello locap=\"ZATWEB  \""));
    EXPECT_NE(std::string::npos,
              log.find("C1 recv 32 Open sender=" + std::to_string(id) +
                       " receiver=0 locap=\"ZATWEB  \""));

    // The browser's id names the session.
    std::string sid;
    m_proto->GetSessionId(id, sid);
    ASSERT_EQ(32u, sid.size());
    EXPECT_EQ(id, m_proto->GetLocalSessionId(sid, false, 0));
    std::string locap;
    m_proto->GetSessionLocap(id, locap);
    EXPECT_EQ("SIM1", locap);
    m_proto->GetSessionLocap(id + 9, locap);
    EXPECT_EQ("", locap);
    EXPECT_EQ(0u, m_proto->GetLocalSessionId(sid.substr(0, 31), false, 0));
    EXPECT_EQ(0u, m_proto->GetLocalSessionId(std::string(32, 'f'), false, 0));

    ASSERT_EQ(0, m_proto->StartProgram(id, "DEMO", nullptr));
    EXPECT_NE(std::string::npos,
              sim.Log("PRST").find("PRST receiver=4097 user=\"        \" pid=\"        \" "
                                   "trans=\"DEMO    \" cda=0"));
    std::string screen = Text(m_proto->GetLastMcsData());
    ASSERT_EQ(40u, screen.size());
    EXPECT_EQ("CUSTENT ", screen.substr(0, 8));
    EXPECT_EQ("JOHN      SMITH     ", screen.substr(20));
    EXPECT_EQ(1, m_proto->GetLastSelectedField());   // the cursor's asterisk
    EXPECT_EQ("JOHN      SMITH", LatestData(id).substr(0, 15));

    CBuffer reply(screen.data(), static_cast<int>(screen.size()));
    ASSERT_EQ(0, m_proto->SendMcso(id, reply, ' '));
    EXPECT_EQ("Customer not found", m_proto->GetLastErrorText());
    // Screen input: the DTP id, the screen's MCS ids, the PIB padded to 156.
    log = sim.Log("class=139");
    EXPECT_NE(std::string::npos,
              log.find("C1 recv 252 MCSO receiver=4097 ids=4097,0,23130,42405 class=139 code=3 "
                       "params=2 total=204"))
        << log;

    // The program ends: the CDA is kept, CLOSE is sent and the entry goes.
    EXPECT_EQ(CommTransTerminated, m_proto->SendMcso(id, reply, ' '));
    EXPECT_EQ("DEMO DONE", Text(m_proto->GetLastCda()));
    log = sim.Log("Close");
    EXPECT_NE(std::string::npos, log.find("recv 32 Close sender=" + std::to_string(id) +
                                          " receiver=4097"));
    EXPECT_FALSE(Get(id).found);
    sid.clear();
    m_proto->GetSessionId(id, sid);
    EXPECT_EQ("", sid);
    m_proto->GetSessionId(0, sid);   // no session, and none made
    EXPECT_EQ("", sid);
    EXPECT_EQ(0, m_proto->GetSessionTable().GetNumberOfNotEmptyEntries());
}

TEST_F(ProtocolTest, ProgramEndReasons) {
    struct Row {
        const char* reason;
        int result;
    } rows[] = {{" ", CommTransTerminated}, {"E", ZatEof},       {"F", ZatIo},
                {"K", ZatSecurity},         {"M", ZatNoMem},     {"N", ZatNotFound},
                {"S", CommTransTerminated}, {"T", ZatTimeout},   {"X", ZatAborted}};
    auto& sim = StartSim();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reason);
        std::string name = std::string("END") + (row.reason[0] == ' ' ? "B" : row.reason);
        Scenario(name, std::string("answer\n  prok\n  end \"") + row.reason + "\" \"bye\"\n");
        unsigned id = Open(sim);
        ASSERT_NE(0u, id);
        EXPECT_EQ(row.result, m_proto->StartProgram(id, name, nullptr));
        EXPECT_EQ("bye", Text(m_proto->GetLastCda()));
        EXPECT_FALSE(Get(id).found);
        EXPECT_NE(std::string::npos,
                  sim.Log("Close sender=" + std::to_string(id)).find("Close sender=" +
                                                                     std::to_string(id)));
    }
    // The connection stays for later sessions.
    EXPECT_EQ(0, m_proto->IsSessionConnected(CZwName("SIM1", 8)));
}

TEST_F(ProtocolTest, RejectOfTheOpenGivesBadReplyWhateverTheReason) {
    for (const char* reason : {"2", "7", "10"}) {
        SCOPED_TRACE(reason);
        auto& sim = StartSim("SIM1", {"--reject", reason});
        int r = 0;
        unsigned id = Open(sim, "SIM1", &r);
        EXPECT_EQ(CommBadDtpReply, r);
        EXPECT_EQ(0u, id);
        EXPECT_EQ(0, m_proto->GetSessionTable().GetNumberOfNotEmptyEntries());
        m_proto.reset(NewProtocol());   // a fresh connection for the next server
    }
}

TEST_F(ProtocolTest, RejectNamingAnotherSession) {
    struct Row {
        int reason;
        int result;
    } rows[] = {{7, CommBadLocapZb}, {10, CommZatNotActive}, {2, CommBadDtpReply},
                {3, CommBadDtpReply}};
    auto& sim = StartSim();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reason);
        unsigned id = Open(sim);
        std::string name = "REJ" + std::to_string(row.reason);
        Scenario(name, "answer\n  raw x\"" + Hex(SessionPacket(3, id + 500, row.reason)) + "\"\n");
        EXPECT_EQ(row.result, m_proto->StartProgram(id, name, nullptr));
        EXPECT_FALSE(Get(id).found);
    }
}

TEST_F(ProtocolTest, ConnectionFailures) {
    // The server's HELLO names another LOCAP.
    {
        auto& sim = StartSim("SIM1", {"--hello-locap", "OTHER"});
        int r = 0;
        EXPECT_EQ(0u, Open(sim, "SIM1", &r));
        EXPECT_EQ(CommBadLocapZat, r);
        EXPECT_EQ(0, m_proto->GetSessionTable().GetNumberOfNotEmptyEntries());
        EXPECT_EQ(std::string::npos, sim.Log().find("Open"));
    }
    // Trailing blanks do not count.
    {
        m_proto.reset(NewProtocol());
        auto& sim = StartSim("SIM1", {"--hello-locap", "SIM1  "});
        unsigned id = Open(sim);
        EXPECT_NE(0u, id);
        m_proto->CloseSession(id, false, true);
    }
    // Something else than HELLO first.
    {
        m_proto.reset(NewProtocol());
        auto& sim = StartSim("SIM1", {"--first-packet", "msgo"});
        int r = 0;
        EXPECT_EQ(0u, Open(sim, "SIM1", &r));
        EXPECT_EQ(CommBadDtpReply, r);
        EXPECT_EQ(0, m_proto->GetSessionTable().GetNumberOfNotEmptyEntries());
    }
    // Nobody listens: the entry goes and no dead transport is left behind.
    {
        m_proto.reset(NewProtocol());
        unsigned id = 0;
        int r = m_proto->OpenSession("SIM1", "127.0.0.1", 1, id, false, 0);
        EXPECT_EQ(CommClosed, r);
        EXPECT_EQ(0, m_proto->GetSessionTable().GetNumberOfNotEmptyEntries());
        EXPECT_EQ(CommDisconnected, m_proto->IsSessionConnected(CZwName("SIM1", 8)));
        auto& sim = StartSim();
        EXPECT_NE(0u, Open(sim));
    }
}

TEST_F(ProtocolTest, NotOpenOrUnknownSessions) {
    auto& sim = StartSim();
    Scenario("T1", "answer\n  screen S1 O\n    data \"A\"\n");
    // An entry without DTP id: StartProgram sends nothing; closing only removes it.
    CZwSessionTable::Record* record = nullptr;
    ASSERT_EQ(0, m_proto->GetSessionTable().Get(0u, &record, true, true));
    unsigned id = record->GetLocalSessionId();
    record->SetLocap(CZwName("SIM1", 8));
    delete record;
    EXPECT_EQ(CommClosed, m_proto->StartProgram(id, "T1", nullptr));
    EXPECT_TRUE(Get(id).found);
    EXPECT_EQ(0, m_proto->CloseSession(id, false, false));
    EXPECT_FALSE(Get(id).found);
    EXPECT_EQ(SessTblInvalidSessId, m_proto->StartProgram(id, "T1", nullptr));
    EXPECT_EQ(std::string::npos, sim.Log().find("PRST"));
    CBuffer data(20);
    EXPECT_EQ(SessTblInvalidSessId, m_proto->SendMcso(4242, data, ' '));
}

TEST_F(ProtocolTest, ScreenProcessing) {
    auto& sim = StartSim();
    Scenario("SCR",
             "answer\n"
             "  screen SCREEN1 V\n    data \"ABCDEFGHIJ\"\n"
             "answer\n"   // high values take the latest screen's bytes
             "  screen SCREEN1 E\n    data \"\\xff\\xffX\\xff\"\n"
             "answer\n"   // another screen name: blanks
             "  screen OTHER E\n    data \"\\xffY\"\n"
             "answer\n"   // count 10 of 30 data bytes; FCC star at byte 6, no cursor star
             "  screen SCREEN1 O\n    data \"123456789012345678901234567890\"\n    count 10\n"
             "    fcc \"      *.\"\n    cursor \"  \"\n"
             "answer\n"   // a free MCSO is skipped
             "  screen SCREEN1 F\n  screen SCREEN1 O\n    data \"AFTER\"\n"
             "answer\n"   // no screen: the posted one stays the latest
             "  hubtx SHOP ORDER\n");
    unsigned id = Open(sim);
    ASSERT_EQ(0, m_proto->StartProgram(id, "SCR", nullptr));
    // The screen sent back is the latest screen the high values come from.
    CBuffer posted(m_proto->GetLastMcsData());
    posted.SetLength(20, 1);
    posted.AddChars("abcdefghij", 10);
    ASSERT_EQ(0, m_proto->SendMcso(id, posted, ' '));
    std::string screen = Text(m_proto->GetLastMcsData());
    ASSERT_EQ(24u, screen.size());
    EXPECT_EQ("abXd", screen.substr(20));

    // Another name than the latest screen's: blanks.
    CBuffer input(20);
    ASSERT_EQ(0, m_proto->SendMcso(id, input, ' '));
    screen = Text(m_proto->GetLastMcsData());
    EXPECT_EQ(" Y", screen.substr(20));

    ASSERT_EQ(0, m_proto->SendMcso(id, input, ' '));
    screen = Text(m_proto->GetLastMcsData());
    EXPECT_EQ(30u, screen.size());
    EXPECT_EQ("1234567890", screen.substr(20));
    EXPECT_EQ(3, m_proto->GetLastSelectedField());

    ASSERT_EQ(0, m_proto->SendMcso(id, input, ' '));
    EXPECT_EQ("AFTER", Text(m_proto->GetLastMcsData()).substr(20));

    ASSERT_EQ(0, m_proto->SendMcso(id, posted, ' '));
    EXPECT_TRUE(m_proto->IsReadPending());
    EXPECT_EQ("abcdefghij", LatestData(id));
}

TEST_F(ProtocolTest, LoadLastMcsDataPadsWithZeros) {
    auto& sim = StartSim();
    Scenario("L", "answer\n  screen S1 O\n    data \"" + std::string(30, 'd') + "\"\n");
    unsigned id = Open(sim);
    ASSERT_EQ(0, m_proto->StartProgram(id, "L", nullptr));
    CBuffer screen("HEADER--------------extra", 25);
    ASSERT_EQ(0, m_proto->LoadLastMcsData(id, screen, 50));
    EXPECT_EQ("HEADER--------------" + std::string(30, 'd') + std::string(20, '\0'), Text(screen));
    EXPECT_EQ(SessTblInvalidSessId, m_proto->LoadLastMcsData(id + 9, screen, 5));
}

TEST_F(ProtocolTest, ScreenForAnotherSessionLeavesTheRequestAlone) {
    auto& sim = StartSim();
    Scenario("A", "answer\n  screen SA O\n    data \"MINE\"\n    error \"a-error\"\n");
    unsigned a = Open(sim);
    unsigned b = Open(sim);
    unsigned c = Open(sim);
    ASSERT_EQ(0, m_proto->StartProgram(a, "A", nullptr));
    ASSERT_EQ("MINE", LatestData(a));
    // B's program sends a screen for A and ends C's program (the loop reads
    // on after both), then ends with an error itself.
    Scenario("B", "answer\n  screen SA O\n    data \"FOR-A\"\n    error \"b-error\"\n    to " +
                      std::to_string(a) + "\n  raw x\"" + Hex(Pren(c, ' ')) + "\"\n  end E\n");
    EXPECT_EQ(ZatEof, m_proto->StartProgram(b, "B", nullptr));
    EXPECT_FALSE(Get(c).found);
    EXPECT_NE(std::string::npos, sim.Log("Close sender=" + std::to_string(c)).find("Close"));
    EXPECT_EQ("FOR-A", LatestData(a));
    EXPECT_EQ(0, m_proto->GetLastMcsData().GetLength());
    EXPECT_EQ("", m_proto->GetLastErrorText());   // neither B's nor A's earlier one
    EXPECT_TRUE(Get(a).found);
    EXPECT_FALSE(Get(b).found);
}

TEST_F(ProtocolTest, PacketsFromAnotherLocapChangeNothing) {
    auto& sim1 = StartSim("SIM1");
    auto& sim2 = StartSim("SIM2");
    Scenario("A", "answer\n  screen SA O\n    data \"MINE\"\n");
    unsigned a = Open(sim1, "SIM1");
    unsigned b = Open(sim2, "SIM2");
    ASSERT_EQ(0, m_proto->StartProgram(a, "A", nullptr));
    // SIM2 sends a screen and a program end naming SIM1's session.
    Scenario("B", "answer\n  screen SA O\n    data \"EVIL\"\n    to " + std::to_string(a) +
                      "\n  raw x\"" + Hex(Pren(a, ' ')) + "\"\n  screen SB O\n    data \"B\"\n");
    ASSERT_EQ(0, m_proto->StartProgram(b, "B", nullptr));
    EXPECT_EQ("B", Text(m_proto->GetLastMcsData()).substr(20));
    EXPECT_EQ("MINE", LatestData(a));
    EXPECT_TRUE(Get(a).found);
    EXPECT_EQ(std::string::npos, sim1.Log().find("Close"));
}

TEST_F(ProtocolTest, AcceptForAnotherSessionAndServerClose) {
    auto& sim = StartSim();
    unsigned id = Open(sim);
    // An ACCEPT for another session is read over; a CLOSE ends the session
    // and drops the connection.
    Scenario("C", "answer\n  raw x\"" + Hex(SessionPacket(2, id + 77, 0)) + "\"\n  close\n");
    EXPECT_EQ(CommTransTerminated, m_proto->StartProgram(id, "C", nullptr));
    EXPECT_FALSE(Get(id).found);
    EXPECT_EQ(CommDisconnected, m_proto->IsSessionConnected(CZwName("SIM1", 8)));
    EXPECT_EQ(nullptr, CZwDtpProtocol::GetCurrentSocket());
}

TEST_F(ProtocolTest, DroppedConnection) {
    auto& sim = StartSim();
    Scenario("D", "answer\n  drop\n");
    unsigned id = Open(sim);
    EXPECT_EQ(CommClosed, m_proto->StartProgram(id, "D", nullptr));
    EXPECT_FALSE(Get(id).open);   // kept only to be closed at the host
    EXPECT_EQ(CommDisconnected, m_proto->IsSessionConnected(CZwName("SIM1", 8)));
}

TEST_F(ProtocolTest, ScreenFormatFetchAndConversion) {
    auto& sim = StartSim("SIM1", {"--formats", std::string(ZAT_FIXTURES) + "/t3z"});
    Scenario("F", "answer\n  screen CUSTENT V\n    data \"X\"\n");
    unsigned id = Open(sim);
    ASSERT_EQ(0, m_proto->StartProgram(id, "F", nullptr));
    ASSERT_EQ(0, m_proto->GetScreenFormat(id, "CUSTENT"));
    EXPECT_NE(std::string::npos, sim.Log("class=200").find("class=200 code=0 params=1 total=12"));
    struct stat st;
    EXPECT_EQ(0, stat((m_root + "/cache/custent.htx").c_str(), &st));
    EXPECT_EQ(0, stat((m_root + "/cache/custent.t3i").c_str(), &st));
    EXPECT_TRUE(Get(id).found);
    // A format the server does not have: the reply carries only the description.
    EXPECT_EQ(CommScreenFormatNotFound, m_proto->GetScreenFormat(id, "NOSUCH"));
    EXPECT_FALSE(Get(id).found);
}

TEST_F(ProtocolTest, AnotherProcessContinuesTheSession) {
    auto& sim = StartSim();
    Scenario("DEMO2", "answer\n  screen S1 V\n    data \"ONE\"\nanswer\n  screen S2 O\n"
                      "    data \"TWO\"\n");
    unsigned id = Open(sim);
    ASSERT_EQ(0, m_proto->StartProgram(id, "DEMO2", nullptr));
    std::string screen = Text(m_proto->GetLastMcsData());
    pid_t child = Spawn([&]() -> int {
        std::unique_ptr<CZwDtpProtocol> other(NewProtocol());
        unsigned same = id;
        if (other->OpenSession("SIM1", "127.0.0.1", sim.Port(), same, false, 0) != 0) return 1;
        if (same != id) return 2;
        CBuffer reply(screen.data(), static_cast<int>(screen.size()));
        if (other->SendMcso(id, reply, ' ') != 0) return 3;
        if (Text(other->GetLastMcsData()).substr(20) != "TWO") return 4;
        // A session of this process on an existing connection: nothing is sent.
        if (other->OpenSession("SIM1", "127.0.0.1", sim.Port(), same, false, 0) != 0) return 5;
        return 0;
    });
    EXPECT_EQ(0, Wait(child));
    std::string log = sim.Log("C2 recv");
    EXPECT_NE(std::string::npos, log.find("C2 recv 16 Hello"));
    EXPECT_EQ(std::string::npos, log.find("C2 recv 32 Open"));
    EXPECT_NE(std::string::npos, log.find("C2 recv 235 MCSO receiver=4097 ids=4097,0,")) << log;
    EXPECT_EQ("TWO", LatestData(id));
    EXPECT_TRUE(Get(id).open);
}

TEST_F(ProtocolTest, ExistingSessionKeepsItsLocap) {
    auto& sim1 = StartSim("SIM1");
    auto& sim2 = StartSim("SIM2");
    unsigned id = Open(sim1, "SIM1");
    unsigned same = id;
    EXPECT_EQ(CommBadLocapZat,
              m_proto->OpenSession("SIM2", "127.0.0.1", sim2.Port(), same, false, 0));
    Entry e = Get(id);
    EXPECT_TRUE(e.open);
    EXPECT_EQ("SIM1", e.locap);
    EXPECT_EQ(std::string::npos, sim2.Log().find("recv"));
}

TEST_F(ProtocolTest, WaitingMessagesBetweenRequests) {
    auto& sim = StartSim();
    unsigned a = Open(sim);
    unsigned b = Open(sim);
    // A's first answer also brings an unsolicited end of B and, later, a MSGO.
    Scenario("W", "answer\n  screen SA O\n    data \"A1\"\n  raw x\"" + Hex(Pren(b, ' ')) +
                      "\"\n  msgo\nanswer\n  screen SA O\n    data \"A2\"\n");
    ASSERT_EQ(0, m_proto->StartProgram(a, "W", nullptr));
    // The program end waits on the socket: it closes B.
    int avail = 0;
    testwait::Until([&] {
        if (!Get(b).found) return true;
        avail = m_proto->IsMsgAvail();
        return false;
    });
    EXPECT_EQ(0, avail);
    EXPECT_FALSE(Get(b).found);
    EXPECT_NE(std::string::npos, sim.Log("Close sender=" + std::to_string(b)).find("Close"));
    // The MSGO waits for the next exchange, which then takes its own reply.
    testwait::Until([&] { return (avail = m_proto->IsMsgAvail()) != 0; });
    EXPECT_EQ(1, avail);
    EXPECT_EQ(1, m_proto->IsMsgAvail());   // never read over a waiting message
    CBuffer input(20);
    ASSERT_EQ(0, m_proto->SendMcso(a, input, ' '));
    EXPECT_EQ("A2", Text(m_proto->GetLastMcsData()).substr(20));
    EXPECT_EQ(0, m_proto->IsMsgAvail());
}

// What the host sends along with an answer can come in the same read and
// then waits in the transport, where no poll of the socket sees it: the
// request loop is told the socket and takes it in as socket input.
TEST_F(ProtocolTest, InputThatCameWithAnAnswerIsTakenInBetweenRequests) {
    auto& sim = StartSim();
    unsigned a = Open(sim);
    unsigned b = Open(sim);
    // A's answer is its own program end, and in the same write B's.
    std::string ends;
    for (unsigned id : {a, b}) ends += Be32(uint32_t(Pren(id, ' ').size())) + Pren(id, ' ');
    Scenario("E", "answer\n  wire x\"" + Hex(ends) + "\"\n");
    EXPECT_EQ(-1, m_proto->BufferedInputSocket());
    ASSERT_EQ(CommTransTerminated, m_proto->StartProgram(a, "E", nullptr));
    EXPECT_TRUE(Get(b).found);
    int fd = m_proto->BufferedInputSocket();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(InPollSet(fd));
    EXPECT_EQ(0, m_proto->IsMsgAvail(fd));   // a program end: B is closed
    EXPECT_FALSE(Get(b).found);
    EXPECT_EQ(-1, m_proto->BufferedInputSocket());
}

// The check after a page takes in only what came along with the answer:
// the socket itself is not asked there, since the request loop watches it
// next and takes in what comes later.
TEST_F(ProtocolTest, CheckAfterAPageTakesWhatCameWithTheAnswer) {
    auto& sim = StartSim();
    unsigned a = Open(sim);
    unsigned b = Open(sim);
    unsigned c = Open(sim);
    // C's program end and, in the same write, B's: B's is in this process.
    std::string ends;
    for (unsigned id : {c, b}) ends += Be32(uint32_t(Pren(id, ' ').size())) + Pren(id, ' ');
    Scenario("E", "answer\n  wire x\"" + Hex(ends) + "\"\n");
    ASSERT_EQ(CommTransTerminated, m_proto->StartProgram(c, "E", nullptr));
    EXPECT_TRUE(Get(b).found);
    EXPECT_EQ(0, m_proto->IsMsgAvail(-1, CZwDtpProtocol::cm_nReceivedOnly));
    EXPECT_FALSE(Get(b).found);

    // A message the host sends once the answer has been taken in.
    const std::string go = m_root + "/go";
    Scenario("L", "answer\n  screen SA O\n    data \"A1\"\n  await \"" + go + "\"\n  msgo\n");
    ASSERT_EQ(0, m_proto->StartProgram(a, "L", nullptr));
    std::ofstream(go).put('\n');
    pollfd later{m_proto->GetCurrentSocket()->GetSocket(), POLLIN, 0};
    // The message waits on the socket.
    ASSERT_EQ(1, poll(&later, 1, static_cast<int>(testwait::kEventBound.count())));
    EXPECT_EQ(0, m_proto->IsMsgAvail(-1, CZwDtpProtocol::cm_nReceivedOnly));
    EXPECT_EQ(1, m_proto->IsMsgAvail());   // the loop's check takes it
}

TEST_F(ProtocolTest, PidPoolNumbers) {
    auto& sim = StartSim();
    unsigned first = 0;
    ASSERT_EQ(0, m_proto->OpenSession("SIM1", "127.0.0.1", sim.Port(), first, true, 7));
    Scenario("P", "answer\n  end \" \"\n");
    // A number another session carries, or one outside the pool, is not taken.
    for (int asked : {7, 0, 100, -3}) {
        SCOPED_TRACE(asked);
        unsigned id = 0;
        ASSERT_EQ(0, m_proto->OpenSession("SIM1", "127.0.0.1", sim.Port(), id, true, asked));
        CZwSessionTable::Record* record = nullptr;
        ASSERT_EQ(0, m_proto->GetSessionTable().Get(id, &record, false, false));
        uint32_t pool = record->GetSessionPidPool();
        delete record;
        EXPECT_NE(7u, pool);
        EXPECT_GE(pool, 1u);
        EXPECT_LT(pool, 100u);
        m_proto->CloseSession(id, false, true);
    }
    ASSERT_EQ(CommTransTerminated, m_proto->StartProgram(first, "P", nullptr));
    EXPECT_NE(std::string::npos, sim.Log("PRST").find("pid=\"#0000007\""));
}

// An ended session's entry keeps its pool number: the browser's cookie with
// that number goes to one open session only, however many ask for it.
TEST_F(ProtocolTest, FreedPoolNumberGoesToOneOpenSession) {
    auto& sim = StartSim();
    auto pool = [&](unsigned id) { return PoolNumber(id); };
    unsigned x = 0, y = 0, z = 0;
    ASSERT_EQ(0, m_proto->OpenSession("SIM1", "127.0.0.1", sim.Port(), x, true, 55));
    ASSERT_EQ(55u, pool(x));
    m_proto->CloseSession(x, false, true);
    ASSERT_EQ(0, m_proto->OpenSession("SIM1", "127.0.0.1", sim.Port(), y, true, 55));
    ASSERT_EQ(0, m_proto->OpenSession("SIM1", "127.0.0.1", sim.Port(), z, true, 55));
    EXPECT_EQ(55u, pool(y));
    EXPECT_NE(55u, pool(z));
    EXPECT_NE(0u, pool(z));
    // The same holds for a session found again by its id.
    std::string sid;
    m_proto->GetSessionId(z, sid);
    EXPECT_EQ(z, m_proto->GetLocalSessionId(sid, true, 55));
    EXPECT_NE(55u, pool(z));
}

// A pool smaller than the table (six numbers, five of which the counter
// gives): a number an open session holds goes to no other session, asked
// for by the browser or not; with every number held a session starts its
// program without one, and the page gets none for the browser's cookie.
TEST_F(ProtocolTest, SmallPoolGivesNoNumberTwice) {
    auto& sim = StartSim();
    Scenario("P", "answer\n  end \" \"\n");
    std::unique_ptr<CZwDtpProtocol> small(new CZwDtpProtocol);
    small->SetLocap("ZATWEB");
    ASSERT_EQ(0, small->Init(m_root + "/cache", 1000, 1005, 64, 0));
    auto open = [&](int cookie) {
        unsigned id = 0;
        EXPECT_EQ(0, small->OpenSession("SIM1", "127.0.0.1", sim.Port(), id, true, cookie));
        return id;
    };
    auto pool = [&](unsigned id) { return PoolNumber(id); };
    std::vector<unsigned> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(open(0));
    EXPECT_EQ(1001u, pool(ids[0]));
    EXPECT_EQ(1000u, pool(ids[4]));
    for (int i = 1; i <= 3; ++i) small->CloseSession(ids[i], false, true);
    EXPECT_EQ(1002u, pool(open(0)));      // not 1001: the first session holds it
    EXPECT_EQ(1003u, pool(open(1001)));   // the browser's number another holds
    EXPECT_EQ(1004u, pool(open(1004)));   // an ended session's number
    unsigned none = open(0);
    EXPECT_EQ(0u, pool(none));
    EXPECT_EQ(0u, pool(open(1000)));
    // A session found again with its cookie keeps its number.
    std::string sid;
    small->GetSessionId(ids[0], sid);
    EXPECT_EQ(ids[0], small->GetLocalSessionId(sid, true, 1001));
    small->ReleaseSessionHold();
    EXPECT_EQ(1001u, pool(ids[0]));

    zPagePutClear();   // as every request's end does
    ASSERT_EQ(CommTransTerminated, small->StartProgram(none, "P", nullptr));
    std::string log = sim.Log("PRST");
    std::string last = log.substr(log.rfind("PRST"));
    EXPECT_NE(std::string::npos, last.find("pid=\"        \"")) << last;
    std::string value;
    EXPECT_FALSE(zpageOperandValue("pib.pidPoolValue", 16, &value)) << value;
}

// A screen session (no cookie: only HubTX pages write it) keeps the number
// its program started with through every request, whichever worker serves
// it: the number goes to no later program start while its program runs.
// A start that finds every number held says so once, naming the numbers
// the pool gives; the requests of running sessions say nothing.
TEST_F(ProtocolTest, ASessionKeepsItsPoolNumberWhileItsProgramRuns) {
    auto& sim = StartSim();
    std::string screens;
    for (char c : std::string("ABCDE")) screens += "answer\n  screen S1 O\n    data \"" + std::string(1, c) + "\"\n";
    Scenario("P", screens);
    // Two workers on one table.
    std::unique_ptr<CZwDtpProtocol> workers[2];
    for (auto& w : workers) {
        w.reset(new CZwDtpProtocol);
        w->SetLocap("ZATWEB");
        ASSERT_EQ(0, w->Init(m_root + "/cache", 1000, 1005, 64, 0));
    }
    auto start = [&](CZwDtpProtocol& w) {
        unsigned id = 0;
        EXPECT_EQ(0, w.OpenSession("SIM1", "127.0.0.1", sim.Port(), id, true, 0));
        EXPECT_EQ(0, w.StartProgram(id, "P", nullptr));
        return id;
    };
    auto post = [&](CZwDtpProtocol& w, unsigned id) {
        std::string sid;
        w.GetSessionId(id, sid);
        ASSERT_EQ(id, w.GetLocalSessionId(sid, true, 0));
        unsigned existing = id;   // connects a worker that has no connection yet
        EXPECT_EQ(0, w.OpenSession("SIM1", "127.0.0.1", sim.Port(), existing, false, 0));
        CBuffer screen(20);
        EXPECT_EQ(0, w.LoadLastMcsData(id, screen, 1));
        EXPECT_EQ(0, w.SendMcso(id, screen, ' '));
        w.ReleaseSessionHold();
    };
    auto starts = [&]() {
        std::vector<std::string> pids;
        std::string log = sim.Log();
        for (size_t at = log.find(" pid=\""); at != std::string::npos; at = log.find(" pid=\"", at + 1))
            pids.push_back(log.substr(at + 6, 8));
        return pids;
    };

    unsigned first = start(*workers[0]);
    post(*workers[1], first);
    post(*workers[0], first);
    EXPECT_EQ(1001u, PoolNumber(first));
    LogCapture log;
    std::vector<unsigned> later;
    for (int i = 0; i < 5; ++i) later.push_back(start(*workers[i % 2]));
    for (unsigned id : later) post(*workers[1], id);
    post(*workers[0], first);
    ASSERT_TRUE(testwait::Until([&] { return starts().size() == 6; })) << sim.Log();
    EXPECT_EQ((std::vector<std::string>{"#0001001", "#0001002", "#0001003", "#0001004", "#0001000",
                                        "        "}),
              starts());
    EXPECT_EQ(1001u, PoolNumber(first));
    std::string text = log.Text();
    const std::string line = "Problem: every pid pool number between 1000 and 1004 is held by an open session\n";
    EXPECT_NE(std::string::npos, text.find(line)) << text;
    EXPECT_EQ(text.find("every pid pool number"), text.rfind("every pid pool number")) << text;
}

TEST_F(ProtocolTest, HubTxReadAndSend) {
    auto& sim = StartSim();
    std::string answers =
        "answer\n  hubtx SHOP ORDER\n"
        "answer\n  page ORDER \"Content-Type: text/html\\r\\n\" \"<html>ok</html>\"\n"
        "    group SHOP\n";
    Scenario("HUB", answers);
    setenv("REQUEST_METHOD", "GET", 1);
    unsigned id = Open(sim);
    ASSERT_EQ(0, m_proto->StartProgram(id, "HUB", nullptr));
    ASSERT_TRUE(m_proto->IsReadPending());

    std::string form;
    tcpHTML* page = nullptr;
    ASSERT_EQ(0, m_proto->SendHubTx(id, "/zw/shop", "REQUEST_METHOD=GET", "", "a=1", form, &page));
    EXPECT_FALSE(m_proto->IsReadPending());
    EXPECT_EQ("ORDER", form);
    ASSERT_NE(nullptr, page);
    ASSERT_EQ(25, page->GetHeaderLength());
    EXPECT_EQ("Content-Type: text/html\r\n", std::string(page->GetHeader(), 25));
    ASSERT_EQ(15, page->GetTextLength());
    EXPECT_EQ("<html>ok</html>", std::string(page->GetPage(), 15));
    // Text 1 is the variables and the input, text 2 the URI; no third text
    // and, for a GET, no data block.
    std::string log = sim.Log("recv 96 HubTxRead");
    EXPECT_NE(std::string::npos, log.find("recv 96 HubTxRead receiver=4097 group=\"SHOP    \" "
                                          "form=\"ORDER"))
        << log;
    EXPECT_NE(std::string::npos, log.find("lengths=23,9,0,0 | 30000000000010012020"));
    EXPECT_NE(std::string::npos, log.find(Hex(std::string("REQUEST_METHOD=GET&a=1\0/zw/shop\0", 32))));

    // Nothing pending any more: nothing is sent and the session stays.
    EXPECT_EQ(CommBadDtpReply,
              m_proto->SendHubTx(id, "/zw/shop", "REQUEST_METHOD=GET", "", "", form, &page));
    EXPECT_TRUE(Get(id).found);
    unsetenv("REQUEST_METHOD");
}

TEST_F(ProtocolTest, HubTxTextsMustFitTheirLengths) {
    auto& sim = StartSim();
    Scenario("HUB", "answer\n  hubtx SHOP ORDER\nanswer\n  hubtx SHOP ORDER\n");
    unsigned id = Open(sim);
    ASSERT_EQ(0, m_proto->StartProgram(id, "HUB", nullptr));
    std::string form;
    tcpHTML* page = nullptr;
    std::string huge(70000, 'x');
    EXPECT_EQ(InvalidParam, m_proto->SendHubTx(id, "/u", "A=1", "", huge.c_str(), form, &page));
    EXPECT_EQ(nullptr, page);
    EXPECT_EQ(std::string::npos, sim.Log().find("HubTxRead receiver=4097"));
    EXPECT_TRUE(Get(id).found);
}

TEST_F(ProtocolTest, InputOnAnotherLocapSocketIsServicedByItsTransport) {
    auto& sim1 = StartSim("SIM1");
    auto& sim2 = StartSim("SIM2");
    Scenario("A", "answer\n  screen SA O\n    data \"A\"\n  end \" \"\n");
    Scenario("B", "answer\n  screen SB O\n    data \"B\"\n");
    unsigned a = Open(sim1, "SIM1");
    unsigned b = Open(sim2, "SIM2");
    ASSERT_EQ(0, m_proto->StartProgram(a, "A", nullptr));
    ASSERT_EQ(0, m_proto->StartProgram(b, "B", nullptr));
    // The current socket is SIM2's; the program end of A waits on SIM1's.
    CZwSocketTransport* t1 = m_proto->GetTransport(CZwName("SIM1", 8));
    ASSERT_NE(nullptr, t1);
    EXPECT_EQ(m_proto->GetTransport(CZwName("SIM2", 8)), CZwDtpProtocol::GetCurrentSocket());
    EXPECT_EQ(0, m_proto->IsMsgAvail());
    EXPECT_TRUE(Get(a).found);
    testwait::Until([&] {
        if (!Get(a).found) return true;
        m_proto->IsMsgAvail(t1->GetSocket());
        return false;
    });
    EXPECT_FALSE(Get(a).found);
    EXPECT_NE(std::string::npos, sim1.Log("Close").find("Close sender=" + std::to_string(a)));
    EXPECT_TRUE(Get(b).found);
}

TEST_F(ProtocolTest, LogLinesOfOpeningAndRefusals) {
    LogCapture capture;
    logOptions("dtw");
    auto& sim = StartSim();
    unsigned id = Open(sim);
    ASSERT_EQ(1u, id);
    for (const char* line :
         {"DTP: Open new session to locap SIM1\n", "DTP: creating new socket for locap SIM1\n",
          "DTP: 'HelloDTP' was received in OnReceived\n",
          "DTP: Sending ZatrunHELLO packet for session R1\n",
          "DTP: Sending OPEN packet for Session R1\n", "DTP: adding DTP id L1001 for my R1\n"})
        EXPECT_TRUE(capture.Has(line)) << line << capture.Text();

    auto& other = StartSim("SIM2", {"--hello-locap", "OTHER"});
    int r = 0;
    Open(other, "SIM2", &r);
    EXPECT_EQ(CommBadLocapZat, r);
    EXPECT_TRUE(capture.Has("LOCAP Name mismatch\n"));

    auto& msgo = StartSim("SIM3", {"--first-packet", "msgo"});
    Open(msgo, "SIM3", &r);
    EXPECT_EQ(CommBadDtpReply, r);
    EXPECT_TRUE(capture.Has("Problem: BadDtpReply: Got MSGO instead of HELLO\n"));
    logOptions("!dtw");
}

TEST_F(ProtocolTest, HubTxPostCarriesTheLastFormsScreenData) {
    // A form of the regular store whose field table has two fields of three
    // characters; this process has not loaded it.  A template of the server
    // root outside the stores is no form, though its field table would give
    // data for the posted input: refused, it sends none.
    std::string docs = m_root + "/docs/";
    ASSERT_EQ(0, mkdir(docs.c_str(), 0700));
    ASSERT_EQ(0, mkdir((docs + "htx").c_str(), 0700));
    std::ofstream(docs + "htx/form.htx") << "<html></html>\n";
    std::ofstream(docs + "htx/form.t3i") << "<records>\n  <record type=\"main\">\n"
                                            "    <field name=\"A\" mask=\"X(3)\"/>\n"
                                            "    <field name=\"B\" mask=\"X(3)\"/>\n"
                                            "  </record>\n</records>\n";
    std::ofstream(docs + "stray.htx") << "<html></html>\n";
    std::ofstream(docs + "stray.t3i") << "<records>\n  <record type=\"main\">\n"
                                         "    <field name=\"A\" mask=\"X(3)\"/>\n"
                                         "  </record>\n</records>\n";
    zPageServerRoot(docs.c_str());
    CZbParserIntegrator::SetRegularStorePath(docs + "htx");
    zPageGetParsedInput("A=ab", nullptr);
    LogCapture capture;

    auto& sim = StartSim();
    std::string answers;
    for (int i = 0; i < 5; ++i) answers += "answer\n  hubtx SHOP ORDER\n";
    Scenario("HUB", answers);
    unsigned id = Open(sim);
    std::string form;
    tcpHTML* page = nullptr;
    setenv("REQUEST_METHOD", "POST", 1);
    struct Row {
        const char* cookie;
        const char* lengths;
        std::string tail;
    } rows[] = {
        // B was not posted: its zero bytes travel as 0xFE.
        {"LAST_ZATWEB_FORM=form.htx", "lengths=4,3,0,7 ", std::string("ab \xfe\xfe\xfe\0", 7)},
        // A cookie that climbs, or names no form of the stores: no data.
        {"LAST_ZATWEB_FORM=../docs/htx/form.htx", "lengths=4,3,0,0 ", ""},
        {"LAST_ZATWEB_FORM=stray.htx", "lengths=4,3,0,0 ", ""},
        {"LAST_ZATWEB_FORM=other.htx", "lengths=4,3,0,0 ", ""},
    };
    ASSERT_EQ(0, m_proto->StartProgram(id, "HUB", nullptr));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.cookie);
        setenv("HTTP_COOKIE", row.cookie, 1);
        ASSERT_TRUE(m_proto->IsReadPending());
        std::string before = sim.Log();
        ASSERT_EQ(0, m_proto->SendHubTx(id, "/u", "A=1", "", "", form, &page));
        std::string log = sim.Log("HubTxRead receiver=4097");
        log = log.substr(before.size());
        EXPECT_NE(std::string::npos, log.find(row.lengths)) << log;
        EXPECT_NE(std::string::npos,
                  log.find(Hex(std::string("A=1\0/u\0", 7) + row.tail) + "\n"))
            << log;
    }
    unsetenv("HTTP_COOKIE");
    unsetenv("REQUEST_METHOD");
    EXPECT_TRUE(capture.Has("HBX: the form cookie names no form of the template stores; no form "
                            "data sent\n"));
    CZbParserIntegrator::SetRegularStorePath("");
    zPageServerRoot("/usr/local/zatweb/");
}

TEST_F(ProtocolTest, EndedConnectionsAreForgottenAndReopened) {
    // Each fault ends the connection in the middle of an exchange; the
    // session that was served fails, nothing of the connection is left, and
    // the next session opens a new one.  Answer 1 answers the OPEN, 2 the
    // program start.
    m_proto->SetInstanceTimeout(1 << 30);
    EXPECT_GT(m_proto->GetReplyWaitMs(), 1 << 30);   // no overflow
    m_proto->SetInstanceTimeout(1);   // the reply is awaited half a second
    EXPECT_EQ(500, m_proto->GetReplyWaitMs());
    // Only the exchange that stalls is given a short bound: the others are
    // answered in every case, also on a busy machine.
    struct Row {
        const char* fault;
        int open;    // result of opening the session
        int start;   // result of starting its program
    } rows[] = {
        {"over-limit:2", 0, CommReadLen},   {"drop:2", 0, CommClosed},
        {"stall:2", 0, ZatTimeout},         {"over-limit:1", CommReadLen, 0},
        {"drop:1", CommClosed, 0},          {"stall:1", ZatTimeout, 0},
    };
    Scenario("T", "answer\n  screen S1 O\n    data \"OK\"\n");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault);
        auto& sim = StartSim("SIM1", {"--fault", row.fault});
        int r = 0;
        auto start = std::chrono::steady_clock::now();
        m_proto->SetInstanceTimeout(row.open == ZatTimeout ? kStalls : kAnswers);
        unsigned id = Open(sim, "SIM1", &r);
        EXPECT_EQ(row.open, r);
        if (r == 0) {
            m_proto->SetInstanceTimeout(row.start == ZatTimeout ? kStalls : kAnswers);
            EXPECT_EQ(row.start, m_proto->StartProgram(id, "T", nullptr));
        }
        // A fault ends the exchange at once, a stall at its bound: never at
        // the bound of the answered exchanges.
        EXPECT_LT(std::chrono::steady_clock::now() - start, kStallMs + testwait::kLateBy);
        EXPECT_FALSE(id != 0 && Get(id).open);
        EXPECT_EQ(CommDisconnected, m_proto->IsSessionConnected(CZwName("SIM1", 8)));
        EXPECT_EQ(nullptr, CZwDtpProtocol::GetCurrentSocket());

        m_proto->SetInstanceTimeout(kAnswers);
        id = Open(sim);
        ASSERT_NE(0u, id);
        EXPECT_EQ(0, m_proto->StartProgram(id, "T", nullptr));
        EXPECT_NE(std::string::npos, sim.Log("C2 connect").find("C2 connect"));
        m_proto->CloseSession(id, false, true);
        m_proto.reset(NewProtocol());   // the next server has another port
        m_sims.clear();
    }
}

TEST_F(ProtocolTest, FailedGreetingLeavesNoConnection) {
    struct Row {
        std::vector<std::string> options;
        int result;
    } rows[] = {
        {{"--hello-locap", "OTHER"}, CommBadLocapZat},
        {{"--first-packet", "msgo"}, CommBadDtpReply},
        {{"--first-packet", "garbage"}, CommBadDtpReply},
        {{"--first-packet", "short"}, CommBadDtpReply},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.options[1]);
        auto& sim = StartSim("SIM1", row.options);
        // Every attempt greets a connection of its own, and fails the same way.
        for (int attempt = 0; attempt < 2; ++attempt) {
            int r = 0;
            EXPECT_EQ(0u, Open(sim, "SIM1", &r));
            EXPECT_EQ(row.result, r);
            EXPECT_EQ(CommDisconnected, m_proto->IsSessionConnected(CZwName("SIM1", 8)));
        }
        EXPECT_NE(std::string::npos, sim.Log("C2 connect").find("C2 connect"));
        EXPECT_EQ(std::string::npos, sim.Log().find("Open"));
        EXPECT_EQ(0, m_proto->GetSessionTable().GetNumberOfNotEmptyEntries());
        m_sims.clear();
    }
}

TEST_F(ProtocolTest, HostHangUpBetweenRequests) {
    auto& sim1 = StartSim("SIM1", {"--fault", "hangup:3"});
    auto& sim2 = StartSim("SIM2");
    Scenario("T", "answer\n  screen S1 O\n    data \"OK\"\nanswer\n  screen S1 O\n    data \"2\"\n");
    // Another process serves a session of SIM1 (answer 1) ...
    unsigned other = 0;
    pid_t child = Spawn([&]() -> int {
        std::unique_ptr<CZwDtpProtocol> p(NewProtocol());
        return p->OpenSession("SIM1", "127.0.0.1", sim1.Port(), other, false, 0) == 0 ? 0 : 1;
    });
    ASSERT_EQ(0, Wait(child));
    ASSERT_EQ(1, m_proto->GetSessionTable().GetNumberOfNotEmptyEntries());
    // ... this one a session of SIM1 (answers 2 and 3: the program start,
    // then the hang-up) and one of SIM2.
    unsigned mine = Open(sim1, "SIM1");
    unsigned elsewhere = Open(sim2, "SIM2");
    ASSERT_EQ(0, m_proto->StartProgram(mine, "T", nullptr));
    int fd = m_proto->GetTransport(CZwName("SIM1", 8))->GetSocket();
    ASSERT_TRUE(InPollSet(fd));

    // The request loop wakes for the socket: the end of stream is taken in.
    // The session served on that connection can no longer be served.
    testwait::Until([&] {
        EXPECT_EQ(0, m_proto->IsMsgAvail(fd, 10));
        return !Get(mine).open;
    });
    EXPECT_FALSE(Get(mine).open);
    EXPECT_FALSE(InPollSet(fd));
    EXPECT_EQ(CommDisconnected, m_proto->IsSessionConnected(CZwName("SIM1", 8)));
    EXPECT_TRUE(Get(elsewhere).open);
    EXPECT_EQ(0, m_proto->IsSessionConnected(CZwName("SIM2", 8)));
    // It is closed at its host on a new connection (C3).
    Configure("SIM1", sim1);
    m_proto->CloseDroppedSessions(&m_locaps);
    EXPECT_FALSE(Get(mine).found);
    EXPECT_NE(std::string::npos, sim1.Log("C3 recv 32 Close")
                                     .find("C3 recv 32 Close sender=" + std::to_string(mine) + " "));
    EXPECT_EQ(2, m_proto->GetSessionTable().GetNumberOfNotEmptyEntries());
    // The other process's session stays and is served as well.
    unsigned same = 0;
    for (int i = 1; i < 64 && same == 0; ++i)
        if (i != static_cast<int>(elsewhere) && Get(i).found) same = i;
    ASSERT_NE(0u, same);
    ASSERT_EQ(0, m_proto->OpenSession("SIM1", "127.0.0.1", sim1.Port(), same, false, 0));
    EXPECT_EQ(0, m_proto->StartProgram(same, "T", nullptr));
    EXPECT_NE(std::string::npos, sim1.Log("C3 recv").find("C3 recv"));
}

TEST_F(ProtocolTest, HangUpAfterAWaitingMessage) {
    auto& sim = StartSim();
    // The answer brings an unsolicited MSGO; the connection then ends.
    Scenario("T", "answer\n  screen S1 O\n    data \"OK\"\n  msgo\n  delay 200\n  drop\n");
    unsigned id = Open(sim);
    ASSERT_EQ(0, m_proto->StartProgram(id, "T", nullptr));
    int fd = m_proto->GetTransport(CZwName("SIM1", 8))->GetSocket();
    int avail = 0;
    testwait::Until([&] { return (avail = m_proto->IsMsgAvail(fd, 10)) != 0; });
    ASSERT_EQ(1, avail);
    // The end of stream behind the waiting message is taken in as well, so
    // the socket does not keep waking the request loop.
    testwait::Until([&] {
        if (!InPollSet(fd)) return true;
        m_proto->IsMsgAvail(fd, 10);
        return false;
    });
    EXPECT_FALSE(InPollSet(fd));
    EXPECT_FALSE(Get(id).open);
    EXPECT_EQ(CommDisconnected, m_proto->IsSessionConnected(CZwName("SIM1", 8)));
}

TEST_F(ProtocolTest, LogLinesOfRepliesForOtherSessions) {
    LogCapture capture;
    logOptions("t");
    auto& sim = StartSim();
    unsigned a = Open(sim);
    unsigned b = Open(sim);
    // A screen for B (which exists), one for a session that does not, then ours.
    Scenario("O", "answer\n  screen SB O\n    data \"B\"\n    to " + std::to_string(b) +
                      "\n  screen SX O\n    data \"X\"\n    to 4000\n  screen SA O\n    data \"A\"\n");
    ASSERT_EQ(0, m_proto->StartProgram(a, "O", nullptr));
    std::string text = capture.Text();
    std::string found = "DTP: wait for msg from R" + std::to_string(a) + "\n";
    std::string missing = "DTP: Now wait for msg from R" + std::to_string(a) + "\n";
    EXPECT_NE(std::string::npos, text.find(found)) << text;
    EXPECT_NE(std::string::npos, text.find(missing)) << text;
    EXPECT_LT(text.find(found), text.find(missing));
    logOptions("!t");
}

}  // namespace

namespace {

// A session whose connection was dropped in the middle of an exchange is
// still open at its host: browsers can no longer reach it, and it is closed
// with CLOSE over a new connection (HELLO, no OPEN) once the request is done.
TEST_F(ProtocolTest, DroppedSessionsAreClosedOnANewConnection) {
    Scenario("T", "answer\n  screen S1 O\n    data \"OK\"\n");
    struct Row {
        const char* fault;   // answer 1 answers the OPEN, 2 the program start
        int start;
    } rows[] = {{"stall:2", ZatTimeout}, {"drop:2", CommClosed}, {"over-limit:2", CommReadLen}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault);
        m_proto->SetInstanceTimeout(kAnswers);
        auto& sim = StartSim("SIM1", {"--fault", row.fault});
        Configure("SIM1", sim);
        unsigned id = Open(sim);
        ASSERT_NE(0u, id);
        std::string guid;
        m_proto->GetSessionId(id, guid);
        m_proto->SetInstanceTimeout(row.start == ZatTimeout ? kStalls : kAnswers);
        EXPECT_EQ(row.start, m_proto->StartProgram(id, "T", nullptr));
        m_proto->SetInstanceTimeout(kAnswers);
        Entry e = Get(id);
        EXPECT_TRUE(e.found);
        EXPECT_FALSE(e.open);
        EXPECT_EQ(0u, m_proto->GetLocalSessionId(guid, false, 0));
        ASSERT_TRUE(m_proto->HasDroppedSessions());

        m_proto->CloseDroppedSessions(&m_locaps);
        EXPECT_FALSE(m_proto->HasDroppedSessions());
        EXPECT_FALSE(Get(id).found);
        std::string log = sim.Log("C2 recv 32 Close");
        EXPECT_NE(std::string::npos,
                  log.find("C2 recv 32 Close sender=" + std::to_string(id) + " receiver=4097"))
            << log;
        EXPECT_EQ(std::string::npos, log.find("C2 recv 32 Open"));
        m_proto.reset(NewProtocol());
        m_sims.clear();
    }
}

// A host that cannot be reached within the bound frees the session without
// CLOSE, and says so: nobody listens any more, or nothing completes the
// connect.
TEST_F(ProtocolTest, DroppedSessionOfAnUnreachableHostIsFreedAndLogged) {
    Scenario("T", "answer\n  screen S1 O\n    data \"OK\"\n");
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "full queue" : "nobody listens");
        m_proto->SetInstanceTimeout(kAnswers);
        auto& sim = StartSim("SIM1", {"--fault", "drop:2"});
        Configure("SIM1", sim);
        unsigned id = Open(sim);
        EXPECT_EQ(CommClosed, m_proto->StartProgram(id, "T", nullptr));
        transport_sim::FullListener dead;
        if (full) {
            ASSERT_TRUE(dead.Full());
            Configure("SIM1", dead.Port());
        }
        m_sims.clear();
        m_proto->SetInstanceTimeout(1);   // half a second for the connection
        LogCapture log;
        auto start = std::chrono::steady_clock::now();
        m_proto->CloseDroppedSessions(&m_locaps);
        EXPECT_LT(std::chrono::steady_clock::now() - start,
                  std::chrono::milliseconds(500) + testwait::kLateBy);
        EXPECT_FALSE(Get(id).found);
        std::string freed = " DTP: session " + protocol_test::R(id) + " freed without CLOSE: locap SIM1 not reached (";
        EXPECT_TRUE(log.Has(freed + (full ? "-5006)\n" : ""))) << log.Text();
        if (full) {
            EXPECT_TRUE(log.Has(" DTP: no connection to locap SIM1 within 500 ms\n"));
        }
        m_proto.reset(NewProtocol());
    }
}

// Opening a connection is bounded as the reply is: neither a connect that
// never completes nor a server that never greets keeps the worker.
TEST_F(ProtocolTest, OpeningAConnectionIsBounded) {
    transport_sim::FullListener full;
    ASSERT_TRUE(full.Full());
    auto& mute = StartSim("SIM1", {"--first-packet", "none"});
    struct Row {
        unsigned short port;
        const char* line;
    } rows[] = {{full.Port(), " Socket: no connection within 500 ms to locap SIM1\n"},
                {mute.Port(), " Socket: no reply within 500 ms from locap SIM1\n"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        m_proto->SetInstanceTimeout(1);
        LogCapture log;
        unsigned id = 0;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ZatTimeout, m_proto->OpenSession("SIM1", "127.0.0.1", row.port, id, false, 0));
        EXPECT_TRUE(testwait::TookTheBound(std::chrono::steady_clock::now() - start,
                                           std::chrono::milliseconds(500)));
        EXPECT_TRUE(log.Has(row.line)) << log.Text();
        EXPECT_EQ(0, m_proto->GetSessionTable().GetNumberOfNotEmptyEntries());
        EXPECT_EQ(CommDisconnected, m_proto->IsSessionConnected(CZwName("SIM1", 8)));
        m_proto.reset(NewProtocol());
    }
}

}  // namespace
