// The socket transport over loopback against the simulated session server:
// a whole exchange read through the packet classes, and peers that close,
// stall, send partial frames or absurd lengths. Every wait is bounded and
// every simulator is stopped by its pid.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "McsInterface.h"
#include "SocketTransport.h"
#include "packet_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/zpage/render_child.h"
#include "transport_sim.h"
#include "zpage/accept.h"

namespace {

using namespace packet_test;
using namespace transport_sim;
typedef CZwDtpPacket P;


// Answers whether a descriptor is among the poll descriptors that zpage keeps. The scan begins at
// index 1, so a descriptor at index 0 is never reported as found.
bool InPollSet(int fd) {
    for (int i = 1; i < zpageNumPollFds(); ++i)
        if (zpagePollFd(i) == fd) return true;
    return false;
}

// Plays one session from HELLO to CLOSE on a single reply packet that every exchange overwrites.
// Each interface queried from reply is therefore released before the next Send, and what later
// steps need (pib, data, ids) is first taken out into variables of the test.
TEST(SocketTransport, WholeExchangeWithTheSimulator) {
    Sim sim({});
    CZwSocketTransport t("SIM1");
    P* reply = new P;
    // The packet is reference counted; this reference keeps it alive through all the exchanges and
    // is given back by the Release near the end.
    reply->AddRef();
    Connect(t, sim, *reply);
    EXPECT_TRUE(InPollSet(t.GetSocket()));
    // The four bytes in front of the message stay in the buffer, so the offset is 4 and the
    // comparison below sees the 16 bytes of the HELLO alone.
    EXPECT_EQ(4, reply->GetOffset());
    // The expected text holds NUL bytes, so its length of 16 is given explicitly; without it the
    // string would end after "tDTP".
    EXPECT_EQ(std::string("tDTP\0\x21W\0SIM1    ", 16), Bytes(*reply));
    auto* hello = dynamic_cast<P::THello*>(reply->QueryPacketInterface());
    ASSERT_NE(nullptr, hello);
    hello->ReleasePacketInterface();

    // The last argument tells whether an answer is awaited: with 0 the call ends after sending,
    // with 1 it also reads the next message into reply. The HELLO gets no answer here, so waiting
    // for one would block.
    ASSERT_EQ(0, Send(t, P::THello::CreatePacketInterface("ZATWEB", 0, 0), *reply, 0));
    ASSERT_EQ(0, Send(t, P::TOpen::CreatePacketInterface("ZATWEB", 7, 0), *reply, 1));
    auto* accept = dynamic_cast<P::TAccept*>(reply->QueryPacketInterface());
    ASSERT_NE(nullptr, accept);
    unsigned dtpId = accept->GetSenderId();
    // The simulator's first session id is 0x1001, which is the 4097 that the receiver fields of
    // the server's record show further down.
    EXPECT_EQ(0x1001u, dtpId);
    EXPECT_EQ(7u, accept->GetReceiverId());
    accept->ReleasePacketInterface();

    // From here on each packet names both ends of the session: 7, the id this side chose in its
    // OPEN, and the id the host gave in its ACCEPT.
    P::TPrst* prst = P::TPrst::CreatePacketInterface("ZATWEB", 7, dtpId);
    prst->SetUser("web", "JOHN", 255, 255, 255, 17);
    prst->SetTransaction("DEMO", nullptr);
    prst->SetPidValue(0);
    ASSERT_EQ(0, Send(t, prst, *reply, 1));
    // One program start brings two messages. Send has read only the first, a 20-byte
    // acknowledgement of the type byte and 19 zeros; the screen has to be fetched with a
    // ReadMessage of its own.
    EXPECT_EQ(std::string(1, DTP_PROK) + std::string(19, '\0'), Bytes(*reply));
    ASSERT_EQ(0, t.ReadMessage(*reply));

    // The entry screen, read through the MCS classes.
    auto* mcso = dynamic_cast<P::TMcso*>(reply->QueryPacketInterface());
    ASSERT_NE(nullptr, mcso);
    EXPECT_EQ(7u, mcso->GetReceiverId());
    auto* msgo = dynamic_cast<TZatMsgo*>(mcso->QueryMcsInterface());
    ASSERT_NE(nullptr, msgo);
    EXPECT_EQ('V', msgo->GetMcsType());
    // Both buffers are filled from the first screen and serve the two screen inputs further down,
    // after reply has long taken in other messages.
    CBuffer pib, data;
    ASSERT_TRUE(msgo->GetSnapShot(pib));
    ASSERT_TRUE(msgo->GetMcsData(data));
    EXPECT_EQ(156, pib.GetLength());
    EXPECT_EQ(std::string("DEMO-PIB", 8), Bytes(pib).substr(0, 8));
    CKivMcsHdr header;
    // The header is read through a second buffer, which leaves data itself for the screen inputs
    // below.
    CBuffer peek(data);
    header.LoadFromBuffer(peek, 20);
    EXPECT_EQ("CUSTENT ", header.GetName());
    EXPECT_EQ(40, header.GetSize());
    EXPECT_EQ(20, header.GetCount());
    int cursor = 0;
    EXPECT_TRUE(msgo->GetCursorModIndex(cursor));
    EXPECT_EQ(1, cursor);
    unsigned ids[4];
    // The four ids that came with the screen go back to the host in the format request and in the
    // input. The server's record is searched for "ids differ" at the end, so a wrong or stale id
    // makes the test fail.
    msgo->GetIds(ids);
    msgo->ReleasePacketInterface();
    mcso->ReleasePacketInterface();

    // The screen format of the entry screen.
    P::TMcso* request = P::TMcso::CreatePacketInterface("ZATWEB", 7, dtpId);
    // The MCS part is built inside the request packet, so its interface is filled and released
    // first and only then is the packet handed to Send.
    auto* fmtReq = dynamic_cast<TZatScrFmt*>(request->CreateMcsInterface('F'));
    fmtReq->Init(CZwName("CUSTENT", 8), int(ids[0]), int(ids[1]), int(ids[2]), int(ids[3]));
    fmtReq->ReleasePacketInterface();
    ASSERT_EQ(0, Send(t, request, *reply, 1));
    mcso = dynamic_cast<P::TMcso*>(reply->QueryPacketInterface());
    auto* fmt = dynamic_cast<TZatScrFmt*>(mcso->QueryMcsInterface());
    ASSERT_NE(nullptr, fmt);
    int offset = 0;
    unsigned short length = 0;
    ASSERT_TRUE(fmt->GetFormatOffset(offset, length));
    std::ifstream t3z(ZAT_FIXTURES "/t3z/custent.t3z", std::ios::binary);
    std::string definition((std::istreambuf_iterator<char>(t3z)), std::istreambuf_iterator<char>());
    // The offset counts from the start of the reply's buffer, and the definition found there must
    // equal the fixture file byte for byte.
    EXPECT_EQ(definition, std::string(reply->GetBuffer() + offset, length));
    fmt->ReleasePacketInterface();
    mcso->ReleasePacketInterface();

    // The screen input brings the next screen, with its error text.
    P::TMcso* input = P::TMcso::CreatePacketInterface("ZATWEB", 7, dtpId);
    auto* msgi = dynamic_cast<TZatMsgi*>(input->CreateMcsInterface('I'));
    // Success is 1 here, unlike the transport's calls, where it is 0.
    ASSERT_EQ(1, msgi->Init(pib, data, int(ids[0]), int(ids[1]), int(ids[2]), int(ids[3])));
    msgi->ReleasePacketInterface();
    ASSERT_EQ(0, Send(t, input, *reply, 1));
    mcso = dynamic_cast<P::TMcso*>(reply->QueryPacketInterface());
    msgo = dynamic_cast<TZatMsgo*>(mcso->QueryMcsInterface());
    ASSERT_NE(nullptr, msgo);
    std::string error;
    EXPECT_TRUE(msgo->GetErrorText(error));
    EXPECT_EQ("Customer not found", error);
    // The ids are taken anew from the second screen, because the next input answers that screen
    // and no longer the first one.
    msgo->GetIds(ids);
    msgo->ReleasePacketInterface();
    mcso->ReleasePacketInterface();

    // The next input ends the program, with a CDA.
    input = P::TMcso::CreatePacketInterface("ZATWEB", 7, dtpId);
    msgi = dynamic_cast<TZatMsgi*>(input->CreateMcsInterface('I'));
    msgi->Init(pib, data, int(ids[0]), int(ids[1]), int(ids[2]), int(ids[3]));
    msgi->ReleasePacketInterface();
    ASSERT_EQ(0, Send(t, input, *reply, 1));
    // A PREN in place of another MCSO is how the client learns that the program has ended. The
    // cast gives null for any other packet, so the assertion also checks the type.
    auto* pren = dynamic_cast<P::TPren*>(reply->QueryPacketInterface());
    ASSERT_NE(nullptr, pren);
    EXPECT_EQ(' ', pren->GetReason());
    CBuffer cda;
    pren->GetCda(cda);
    EXPECT_EQ("DEMO DONE", Bytes(cda));
    pren->ReleasePacketInterface();

    ASSERT_EQ(0, Send(t, P::TClose::CreatePacketInterface("ZATWEB", 7, dtpId), *reply, 0));
    // The number is kept because GetSocket gives -1 once the transport is closed, and the poll set
    // has to be searched for the old descriptor.
    int fd = t.GetSocket();
    t.Close();
    EXPECT_FALSE(InPollSet(fd));
    EXPECT_EQ(-1, t.GetSocket());
    reply->Release();

    // What the server received, byte for byte.
    std::string log = sim.Log("Close sender=7");
    // The hex digits are the whole packet: 74445450 is "tDTP" and 5a41545745422020 is "ZATWEB"
    // filled up with two spaces to the 8 characters of a LOCAP.
    EXPECT_NE(std::string::npos,
              log.find("C1 recv 16 Hello locap=\"ZATWEB  \" | 74445450002157005a41545745422020"));
    // The receiver is still 0 in the OPEN, since the host gives its id only in the answer.
    EXPECT_NE(std::string::npos, log.find("C1 recv 32 Open sender=7 receiver=0 locap=\"ZATWEB  \""));
    EXPECT_NE(std::string::npos, log.find("trans=\"DEMO    \" cda=0"));
    EXPECT_NE(std::string::npos, log.find("C1 recv 60 MCSO receiver=4097"));
    EXPECT_NE(std::string::npos, log.find("class=200 code=0 params=1 total=12"));
    EXPECT_NE(std::string::npos, log.find("class=139 code=3 params=2 total=204"));
    EXPECT_NE(std::string::npos, log.find("C1 recv 32 Close sender=7 receiver=4097"));
    EXPECT_EQ(std::string::npos, log.find("ids differ"));
    EXPECT_EQ(std::string::npos, log.find("malformed"));
}

TEST(SocketTransport, ConnectFailuresLeaveNothingBehind) {
    logOptions("w");
    LogCapture log;
    // The size of the poll set is taken before the first attempt and compared after the failed
    // ones, so a descriptor left registered by either failure would show.
    int fds = zpageNumPollFds();
    CZwSocketTransport t("NONE");
    // Names under .invalid are reserved and never resolve, so this fails in the name look-up,
    // before there is a connection to try.
    EXPECT_EQ(CommNoHost, t.Create("no-such-host.invalid", 1));
    // Time-stamped ("#") lines appear after the log's time prefix.
    EXPECT_TRUE(log.Has(" Socket: **** Bad Host name `no-such-host.invalid'\n"));
    EXPECT_FALSE(t.IsConnected());
    EXPECT_EQ(-1, t.GetSocket());

    // A port nobody listens on.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(0, bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
    close(probe);
    EXPECT_EQ(CommDisconnected, t.Create("127.0.0.1", ntohs(addr.sin_port)));
    EXPECT_TRUE(log.Has(" Socket: connect - connect failed"));
    EXPECT_TRUE(log.Has(" Socket: **** Unable to connect! error=111\n"));
    EXPECT_FALSE(t.IsConnected());
    EXPECT_EQ(-1, t.GetSocket());
    EXPECT_EQ(fds, zpageNumPollFds());

    CBuffer packet("x", 1), reply;
    // Without a connection, sending, reading and polling all report CommDisconnected at once,
    // while Close counts as a success and may be called again.
    EXPECT_EQ(CommDisconnected, t.SendMessage(packet, reply, 1));
    EXPECT_EQ(CommDisconnected, t.ReadMessage(reply));
    EXPECT_EQ(CommDisconnected, t.Poll(0));
    EXPECT_EQ(0, t.Close());
    logOptions("!w");
}

// A connect is never waited for beyond the deadline: a host whose queue is
// full costs the caller that long, and no more.  Connects begun side by side
// are completed once writable, or abandoned.
TEST(SocketTransport, ConnectEndsAtTheDeadline) {
    FullListener full;
    // The test depends on the queue being full: with room left, the system would complete the
    // connect by itself and no deadline would be reached.
    ASSERT_TRUE(full.Full());
    logOptions("w");
    LogCapture log;
    int fds = zpageNumPollFds();
    CZwSocketTransport t("DEAD");
    t.SetDeadline(300);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZatTimeout, t.Create("127.0.0.1", full.Port()));
    EXPECT_TRUE(testwait::TookTheBound(std::chrono::steady_clock::now() - start,
                                       std::chrono::milliseconds(300)));
    EXPECT_TRUE(log.Has(" Socket: no connection within 300 ms to locap DEAD\n")) << log.Text();
    EXPECT_FALSE(t.IsConnected());
    EXPECT_EQ(-1, t.GetSocket());
    EXPECT_EQ(fds, zpageNumPollFds());

