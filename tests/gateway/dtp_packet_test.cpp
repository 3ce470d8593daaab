// DTP packets: built byte for byte, received with their minimum sizes, and
// the reference counting that ties interfaces to packets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "DtpPacket.h"
#include "tests/support/log_capture.h"
#include "packet_test_util.h"

namespace {

using namespace packet_test;
// Compares whole packets, or slices at fixed offsets, with expected bytes written out in hex and
// text, so a field that moves by one byte fails here. The building tests go from
// CreatePacketInterface through the setters to GetBuffer, then release the interface, which also
// gives up the packet. The receiving tests go from Received to QueryPacketInterface, whose result
// is cast to the interface that the first byte selects. There the test holds one reference and the
// interface another, so both must be released. Malformed input is expected as an error code: 1 for
// an unknown class, 2 for too few bytes.
typedef CZwDtpPacket P;

std::string Blanks(int n) { return std::string(static_cast<size_t>(n), ' '); }
std::string Zeros(int n) { return std::string(static_cast<size_t>(n), '\0'); }

// Sets REMOTE_ADDR for one scope, or removes it when given null. It has to be constructed before
// the packet, because the address ends up in the packet's bytes. The destructor unsets the
// variable instead of putting an earlier value back, so no address leaks into the next case.
class ClientAddress {
public:
    explicit ClientAddress(const char* addr) {
        if (addr) setenv("REMOTE_ADDR", addr, 1);
        else unsetenv("REMOTE_ADDR");
    }
    ~ClientAddress() { unsetenv("REMOTE_ADDR"); }
};

TEST(DtpPacket, HelloIsMagicVersionAndLocap) {
    P::THello* hello = P::THello::CreatePacketInterface("ABC", 7, 9);
    ASSERT_NE(nullptr, hello);
    // Magic, the 16-bit value 0x0021, two more bytes and the locap padded to eight: 16 bytes,
    // which is also the minimum size for receiving class 116. The arguments 7 and 9 appear nowhere
    // in them.
    EXPECT_EQ(std::string("tDTP") + H("0021 57 00") + "ABC     ", Bytes(*hello->GetBuffer()));
    // The type is the first byte of the packet, here the "t" of the magic, which is 116 in ASCII.
    EXPECT_EQ(116, hello->GetType());
    CZwName locap(8);
    hello->GetLocap(locap);
    EXPECT_STREQ("ABC     ", locap.GetData());
    hello->ReleasePacketInterface();
}

TEST(DtpPacket, SessionHeaderWithTerminalField) {
    ClientAddress addr("10.1.2.3");
    P::TOpen* open = P::TOpen::CreatePacketInterface("ZATWEB", 0x12, 0);
    ASSERT_NE(nullptr, open);
    // Ids are written high byte first, the sender at offset 4 and the receiver at 8. The name
    // follows at 12, the terminal field at 20 and four closing bytes at 28, 32 bytes in all.
    EXPECT_EQ(H("01000000 00000012 00000000") + "ZATWEB  " + H("20ff0a0102032020 09001850"),
              Bytes(*open->GetBuffer()));
    open->ReleasePacketInterface();

    P::TClose* close = P::TClose::CreatePacketInterface("ZATWEB", 0x12, 0x1001);
    ASSERT_NE(nullptr, close);
    EXPECT_EQ(H("04000000 00000012 00001001"), Bytes(*close->GetBuffer()).substr(0, 12));
    EXPECT_EQ(0x12u, close->GetSenderId());
    EXPECT_EQ(0x1001u, close->GetReceiverId());
    close->ReleasePacketInterface();
}

// The field is 20 ff, then the address's numbers as raw bytes, padded with blanks to eight. In the
// last case 2001 modulo 256 is 209, hex d1, and the numbers after it count as 0, so the name ends
// there. An address with no leading number leaves the whole field blank, just as an unset one
// does.
TEST(DtpPacket, TerminalFieldFromClientAddress) {
    struct {
        const char* addr;
        std::string field;
    } cases[] = {
        {"10.1.2.3", H("20ff0a0102032020")},
        {"10.0.0.7", H("20ff0a") + Blanks(5)},  // a 0 ends the name
        {"266.1.2.3", H("20ff0a0102032020")},   // numbers modulo 256
        {nullptr, Blanks(8)},
        {"host.example", Blanks(8)},
        {"2001:db8::1", H("20ffd1") + Blanks(5)},  // not four numbers: the rest count as 0
    };
    for (auto& c : cases) {
        ClientAddress addr(c.addr);
        P::TOpen* open = P::TOpen::CreatePacketInterface("L", 1, 0);
        EXPECT_EQ(c.field, Bytes(*open->GetBuffer()).substr(20, 8)) << (c.addr ? c.addr : "unset");
        open->ReleasePacketInterface();
    }
}

TEST(DtpPacket, ProgramStartLayout) {
    ClientAddress addr("10.1.2.3");
    P::TPrst* prst = P::TPrst::CreatePacketInterface("ZATWEB", 5, 0x1001);
    ASSERT_NE(nullptr, prst);
    prst->SetUser("abc", "JOHN", 255, 255, 255, 17);
    std::string cda = "XY";
    prst->SetTransaction("DEMO", &cda);
    prst->SetPidValue(42);
    // By offset: receiver id at 4, client address at 8, Unix user at 12 in nine bytes, user at 24,
    // pid text at 36, the four numbers of SetUser at 60 (17 is hex 11), transaction at 96, CDA
    // length at 104 and the CDA at 108. The sender id 5 and the name ZATWEB are not part of this
    // packet.
    std::string expected = H("06000000 00001001 0a010203") + "abc" + Zeros(6) + H("030100") +
                           "JOHN    " + Blanks(4) + "#0000042" + Blanks(16) +
                           H("ffffff11 0018 0050 0e 000000") + Zeros(24) + "DEMO    " +
                           H("00000002") + "XY";
    EXPECT_EQ(expected, Bytes(*prst->GetBuffer()));
    prst->ReleasePacketInterface();
}

TEST(DtpPacket, ProgramStartFields) {
    // The Unix user field holds nine bytes but takes at most eight characters of the name. Shorter
    // names are filled up with zeros, while a name that was cut has a blank as its ninth byte,
    // which tells "abcdefghijkl" from "abcdefgh".
    struct {
        const char* unixUser;
        std::string at12;  // offsets 12 to 20
    } users[] = {
        {"abc", "abc" + Zeros(6)},
        {"abcdefgh", "abcdefgh" + Zeros(1)},
        {"abcdefghijkl", "abcdefgh "},
        {"", Zeros(9)},
    };
    ClientAddress addr(nullptr);
    for (auto& u : users) {
        P::TPrst* prst = P::TPrst::CreatePacketInterface("", 0, 1);
        prst->SetUser(u.unixUser, "U", 1, 2, 3, 4);
        std::string b = Bytes(*prst->GetBuffer());
        EXPECT_EQ(u.at12, b.substr(12, 9)) << u.unixUser;
        EXPECT_EQ(Blanks(4), b.substr(8, 4));  // no client address
        EXPECT_EQ(H("01020304"), b.substr(60, 4));
        prst->ReleasePacketInterface();
    }

    P::TPrst* prst = P::TPrst::CreatePacketInterface("", 0, 1);
    prst->SetPidValue(0);
    prst->SetTransaction("TX", nullptr);
    std::string b = Bytes(*prst->GetBuffer());
    // 108 bytes is the fixed part alone: a null CDA adds nothing and leaves the length word at 104
    // zero. A pid of 0 keeps its field blank instead of showing "#0000000".
    EXPECT_EQ(108u, b.size());
    EXPECT_EQ(Blanks(8), b.substr(36, 8));
    EXPECT_EQ(H("00000000"), b.substr(104, 4));
    prst->SetPidValue(123456789);  // cut to eight characters
    EXPECT_EQ("#1234567", Bytes(*prst->GetBuffer()).substr(36, 8));
    // A later, shorter transaction keeps the packet's length.
    std::string cda = "LONGER CDA";
    prst->SetTransaction("TX", &cda);
    prst->SetTransaction("TX", nullptr);
    // 108 fixed bytes plus the 10 of "LONGER CDA". The second call passes no CDA, yet the length
    // stays 118, so the packet's length does not tell how long the current CDA is.
    EXPECT_EQ(118, prst->GetBuffer()->GetLength());
    prst->ReleasePacketInterface();
}

TEST(DtpPacket, ScreenOutputHeaderAndProgramEnd) {
    P::TMcso* mcso = P::TMcso::CreatePacketInterface("", 0, 0x1001);
    EXPECT_EQ(H("1e000000 00001001") + Blanks(12) + H("00000000 20000000"),
              Bytes(*mcso->GetBuffer()));
    mcso->ReleasePacketInterface();

    P::TPren* pren = P::TPren::CreatePacketInterface("", 0, 9);
    pren->SetReason('S');
    // The six zeros are two filler bytes at 22 and the four-byte CDA length at 24, so a program
    // end built without a CDA announces an empty one.
    EXPECT_EQ(H("08000000 00000009") + Zeros(12) + "S " + Zeros(6), Bytes(*pren->GetBuffer()));
    pren->ReleasePacketInterface();
}

TEST(DtpPacket, HubTxReadTexts) {
    P::THubTxRead* read = P::THubTxRead::CreatePacketInterface("", 0, 0x1001);
    CZwName group("GRP", 8), form("FORM1", 8);
    read->SetGroup(group);
    read->SetForm(form);
    // The second argument is written first: "t1" precedes "t2" in the packet. The four length
    // words count the closing zero byte, so "t1" gives 3 and four bytes of data give 5, while the
    // empty third text gives 0 and adds no byte at all.
    ASSERT_EQ(1, read->SetValues("t2", "t1", "", "DATA", 4));
    std::string expected = H("30000000 00001001") + Blanks(8) + H("00000000 20000000") +
                           "GRP     " + "FORM1   " + Blanks(16) + H("0003 0003 0000 0005") +
                           std::string("t1\0t2\0DATA\0", 11);
    EXPECT_EQ(expected, Bytes(*read->GetBuffer()));

    // A block that does not fit its 16-bit length word is not written.
    std::string big(70000, 'x');
    EXPECT_EQ(0, read->SetValues(nullptr, big.c_str(), nullptr, nullptr, 0));
    // With its closing zero, a block of 65535 bytes needs the length 65536, one more than 16 bits
    // can hold; 65534 bytes give 65535 and just fit. A refused call returns 0 and must leave the
    // earlier contents whole, which the comparison after it checks.
    EXPECT_EQ(0, read->SetValues(nullptr, nullptr, nullptr, big.data(), 65535));
    EXPECT_EQ(expected, Bytes(*read->GetBuffer()));
    EXPECT_EQ(1, read->SetValues(nullptr, nullptr, nullptr, big.data(), 65534));
    read->ReleasePacketInterface();
}

// One byte below the minimum must fail with code 2 as soon as the interface is queried, and
// exactly the minimum must pass. The getters can therefore rely on the fixed part being present,
// while variable parts are checked when they are read.
TEST(DtpPacket, ReceiveMinimumSizes) {
    struct {
        int cls;
        int size;
    } classes[] = {{2, 32}, {3, 32}, {4, 32}, {7, 20}, {8, 28}, {11, 4},
                   {30, 24}, {48, 64}, {49, 64}, {116, 16}};
    for (auto& c : classes) {
        for (int size : {c.size - 1, c.size}) {
            std::string bytes(static_cast<size_t>(size), '\0');
            bytes[0] = static_cast<char>(c.cls);
            P* packet = Received(bytes);
            P::TPktInterface* iface = nullptr;
            int code = PktError([&] { iface = packet->QueryPacketInterface(); });
            if (size < c.size) {
                EXPECT_EQ(2, code) << c.cls << " of " << size;
            } else {
                ASSERT_EQ(0, code) << c.cls;
                EXPECT_EQ(c.cls, iface->GetType());
                EXPECT_EQ(2, packet->GetRefCount());
                iface->ReleasePacketInterface();
            }
            // Reaching 0 in both branches shows that a failed query leaves no reference behind on
            // the packet.
            EXPECT_EQ(0, packet->Release());
        }
    }
    // Classes that are never received, and bytes 128 to 255, are unknown.
    for (int cls : {1, 6, 5, 200, 0, 255}) {
        std::string bytes(64, '\0');
        bytes[0] = static_cast<char>(cls);
        P* packet = Received(bytes);
        EXPECT_EQ(1, PktError([&] { packet->QueryPacketInterface(); })) << cls;
        packet->Release();
    }
    // Class 2 is known, but three bytes do not even fill the first four-byte word, so the answer
    // is 2 and not 1.
    P* tiny = Received(H("020000"));
    EXPECT_EQ(2, PktError([&] { tiny->QueryPacketInterface(); }));
    tiny->Release();
}

TEST(DtpPacket, ReceivedGettersKeepTheReadPosition) {
    P* packet = Received(H("02000000 00001001 00000007") + "SIM1    " + Blanks(8) + H("09071850"));
    P::TPktInterface* iface = packet->QueryPacketInterface();
    auto* reject = dynamic_cast<P::TReject*>(iface);
    auto* accept = dynamic_cast<P::TAccept*>(iface);
    // The cast to TReject must give null: the first byte, 2, selects TAccept, and the two are
    // separate types although both have a 32-byte minimum.
    ASSERT_EQ(nullptr, reject);
    ASSERT_NE(nullptr, accept);
    EXPECT_EQ(0x1001u, accept->GetSenderId());
    EXPECT_EQ(7u, accept->GetReceiverId());
    // Reading the ids at offsets 4 and 8 must not move the packet's own offset or shorten its
    // length, so getters can be called in any order.
    EXPECT_EQ(4, packet->GetOffset());
    EXPECT_EQ(32, packet->GetLength());
    iface->ReleasePacketInterface();
    packet->Release();

    P* rej = Received(H("03000000 00000000 00000007") + Zeros(17) + H("0a1850"));
    auto* r = dynamic_cast<P::TReject*>(rej->QueryPacketInterface());
    ASSERT_NE(nullptr, r);
    // The reason is the single byte at offset 29, after the 12 bytes of class and ids and 17
    // zeros.
    EXPECT_EQ(10, r->GetReason());
    r->ReleasePacketInterface();
    rej->Release();
}

TEST(DtpPacket, ProgramEndCda) {
    P* packet = Received(H("08000000 00000007") + Zeros(12) + "T " + Zeros(2) + H("00000000"));
    auto* pren = dynamic_cast<P::TPren*>(packet->QueryPacketInterface());
    ASSERT_NE(nullptr, pren);
    EXPECT_EQ(7u, pren->GetReceiverId());
    EXPECT_EQ('T', pren->GetReason());
    CBuffer cda;
    // A length of zero is a valid, empty CDA: the call returns 1 and the buffer stays empty.
    EXPECT_EQ(1, pren->GetCda(cda));
    EXPECT_EQ(0, cda.GetLength());
    pren->ReleasePacketInterface();
    packet->Release();

    // The length at offset 24 comes from the sender and is compared with the bytes that really
    // follow. ffffffff covers a length that would be negative as a signed number or wrap when
    // added to an offset. On error the output buffer stays empty.
    struct {
        std::string tail;
        int error;
        std::string cda;
    } cases[] = {
        {H("00000003") + "ABC", 0, "ABC"},
        {H("00000004") + "ABC", 2, ""},   // one byte short
        {H("ffffffff") + "ABC", 2, ""},   // far past the end
    };
    for (auto& c : cases) {
        P* p = Received(H("08000000 00000007") + Zeros(12) + "  " + Zeros(2) + c.tail);
        auto* end = dynamic_cast<P::TPren*>(p->QueryPacketInterface());
        CBuffer out;
        EXPECT_EQ(c.error, PktError([&] { end->GetCda(out); }));
        EXPECT_EQ(c.cda, Bytes(out));
        end->ReleasePacketInterface();
        p->Release();
    }
}

TEST(DtpPacket, HubTxSendView) {
    // The head is 60 bytes, so the header and page lengths sit at 60 and 62 and the header begins
    // at 64. One zero byte separates it from the page and is counted in neither length.
    std::string head = H("31000000 00000007") + Zeros(16) + "GROUP   " +
                       std::string("PAGE1\0", 6) + Zeros(22);
    P* packet = Received(head + H("0003 0005") + "HDR" + Zeros(1) + "<p>x<");
    auto* send = dynamic_cast<P::THubTxSend*>(packet->QueryPacketInterface());
    ASSERT_NE(nullptr, send);
    tcpHTML view = send->GetHTML();
    EXPECT_EQ("PAGE1", view.GetForm());
    EXPECT_EQ("HDR", std::string(view.GetHeader(), view.GetHeaderLength()));
    EXPECT_EQ("<p>x<", std::string(view.GetPage(), view.GetTextLength()));
    CZwName form(8), group(8);
    send->GetForm(form);
    send->GetGroup(group);
    // The same field read two ways: the view ends the form name at its zero byte, while GetForm
    // fills an eight-character name up with blanks.
    EXPECT_STREQ("PAGE1   ", form.GetData());
    EXPECT_STREQ("GROUP   ", group.GetData());
    send->ReleasePacketInterface();
    packet->Release();

    // Nine bytes follow the lengths: three of header, the separator and five of page. A header of
    // 200 (00c8) or a page of 6 overruns them. The query still succeeds because the 64-byte
    // minimum is met, so the error has to come from GetHTML.
    for (const std::string& lengths : {H("00c8 0005"), H("0003 0006"), H("ffff ffff")}) {
        P* bad = Received(head + lengths + "HDR" + Zeros(1) + "<p>x<");
        auto* s = dynamic_cast<P::THubTxSend*>(bad->QueryPacketInterface());
        EXPECT_EQ(2, PktError([&] { s->GetHTML(); }));
        s->ReleasePacketInterface();
        bad->Release();
    }
}

TEST(DtpPacket, ReferenceCounting) {
    P::TOpen* open = P::TOpen::CreatePacketInterface("L", 1, 0);
    P* packet = open->GetBuffer();
    EXPECT_EQ(1, packet->GetRefCount());
    // The returned 1 is not the packet's count, which is 2 at this point. The extra reference is
    // given back through the packet itself, leaving the one from creation for
    // ReleasePacketInterface to drop.
    EXPECT_EQ(1, open->AddPacketInterfaceRef());
    EXPECT_EQ(2, packet->GetRefCount());
    EXPECT_EQ(1, packet->Release());
    EXPECT_EQ(0, open->ReleasePacketInterface());  // deletes packet and interface (ASan)
}

TEST(DtpPacket, MessageTypeNames) {
    EXPECT_STREQ("Open", tcpMesgType(DTP_OPEN));
    EXPECT_STREQ("ReadOnly", tcpMesgType(DTP_READONLY));
    EXPECT_STREQ("HubTxSend", tcpMesgType(DTP_HUBTXSEND));
    EXPECT_STREQ("HelloDTP", tcpMesgType(DTP_HELLODTP));
    // An unlisted type is shown as its number in angle brackets, negative ones included, so a log
    // line never lacks a type.
    EXPECT_STREQ("<99>", tcpMesgType(static_cast<DtpMesgType>(99)));
    EXPECT_STREQ("<-3>", tcpMesgType(static_cast<DtpMesgType>(-3)));
}

}  // namespace

