// The simulator's scenarios and fault switches as the gateway's transport
// and packet classes see them: what the end-to-end tests rely on.
#include <gtest/gtest.h>

#include <string>

#include "McsInterface.h"
#include "packet_test_util.h"
#include "transport_sim.h"

namespace {

using namespace packet_test;
using namespace transport_sim;
typedef CZwDtpPacket P;



// A connection with an open session (local id 7) and its program started;
// the reply buffer holds the first answer.
struct Session {
    // Runs the opening exchange in the order the server expects: HELLO, OPEN, ACCEPT, then PRST.
    // An EXPECT failure does not stop the constructor, and an ASSERT inside Connect returns only
    // from Connect, so a failed start goes on and shows up as several failures in one test.
    explicit Session(const Sim& sim, const char* transaction) : t("SIM1") {
        reply = new P;
        // The buffer is reference counted. This AddRef is the session's own hold on it, given back
        // by Release in the destructor, so it is never deleted directly.
        reply->AddRef();
        Connect(t, sim, *reply);
        EXPECT_EQ(0, Send(t, P::TOpen::CreatePacketInterface("ZATWEB", 7, 0), *reply, 1));
        auto* accept = dynamic_cast<P::TAccept*>(reply->QueryPacketInterface());
        // The ACCEPT's sender id is the server's number for the session, and each later packet
        // must carry it as receiver. It is copied before the interface is released. Any other kind
        // of answer leaves 0 here.
        dtpId = accept ? accept->GetSenderId() : 0;
        if (accept) accept->ReleasePacketInterface();
        P::TPrst* prst = P::TPrst::CreatePacketInterface("ZATWEB", 7, dtpId);
        prst->SetTransaction(transaction, nullptr);
        EXPECT_EQ(0, Send(t, prst, *reply, 1));
    }
    ~Session() {
        t.Close();
        reply->Release();
    }
    // Class and receiver of the packet in the reply buffer.
    std::pair<int, unsigned> Peek() const { return {reply->GetAt(0), reply->DwordAt(4)}; }
    int Next() { return t.ReadMessage(*reply); }
    // Builds an MCSO with an input message inside it, sends it and waits for one answer, which
    // replaces the reply buffer's content. The inner interface is released here; the outer one is
    // still needed for its buffer, so Send releases it afterwards.
    int SendInput() {
        P::TMcso* input = P::TMcso::CreatePacketInterface("ZATWEB", 7, dtpId);
        auto* msgi = dynamic_cast<TZatMsgi*>(input->CreateMcsInterface('I'));
        msgi->Init(CBuffer(156), CBuffer(20), 0, 0, 0, 0);
        msgi->ReleasePacketInterface();
        return Send(t, input, *reply, 1);
    }