    CZwSocketTransport begun("DEAD");
    // A result of 1 means that the connect is under way: the socket exists already, but the
    // transport does not count as connected. Close must be able to give up such an attempt as
    // well.
    EXPECT_EQ(1, begun.BeginCreate("127.0.0.1", full.Port()));
    EXPECT_GE(begun.GetSocket(), 0);
    EXPECT_FALSE(begun.IsConnected());
    EXPECT_EQ(0, begun.Close());
    EXPECT_EQ(-1, begun.GetSocket());

    Sim sim({});
    CZwSocketTransport live("SIM1");
    int r = live.BeginCreate("127.0.0.1", sim.Port());
    // Over loopback the connect may be complete at once (0) or still pending (1), and both are
    // fine; a negative result is a failure.
    ASSERT_GE(r, 0);
    if (r == 1) {
        // The socket becomes writable when a pending connect has ended, whether well or badly, so
        // CompleteCreate still has to find out which.
        pollfd p = {live.GetSocket(), POLLOUT, 0};
        ASSERT_EQ(1, poll(&p, 1, testwait::kEventBound.count()));
        EXPECT_EQ(0, live.CompleteCreate());
    }
    EXPECT_TRUE(live.IsConnected());
    EXPECT_TRUE(InPollSet(live.GetSocket()));
    CBuffer hello;
    // The deadline makes a HELLO that never comes a failed test instead of one that hangs.
    live.SetDeadline(testwait::kEventBound.count());
    EXPECT_EQ(0, live.ReadMessage(hello));   // blocking again, as a connected transport reads
    live.Close();
    logOptions("!w");
}