namespace {

TEST(DtpPacket, ConsistencyAndTraceLines) {
    // Time-stamped ("#") lines appear after the log's time prefix.
    logOptions("t");
    {
        LogCapture log;
        P* packet = new P(16);
        // This reference and the one AttachPacket takes make up the 2 that the trace line reports.
        packet->AddRef();
        P::THello hello;
        hello.AttachPacket(packet);
        hello.TracePacketInterfaceRef("conv.cpp", 12);
        EXPECT_TRUE(log.Has(" DTP: DTP interface packet count is 2 at conv.cpp:12\n"));
        P::THello empty;
        empty.TracePacketInterfaceRef("conv.cpp", 13);
        EXPECT_TRUE(log.Has(" DTP: DTP interface packet is NULL at conv.cpp:13\n"));
        // Attaching null is reported in the log as an assertion and the program carries on, as the
        // checks after it depend on.
        empty.AttachPacket(nullptr);
        EXPECT_TRUE(log.Has("DtpPacket Line "));
        EXPECT_TRUE(log.Has(" Something asserted\n"));
        // Deleting directly, without Release, makes the removal line show a count other than 0.
        // The log text is fetched afterwards because the destructor writes that line.
        delete packet;  // still referenced twice
        std::string text = log.Text();
        EXPECT_NE(std::string::npos, text.find(" DTP: remove CZwDtpPacket ["));
        EXPECT_NE(std::string::npos, text.find("] of 16 bytes, with the current ref count 2\n"));
    }
    // Switches the trace option off again, so later tests in the same process log as before.
    logOptions("!t");
}

}  // namespace