    CZwSocketTransport t;
    P* reply;
    unsigned dtpId = 0;
};

TEST(ZatsimTransport, FaultScenario) {
    Sim sim({});
    Session s(sim, "FAULTS");
    // MSGO, a screen for another session, ours, then an unsolicited MSGO.
    EXPECT_EQ(DTP_MSGO, s.reply->GetAt(0));
    // The server sends these packets without being asked again, so Next only reads. Each call
    // takes exactly one packet, which makes the order of the checks the order on the wire.
    ASSERT_EQ(0, s.Next());
    EXPECT_EQ(std::make_pair(int(DTP_MCSO), 1007u), s.Peek());
    ASSERT_EQ(0, s.Next());
    EXPECT_EQ(std::make_pair(int(DTP_MCSO), 7u), s.Peek());
    ASSERT_EQ(0, s.Next());
    EXPECT_EQ(DTP_MSGO, s.reply->GetAt(0));

    // A high-value screen whose error text runs past the packet.
    ASSERT_EQ(0, s.SendInput());
    auto* mcso = dynamic_cast<P::TMcso*>(s.reply->QueryPacketInterface());
    auto* msgo = dynamic_cast<TZatMsgo*>(mcso->QueryMcsInterface());
    ASSERT_NE(nullptr, msgo);
    EXPECT_EQ('E', msgo->GetMcsType());
    CBuffer data;
    EXPECT_TRUE(msgo->GetMcsData(data));
    // The first 20 bytes are skipped. Taken as a two-byte length, ff ff would ask for 65535 bytes
    // of error text while only the single X follows, so GetErrorText has to fail rather than read
    // on.
    EXPECT_EQ("\xff\xffX", Bytes(data).substr(20));
    std::string error;
    EXPECT_EQ(2, PktError([&] { msgo->GetErrorText(error); }));
    msgo->ReleasePacketInterface();
    mcso->ReleasePacketInterface();

    // A program end cut to three bytes, then a proper one.
    ASSERT_EQ(0, s.SendInput());
    // Here the query itself must fail, so there is no interface to release. The connection is
    // still usable, and the proper program end is read next without sending anything.
    EXPECT_EQ(2, PktError([&] { s.reply->QueryPacketInterface(); }));
    ASSERT_EQ(0, s.Next());
    auto* pren = dynamic_cast<P::TPren*>(s.reply->QueryPacketInterface());
    ASSERT_NE(nullptr, pren);
    EXPECT_EQ('T', pren->GetReason());
    pren->ReleasePacketInterface();
}

TEST(ZatsimTransport, HubTxExchange) {
    Sim sim({});
    Session s(sim, "HUBDEMO");
    auto* ask = dynamic_cast<P::THubTxRead*>(s.reply->QueryPacketInterface());
    ASSERT_NE(nullptr, ask);
    // Names are eight wide and blank padded, so SHOP comes back with four trailing blanks. The
    // same two objects are handed on to the answer below.
    CZwName group(8), form(8);
    ask->GetGroup(group);
    ask->GetForm(form);
    EXPECT_STREQ("SHOP    ", group.GetData());
    EXPECT_STREQ("ORDER   ", form.GetData());
    ask->ReleasePacketInterface();

    P::THubTxRead* answer = P::THubTxRead::CreatePacketInterface("ZATWEB", 7, s.dtpId);
    answer->SetGroup(group);
    answer->SetForm(form);
    answer->SetValues("env", "a=1&b=2", nullptr, "DATA", 4);
    ASSERT_EQ(0, Send(s.t, answer, *s.reply, 1));
    auto* page = dynamic_cast<P::THubTxSend*>(s.reply->QueryPacketInterface());
    ASSERT_NE(nullptr, page);
    tcpHTML view = page->GetHTML();
    EXPECT_EQ("ORDER", view.GetForm());
    EXPECT_EQ("Content-Type: text/html\r\n",
              std::string(view.GetHeader(), view.GetHeaderLength()));
    EXPECT_EQ("<html>ok</html>", std::string(view.GetPage(), view.GetTextLength()));
    page->ReleasePacketInterface();
    // The simulator writes its record in another process, so Log first waits for the line about
    // the answer. Without that wait, a record not yet written would also contain no "malformed"
    // and the check would prove nothing.
    EXPECT_EQ(std::string::npos, sim.Log("lengths=8,4,0,5").find("malformed"));
    // The lengths follow from SetValues, with the second argument first: "a=1&b=2" has 7
    // characters and counts 8, "env" counts 4, the null pointer 0, and the 4 bytes of DATA count
    // 5. The receiver 4097 is the session's dtpId.
    EXPECT_NE(std::string::npos,
              sim.Log("lengths=8,4,0,5").find("recv 81 HubTxRead receiver=4097 group=\"SHOP    \" "
                                              "form=\"ORDER\" lengths=8,4,0,5"));

    // With its answers used up the program ends normally.
    ASSERT_EQ(0, s.SendInput());
    EXPECT_EQ(DTP_PREN, s.reply->GetAt(0));
    // The end reason is read raw at byte 20; a blank is the normal end, as against the letters the
    // other tests expect there.
    EXPECT_EQ(' ', s.reply->GetAt(20));
}

TEST(ZatsimTransport, UnknownOrBrokenScenarioEnds) {
    char dirTemplate[] = "/tmp/zatsim_scn_XXXXXX";
    std::string dir = mkdtemp(dirTemplate);
    std::ofstream(dir + "/BROKEN.scn") << "answer\n  screen\n";
    {
        // The inner block ends the simulator and both sessions before the scenario directory is
        // taken away.
        Sim sim({"--scenarios", dir});
        Session unknown(sim, "NOSUCH");
        EXPECT_EQ(std::make_pair(int(DTP_PREN), 7u), unknown.Peek());
        EXPECT_EQ('N', unknown.reply->GetAt(20));
        Session broken(sim, "BROKEN");
        EXPECT_EQ('A', broken.reply->GetAt(20));
        EXPECT_NE(std::string::npos,
                  sim.Log("line 2").find("BROKEN.scn: line 2: screen NAME [O|V|E|F|letter]"));
    }
    // The directory must be emptied first, since rmdir refuses one that still holds files.
    unlink((dir + "/BROKEN.scn").c_str());
    rmdir(dir.c_str());
}

// An await holds what its connection sends until the test makes its file,
// without holding the other connections; a file that never comes drops the
// connection once the await's bound has passed.
TEST(ZatsimTransport, AwaitHoldsItsConnectionUntilItsFileIsThere) {
    char dirTemplate[] = "/tmp/zatsim_scn_XXXXXX";
    std::string dir = mkdtemp(dirTemplate);
    std::ofstream(dir + "/AWAIT.scn") << "answer\n  screen S1 O\n  await \"go\"\n  msgo\n";
    // The bound of 100 ms keeps this case short. AWAIT.scn gives none and so uses the default,
    // which leaves the test time to create its file.
    std::ofstream(dir + "/NEVER.scn") << "answer\n  screen S1 O\n  await \"never\" 100\n  msgo\n";
    std::ofstream(dir + "/PLAIN.scn") << "answer\n  screen S1 O\n";
    {
        Sim sim({"--scenarios", dir});
        Session held(sim, "AWAIT");
        EXPECT_EQ(DTP_MCSO, held.reply->GetAt(0));
        Session other(sim, "PLAIN");
        EXPECT_EQ(DTP_MCSO, other.reply->GetAt(0));
        // By now the second connection has been answered while the first is held. The whole record
        // may be searched for MSGO, because PLAIN.scn sends only a screen and the held connection
        // must not have sent its own yet.
        EXPECT_EQ(std::string::npos, sim.Log("C1 note await").find("MSGO"));
        // The temporary stream creates the file and closes it at the end of the statement, which
        // lets the held MSGO go.
        std::ofstream(dir + "/go").put('\n');
        ASSERT_EQ(0, held.Next());
        EXPECT_EQ(DTP_MSGO, held.reply->GetAt(0));

        Session never(sim, "NEVER");
        EXPECT_NE(0, never.Next());
        std::string log = sim.Log("; drop");
        // Connections are numbered as they arrive, so NEVER is C3. The path shows that a relative
        // await name is looked up in the scenario directory.
        EXPECT_NE(std::string::npos,
                  log.find("C3 note await " + dir + "/never: not there within 100 ms; drop"));
        EXPECT_EQ(std::string::npos, log.find("C3 send 4 MSGO"));
    }
    for (const char* f : {"/AWAIT.scn", "/NEVER.scn", "/PLAIN.scn", "/go"}) unlink((dir + f).c_str());
    rmdir(dir.c_str());
}

TEST(ZatsimTransport, ConnectionLevelSwitches) {
    // The expected bytes hold NULs, so the strings are built with explicit lengths. The 16 bytes
    // of a HELLO are tDTP, four more bytes, and the locap padded to eight.
    struct {
        std::vector<std::string> options;
        std::string first;    // first packet on the connection
        std::string answer;   // answer to OPEN: class byte and the bytes at 8 to 11
    } cases[] = {
        {{"--reject", "7"}, std::string("tDTP\0\x21W\0SIM1    ", 16),
         std::string("\x03") + std::string("\0\0\0\x07", 4)},
        {{"--hello-locap", "OTHER"}, std::string("tDTP\0\x21W\0OTHER   ", 16),
         std::string("\x02") + std::string("\0\0\0\x07", 4)},
        {{"--first-packet", "msgo"}, std::string("\x0b\0\0\0", 4),
         std::string("\x02") + std::string("\0\0\0\x07", 4)},
        {{"--open-reply", "other-session"}, std::string("tDTP\0\x21W\0SIM1    ", 16),
         std::string("\x02") + std::string("\0\0\0\x08", 4)},
    };
    for (auto& c : cases) {
        // The switches are command-line options, so each case needs a simulator of its own.
        Sim sim(c.options);
        CZwSocketTransport t("SIM1");
        CBuffer reply;
        Connect(t, sim, reply);
        EXPECT_EQ(c.first, Bytes(reply)) << c.options[0];
        // A rejected OPEN is still a delivered answer, so Send returns 0 for it as well; only the
        // class byte, 3 instead of 2, tells them apart.
        ASSERT_EQ(0, Send(t, P::TOpen::CreatePacketInterface("ZATWEB", 7, 0), reply, 1));
        std::string b = Bytes(reply);
        // The size is asserted first because substr throws when its start lies beyond the end.
        ASSERT_EQ(32u, b.size());
        EXPECT_EQ(c.answer, b.substr(0, 1) + b.substr(8, 4)) << c.options[0];
        t.Close();
    }
    Sim rejecting({"--reject", "10"});
    CZwSocketTransport t("SIM1");
    CBuffer reply;
    Connect(t, rejecting, reply);
    ASSERT_EQ(0, Send(t, P::TOpen::CreatePacketInterface("ZATWEB", 7, 0), reply, 1));
    // The number given to --reject comes back in byte 29 of the answer.
    EXPECT_EQ(10, reply.GetAt(29));
    t.Close();
}

TEST(ZatsimTransport, SessionsAcrossConnections) {
    Sim sim({});
    CZwSocketTransport a("SIM1"), b("SIM1");
    CBuffer ra, rb;
    Connect(a, sim, ra);
    Connect(b, sim, rb);
    // Two sessions opened on the first connection ...
    unsigned dtp[2];
    for (unsigned local : {7u, 8u}) {
        ASSERT_EQ(0, Send(a, P::TOpen::CreatePacketInterface("ZATWEB", local, 0), ra, 1));
        EXPECT_EQ(local, ra.GetDWORD(8));
        // Local ids 7 and 8 map to indexes 0 and 1. In this answer the server's id stands at
        // offset 4 and the local id at offset 8.
        dtp[local - 7] = ra.GetDWORD(4);
    }
    EXPECT_NE(dtp[0], dtp[1]);
    // ... are served on whichever connection a request comes in.
    P::TPrst* second = P::TPrst::CreatePacketInterface("ZATWEB", 8, dtp[1]);
    second->SetTransaction("DEMO", nullptr);
    // Session 8 is started on connection b although it was opened on a, and before session 7, so
    // neither connection nor order can stand in for the receiver id.
    ASSERT_EQ(0, Send(b, second, rb, 1));
    P::TPrst* first = P::TPrst::CreatePacketInterface("ZATWEB", 7, dtp[0]);
    first->SetTransaction("DEMO", nullptr);
    ASSERT_EQ(0, Send(a, first, ra, 1));
    EXPECT_EQ(DTP_PROK, rb.GetAt(0));
    EXPECT_EQ(DTP_PROK, ra.GetAt(0));
    // Send has already taken each PROK, so one more read per connection brings the screen,
    // addressed to the local id at offset 4.
    ASSERT_EQ(0, b.ReadMessage(rb));
    ASSERT_EQ(0, a.ReadMessage(ra));
    EXPECT_EQ(std::make_pair(int(DTP_MCSO), 8u), std::make_pair(int(rb.GetAt(0)), rb.GetDWORD(4)));
    EXPECT_EQ(std::make_pair(int(DTP_MCSO), 7u), std::make_pair(int(ra.GetAt(0)), ra.GetDWORD(4)));
    a.Close();
    b.Close();
    // Waiting for the end of the first connection makes sure the record is far enough along. Id
    // 4098, the second session, must then appear under C2, and 4097 under C1.
    std::string log = sim.Log("C1 eof");
    EXPECT_NE(std::string::npos, log.find("C2 recv 108 PRST receiver=4098"));
    EXPECT_NE(std::string::npos, log.find("C1 recv 108 PRST receiver=4097"));
}

TEST(ZatsimTransport, DropMidExchange) {
    Sim sim({"--drop-after", "2"});
    CZwSocketTransport t("SIM1");
    CBuffer reply;
    Connect(t, sim, reply);
    // This HELLO is the first of the two packets that --drop-after allows, sent with read 0
    // because no answer is awaited. The OPEN is the second, so the connection goes while its
    // answer is being read.
    ASSERT_EQ(0, Send(t, P::THello::CreatePacketInterface("ZATWEB", 0, 0), reply, 0));
    EXPECT_EQ(CommClosed, Send(t, P::TOpen::CreatePacketInterface("ZATWEB", 7, 0), reply, 1));
    EXPECT_FALSE(t.IsConnected());
    EXPECT_NE(std::string::npos, sim.Log("C1 drop").find("C1 drop"));
}

}  // namespace