TEST(SocketTransport, PeerClosesWhileTheReplyIsAwaited) {
    Sim sim({"--open-reply", "close"});
    CZwSocketTransport t("SIM1");
    CBuffer reply;
    Connect(t, sim, reply);
    int fd = t.GetSocket();
    logOptions("wt");
    LogCapture log;
    // The call that meets the end of the stream reports CommClosed. The transport has closed
    // itself by then, so the read at the end of the test gets CommDisconnected.
    EXPECT_EQ(CommClosed, Send(t, P::TOpen::CreatePacketInterface("ZATWEB", 7, 0), reply, 1));
    EXPECT_TRUE(log.Has(" Socket " + std::to_string(fd) + " EOF detected\n"));
    EXPECT_TRUE(log.Has(" Socket: *** connection closed ***\n"));
    logOptions("!w!t");
    EXPECT_FALSE(t.IsConnected());
    EXPECT_FALSE(InPollSet(fd));
    EXPECT_EQ(CommDisconnected, t.ReadMessage(reply));
}

TEST(SocketTransport, PollReportsInputTimeOutAndHangUp) {
    Sim sim({"--open-reply", "close"});
    CZwSocketTransport t("SIM1");
    // Create is called directly, and the HELLO is left unread, so that the first Poll has input to
    // report.
    ASSERT_EQ(0, t.Create("127.0.0.1", sim.Port()));
    EXPECT_EQ(CZwSocketTransport::cm_nPollInput, t.Poll(testwait::kEventBound.count()));  // the HELLO waits
    CBuffer reply;
    ASSERT_EQ(0, t.ReadMessage(reply));
    EXPECT_EQ(CZwSocketTransport::cm_nPollTimeout, t.Poll(10));
    // No answer is awaited, which leaves the server's close to be noticed by Poll and not by a
    // read.
    ASSERT_EQ(0, Send(t, P::TOpen::CreatePacketInterface("ZATWEB", 7, 0), reply, 0));
    EXPECT_EQ(CommDisconnected, t.Poll(testwait::kEventBound.count()));  // hung up without data
    t.Close();
}

TEST(SocketTransport, StalledPeerAndPartialFrameEndAtTheDeadline) {
    for (const char* kind : {"stall", "partial"}) {
        Sim sim({"--open-reply", kind});
        CZwSocketTransport t("SIM1");
        CBuffer reply;
        Connect(t, sim, reply);
        int fd = t.GetSocket();
        // The deadline is set after the connection stands and its HELLO is read, so the 300 ms
        // measure the wait for the answer to the OPEN.
        t.SetDeadline(300);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ZatTimeout, Send(t, P::TOpen::CreatePacketInterface("ZATWEB", 7, 0), reply, 1))
            << kind;
        EXPECT_TRUE(testwait::TookTheBound(std::chrono::steady_clock::now() - start,
                                           std::chrono::milliseconds(300)))
            << kind;
        // A late reply would answer the next request: the connection is gone.
        EXPECT_FALSE(t.IsConnected()) << kind;
        EXPECT_FALSE(InPollSet(fd)) << kind;
    }
}

// A plain listener of the test's own: the connected transport and the
// server's end of the connection.
struct Pair {
    Pair() : t("PAIR") {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        // Connecting before accept works in a single thread, because the system completes the
        // handshake for a listening socket and queues the connection until it is accepted.
        EXPECT_EQ(0, t.Create("127.0.0.1", ntohs(addr.sin_port)));
        server = accept(listener, nullptr, nullptr);
        // The accepted connection has a descriptor of its own, so the listener is no longer
        // needed.
        close(listener);
    }
    ~Pair() {
        t.Close();
        if (server >= 0) close(server);
    }
    // The server ends the connection: orderly, or with a reset.
    void End(bool reset) {
        if (reset) {
            // Lingering switched on with a time of zero makes close drop the connection with a
            // reset instead of the orderly end.
            linger hard = {1, 0};
            setsockopt(server, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        close(server);
        // Marks the descriptor as closed, or the destructor would close the same number again,
        // which may belong to another file by then.
        server = -1;
    }
    CZwSocketTransport t;
    int server = -1;
};

// A read takes what the socket has: a message that came in the same write
// as the one asked for waits in the transport; Poll reports it though the
// socket itself has nothing, and the next read gives it.  A message longer
// than the room of one read arrives whole.
TEST(SocketTransport, WhatFollowsAMessageWaitsForTheNextRead) {
    Pair pair;
    std::string two = D(3) + "one" + D(3) + "two";
    ASSERT_EQ(ssize_t(two.size()), write(pair.server, two.data(), two.size()));
    CBuffer reply;
    ASSERT_EQ(0, pair.t.ReadMessage(reply));
    EXPECT_EQ("one", Bytes(reply));
    // The socket is asked directly, past the transport: it has nothing left, so the second message
    // can only be in the transport's own buffer.
    pollfd p = {pair.t.GetSocket(), POLLIN, 0};
    EXPECT_EQ(0, poll(&p, 1, 0));
    EXPECT_TRUE(pair.t.HasBufferedInput());
    EXPECT_EQ(CZwSocketTransport::cm_nPollInput, pair.t.Poll(0));
    ASSERT_EQ(0, pair.t.ReadMessage(reply));
    EXPECT_EQ("two", Bytes(reply));
    EXPECT_FALSE(pair.t.HasBufferedInput());
    EXPECT_EQ(CZwSocketTransport::cm_nPollTimeout, pair.t.Poll(10));

    std::string big(100000, 'b');
    std::string framed = D(unsigned(big.size())) + big + D(1) + "z";
    // The write needs its own thread: the message may exceed what the socket buffers take, and a
    // blocking write would then wait for a reader that runs only after it.
    std::thread writer([&] { EXPECT_EQ(ssize_t(framed.size()), write(pair.server, framed.data(), framed.size())); });
    ASSERT_EQ(0, pair.t.ReadMessage(reply));
    EXPECT_EQ(big, Bytes(reply));
    ASSERT_EQ(0, pair.t.ReadMessage(reply));
    EXPECT_EQ("z", Bytes(reply));
    writer.join();
    // What a connection that has ended still held is no message.
    ASSERT_EQ(ssize_t(two.size()), write(pair.server, two.data(), two.size()));
    ASSERT_EQ(0, pair.t.ReadMessage(reply));
    // The message "two" of the second write is still buffered at this point; closing must discard
    // it, so that it cannot turn up as an answer on a later connection.
    pair.t.Close();
    EXPECT_FALSE(pair.t.HasBufferedInput());
    EXPECT_EQ(CommDisconnected, pair.t.ReadMessage(reply));
}

// The room for a message is taken as its bytes come: a prefix that
// announces the largest message and nothing after it holds no more than a
// read's room, and the room a long message needed is not kept once a short
// one follows it.
TEST(SocketTransport, RoomFollowsTheBytesThatCome) {
    {
        Pair pair;
        std::string prefix = D(unsigned(CZwSocketTransport::cm_nMaxMessage - 4));
        ASSERT_EQ(ssize_t(prefix.size()), write(pair.server, prefix.data(), prefix.size()));
        CBuffer reply;
        size_t before = HeapInUse();
        // Nothing follows the prefix, so only the deadline ends this read, and the room taken up
        // to then can be measured.
        pair.t.SetDeadline(100);
        EXPECT_EQ(ZatTimeout, pair.t.ReadMessage(reply));
        EXPECT_LT(HeapInUse() - before, size_t(256 * 1024));
        // The actual length is the room the buffer holds, as opposed to the bytes of the message
        // in it.
        EXPECT_LE(reply.GetActualLength(), 64 * 1024);
    }
    Pair pair;
    std::string framed = D(1 << 20) + std::string(1 << 20, 'b') + D(1) + "z";
    std::thread writer([&] { EXPECT_EQ(ssize_t(framed.size()), write(pair.server, framed.data(), framed.size())); });
    CBuffer reply;
    // The same reply buffer serves both reads: it first grows to hold 1048576 bytes, and the
    // one-byte message after that has to bring it back to 64 KiB or less.
    ASSERT_EQ(0, pair.t.ReadMessage(reply));
    EXPECT_EQ(1 << 20, reply.GetLength());
    ASSERT_EQ(0, pair.t.ReadMessage(reply));
    EXPECT_EQ("z", Bytes(reply));
    EXPECT_LE(reply.GetActualLength(), 64 * 1024);
    writer.join();
}

// Runs each way of noticing the peer's end on a fresh pair. Whichever call meets it first must
// leave the transport unconnected and its descriptor out of the poll set; only the result differs,
// CommDisconnected from Poll and CommClosed from reads and writes.
TEST(SocketTransport, EveryEndOfTheConnectionClosesIt) {
    enum How { Read, PollIt, Write };
    struct {
        const char* name;
        bool reset;
        How how;
        int result;
    } cases[] = {
        {"end of stream on a read", false, Read, CommClosed},
        {"reset on a read", true, Read, CommClosed},
        {"hang-up seen by poll", false, PollIt, CommDisconnected},
        {"writes after the end", false, Write, CommClosed},
        {"writes after a reset", true, Write, CommClosed},
    };
    for (auto& c : cases) {
        Pair pair;
        int fd = pair.t.GetSocket();
        // Checked before the end as well, since the absence tested below proves nothing unless the
        // descriptor was in the set.
        ASSERT_TRUE(InPollSet(fd)) << c.name;
        pair.End(c.reset);
        CBuffer buffer;
        int result = 0;
        if (c.how == Read) {
            result = pair.t.ReadMessage(buffer);
        } else if (c.how == PollIt) {
            result = pair.t.Poll(testwait::kEventBound.count());
        } else {
            // The first write after the peer's end may still be taken by the
            // system; a later one fails.
            std::string msgo(4, '\0');
            msgo[0] = DTP_MSGO;
            CBuffer packet(msgo.data(), 4);
            // No reply is asked for, otherwise the read would notice the end before a write could
            // fail. The loop stops at the first result other than 0 and leaves it in result for
            // the check below.
            testwait::Until([&] { return (result = pair.t.SendMessage(packet, buffer, 0)) != 0; });
        }
        EXPECT_EQ(c.result, result) << c.name;
        EXPECT_FALSE(pair.t.IsConnected()) << c.name;
        EXPECT_FALSE(InPollSet(fd)) << c.name;
    }
}

TEST(SocketTransport, CommunicationDumpMasksSessionIds) {
    // A HubTX request carries the browser's variables and URI, escaped or not;
    // the page that comes back may name the session too.
    const std::string sid = "0123456789abcdef0123456789abcdef";
    Pair pair;
    logOptions("S");
    LogCapture log;
    P::THubTxRead* read = P::THubTxRead::CreatePacketInterface("ZATWEB", 7, 0x1001);
    // The query string has the equals sign escaped as %3D and the URI has it plain, so the masking
    // has to recognise both forms.
    std::string text1 = "QUERY_STRING=sid%3D" + sid + "&item=42";
    std::string uri = "/zw?sid=" + sid;
    ASSERT_TRUE(read->SetValues(uri.c_str(), text1.c_str(), nullptr, nullptr, 0));
    CBuffer none;
    // No answer is awaited, because the same thread plays the server and writes the page only
    // after this call.
    ASSERT_EQ(0, Send(pair.t, read, none, 0));
    std::string page = std::string{49, 0, 0, 0} + D(7) + std::string(52, ' ') + W(0) +
                       W(unsigned(sid.size() + 2)) + std::string(1, '\0') + "<" + sid + ">";
    std::string framed = D(unsigned(page.size())) + page;
    ASSERT_EQ(ssize_t(framed.size()), write(pair.server, framed.data(), framed.size()));
    ASSERT_EQ(0, pair.t.ReadMessage(none));
    logOptions("!S");
    std::string text = log.Text();
    EXPECT_NE(std::string::npos, text.find("Socket Send Msg")) << text;
    EXPECT_NE(std::string::npos, text.find("Socket Read Msg")) << text;
    // Every run of eight characters is looked for, 25 of them in the 32-character id, so an id
    // that is masked only in part is found too.
    for (size_t i = 0; i + 8 <= sid.size(); ++i)
        EXPECT_EQ(std::string::npos, text.find(sid.substr(i, 8))) << text;
    EXPECT_NE(std::string::npos, text.find("********")) << text;
    // What is not a session id stays readable.
    EXPECT_NE(std::string::npos, text.find("42")) << text;
}

TEST(SocketTransport, LengthPrefixes) {
    struct {
        const char* kind;
        int result;
        bool connected;
    } cases[] = {
        {"huge", CommReadLen, false},        // 0xFFFFFFF0
        {"over-limit", CommReadLen, false},  // 16 MiB + 1
        {"zero", 0, true},                   // an empty packet
    };
    // After a refused length the start of the next message cannot be found in the stream, so the
    // connection must go. An empty packet is an ordinary message and keeps it. In all three cases
    // reply ends up empty, with its offset at 4.
    for (auto& c : cases) {
        Sim sim({"--open-reply", c.kind});
        CZwSocketTransport t("SIM1");
        CBuffer reply;
        Connect(t, sim, reply);
        EXPECT_EQ(c.result, Send(t, P::TOpen::CreatePacketInterface("ZATWEB", 7, 0), reply, 1))
            << c.kind;
        EXPECT_EQ(c.connected, t.IsConnected()) << c.kind;
        EXPECT_EQ(0, reply.GetLength()) << c.kind;
        EXPECT_EQ(4, reply.GetOffset()) << c.kind;
        t.Close();
    }
}

TEST(SocketTransport, RandomlyChunkedStream) {
    // A plain listener of the test's own stands in for the server: a writer
    // thread sends random messages cut into random chunks.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ASSERT_EQ(0, listen(listener, 1));
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

    // The seed is fixed and the generator's sequence is laid down by the C++ standard, so each run
    // sends the same messages.
    std::mt19937 rng(1216);
    std::vector<std::string> messages;
    std::string stream;
    for (int i = 0; i < 300; ++i) {
        std::string m(rng() % 4000, '\0');
        for (char& c : m) c = char(rng());
        // Messages 0, 50, 100 and so on up to 250 are empty. They are cleared only after the
        // random bytes have been drawn.
        if (i % 50 == 0) m.clear();
        messages.push_back(m);
        stream += D(unsigned(m.size())) + m;
    }
    stream += H("ffffffff");  // and finally a length no one sends

    CZwSocketTransport t("CHUNKS");
    ASSERT_EQ(0, t.Create("127.0.0.1", ntohs(addr.sin_port)));
    int server = accept(listener, nullptr, nullptr);
    close(listener);
    std::thread writer([&] {
        std::mt19937 cut(7);
        for (size_t at = 0; at < stream.size();) {
            // A chunk has 1 to 700 bytes, or what is left of the stream. A message of up to 3999
            // bytes thus spans several chunks, and a cut may also fall inside a length prefix.
            size_t n = std::min<size_t>(1 + cut() % 700, stream.size() - at);
            // With MSG_NOSIGNAL a send to a closed connection returns an error, which ends the
            // loop; without it SIGPIPE could end the whole test program.
            ssize_t w = send(server, stream.data() + at, n, MSG_NOSIGNAL);
            if (w <= 0) break;
            at += size_t(w);
            // About one chunk in eight is followed by a short pause, which gives the reader a
            // chance to run out of bytes in the middle of a message.
            if (cut() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // A failed ASSERT returns from the function it stands in. Inside this lambda it leaves only
    // the lambda, so the Close and join below still run; destroying a thread that was not joined
    // would terminate the program.
    auto readAll = [&] {
        CBuffer reply;
        for (size_t i = 0; i < messages.size(); ++i) {
            ASSERT_EQ(0, t.ReadMessage(reply)) << i;
            ASSERT_EQ(messages[i], Bytes(reply)) << i;
            ASSERT_EQ(4, reply.GetOffset());
        }
        EXPECT_EQ(CommReadLen, t.ReadMessage(reply));
        EXPECT_FALSE(t.IsConnected());
    };
    readAll();
    t.Close();  // a writer still going fails and ends
    writer.join();
    // Closed only after the join, because the writer uses this descriptor until it ends.
    close(server);
}

// The type is one that a signal handler may write while the test reads it.
volatile sig_atomic_t ticks = 0;
void Tick(int) { ticks = ticks + 1; }

TEST(SocketTransport, SignalsDoNotBreakReadsOrWrites) {
    // The answer is held back for 300 ms, so the one-millisecond timer interrupts the waiting read
    // many times.
    Sim sim({"--delay", "300"});
    CZwSocketTransport t("SIM1");
    CBuffer reply;
    Connect(t, sim, reply);

    struct sigaction sa = {}, old = {};
    sa.sa_handler = Tick;  // no SA_RESTART: reads and writes see EINTR
    // The handler is in place before the timer starts, and the timer stops before the old handler
    // returns, since an unhandled SIGALRM would end the program.
    sigaction(SIGALRM, &sa, &old);
    itimerval every = {{0, 1000}, {0, 1000}}, stop = {};
    setitimer(ITIMER_REAL, &every, nullptr);

    EXPECT_EQ(0, Send(t, P::TOpen::CreatePacketInterface("ZATWEB", 7, 0), reply, 1));
    EXPECT_EQ(DTP_ACCEPT, reply.GetAt(0));
    // A large message goes out whole and exactly once.
    std::string big(1 << 20, 'z');
    big[0] = DTP_MSGO;
    CBuffer packet(big.data(), int(big.size()));
    // An interrupted write may have taken only part of the megabyte, and the transport has to go
    // on from exactly that byte.
    EXPECT_EQ(0, t.SendMessage(packet, reply, 0));

    setitimer(ITIMER_REAL, &stop, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    // Signals that arrive while one is pending are merged, so only a low count is asked for; it
    // shows that the calls above really ran under interruptions.
    EXPECT_GT(ticks, 10);
    std::string log = sim.Log("recv 1048576 MSGO");
    EXPECT_NE(std::string::npos, log.find("C1 recv 1048576 MSGO | 0b7a7a"));
    // 122 is the letter z (hex 7a): bytes sent twice would be left over after the message, and the
    // server would take the first of them for the type of a new packet.
    EXPECT_EQ(std::string::npos, log.find("unexpected packet class 122"));
    t.Close();
}

}  // namespace
