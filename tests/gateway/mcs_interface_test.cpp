// MCS subpackets: screen output and format replies read from received
// MCSO packets, screen input and format requests built byte for byte, and
// the snapshot record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "McsInterface.h"
#include "packet_test_util.h"

namespace {

using namespace packet_test;
typedef CZwDtpPacket P;

// The received packet with its interface; released at the end of the scope.
struct ReceivedMcso {
    // The bytes must be those of an MCSO, since the cast yields null for any other interface.
    // Received hands the packet over with one reference held.
    explicit ReceivedMcso(const std::string& bytes) {
        packet = Received(bytes);
        mcso = dynamic_cast<P::TMcso*>(packet->QueryPacketInterface());
    }
    // The interface goes before the packet reference. An MCS interface queried from mcso is not
    // covered here: the tests release that themselves before the scope ends.
    ~ReceivedMcso() {
        mcso->ReleasePacketInterface();
        packet->Release();
    }
    P* packet;
    P::TMcso* mcso;
};

// Twenty bytes: 14 of text, the word 80, two blanks and the word 5. That last word is what
// GetCount reports for the screen data.
const std::string kHeader = std::string("SCR1    T001  ") + W(80) + "  " + W(5);

// The order matters, since each getter finds its parameter by position: snapshot, screen data, FCC
// changes, cursor text, error text. The star at index 2 of the fourth gives cursor index 2.
std::vector<std::string> FiveParams() {
    return {Param(3, std::string(156, 'P')), Param(3, kHeader + "HELLO"), Param(3, "!L"),
            Param(3, "  *"), Param(3, "Not found")};
}

TEST(McsInterface, ScreenOutputWithFiveParameters) {
    ReceivedMcso r(Mcso(129, 2, FiveParams()));
    TMcsInterface* mcs = r.mcso->QueryMcsInterface();
    ASSERT_EQ('V', mcs->GetMcsType());
    auto* msgo = dynamic_cast<TZatMsgo*>(mcs);
    ASSERT_NE(nullptr, msgo);
    // Mcso writes the ids 1 to 4 at bytes 24 to 39, so the first and the last show that their
    // order is kept.
    unsigned ids[4];
    msgo->GetIds(ids);
    EXPECT_EQ(1u, ids[0]);
    EXPECT_EQ(4u, ids[3]);
    CBuffer pib, data, fcc;
    EXPECT_TRUE(msgo->GetSnapShot(pib));
    EXPECT_TRUE(msgo->GetMcsData(data));
    EXPECT_TRUE(msgo->GetFccMods(fcc));
    EXPECT_EQ(std::string(156, 'P'), Bytes(pib));
    EXPECT_EQ(kHeader + "HELLO", Bytes(data));
    EXPECT_EQ("!L", Bytes(fcc));
    int cursor = 0;
    EXPECT_TRUE(msgo->GetCursorModIndex(cursor));
    EXPECT_EQ(2, cursor);
    std::string error;
    EXPECT_TRUE(msgo->GetErrorText(error));
    EXPECT_EQ("Not found", error);
    CKivMcsData screen;
    EXPECT_TRUE(msgo->GetMcsData(screen));
    EXPECT_EQ(5, screen.GetCount());
    // The getters work by offset and leave the read position on the class byte, behind the 4-byte
    // length prefix.
    EXPECT_EQ(4, r.packet->GetOffset());
    // One reference is the caller's from Received; the other two came with the MCSO interface and
    // the MCS interface, which is still held here.
    EXPECT_EQ(3, r.packet->GetRefCount());
    mcs->ReleasePacketInterface();
}

// Within class 129 the function code selects the interface type, and an unlisted code such as 3 or
// 14 throws. Class 199 gives S for both codes tried, 0 and 77. Class 139, which screen input
// carries on its way out, is refused in a received packet.
TEST(McsInterface, FunctionClassesAndCodes) {
    struct {
        unsigned fclass, fcode;
        char type;  // 0: CZwPktException 4
    } cases[] = {
        {129, 1, 'O'}, {129, 2, 'V'}, {129, 4, 'E'}, {129, 13, 'F'}, {129, 3, 0},
        {129, 14, 0},  {129, 0, 0},   {199, 0, 'S'}, {199, 77, 'S'}, {139, 3, 0}, {150, 1, 0},
    };
    for (auto& c : cases) {
        ReceivedMcso r(Mcso(c.fclass, c.fcode, FiveParams()));
        TMcsInterface* mcs = nullptr;
        int code = PktError([&] { mcs = r.mcso->QueryMcsInterface(); });
        // The query threw before it could assign mcs, so there is no interface to release.
        if (!c.type) {
            EXPECT_EQ(4, code) << c.fclass << "/" << c.fcode;
            continue;
        }
        // Stops before mcs is used, because it is still null after an unexpected exception.
        ASSERT_EQ(0, code) << c.fclass << "/" << c.fcode;
        EXPECT_EQ(c.type, mcs->GetMcsType());
        mcs->ReleasePacketInterface();
    }
    // The static lookup answers an unknown code with a question mark, where QueryMcsInterface
    // throws.
    EXPECT_EQ('O', P::TMcso::GetMcsFunction(1));
    EXPECT_EQ('F', P::TMcso::GetMcsFunction(13));
    EXPECT_EQ('?', P::TMcso::GetMcsFunction(14));
    EXPECT_EQ('?', P::TMcso::GetMcsFunction(-1));
}

// The 60 bytes are 24 up to the ids, 16 of ids, 8 for class, code, count and total, and 12 for the
// one parameter (4 of head, 8 of name). The arguments ZATWEB and 5 do not appear in the packet.
TEST(McsInterface, FormatRequestIsSixtyBytes) {
    P::TMcso* mcso = P::TMcso::CreatePacketInterface("ZATWEB", 5, 0x1001);
    TMcsInterface* mcs = mcso->CreateMcsInterface('F');
    auto* fmt = dynamic_cast<TZatScrFmt*>(mcs);
    ASSERT_NE(nullptr, fmt);
    fmt->Init(CZwName("SCREEN1", 8), 1, 2, 3, 4);
    // Only the subpacket interface is given up; the request it wrote stays in the buffer of mcso,
    // which is read below.
    mcs->ReleasePacketInterface();
    std::string expected = std::string{30, 0, 0, 0} + D(0x1001) + std::string(12, ' ') + D(0) +
                           D(1) + D(2) + D(3) + D(4) + W(200) + W(0) + W(1) + W(12) + W(8) + W(3) +
                           "SCREEN1 ";
    EXPECT_EQ(expected, Bytes(*mcso->GetBuffer()));
    EXPECT_EQ(60, mcso->GetBuffer()->GetLength());
    // A letter with no subpacket to create raises code 1, not the 4 that a received packet with an
    // unknown function gives.
    EXPECT_EQ(1, PktError([&] { mcso->CreateMcsInterface('X'); }));
    mcso->ReleasePacketInterface();
}

TEST(McsInterface, ScreenInputCarriesSnapshotAndData) {
    std::string pib(156, '\0');
    // Seven is odd, so the 156 values all differ modulo 256, and a shifted, dropped or repeated
    // byte shows up in the comparison.
    for (size_t i = 0; i < pib.size(); ++i) pib[i] = char(i * 7);
    std::string data = kHeader + std::string(400, 'd');
    P::TMcso* mcso = P::TMcso::CreatePacketInterface("", 0, 0x1001);
    auto* msgi = dynamic_cast<TZatMsgi*>(mcso->CreateMcsInterface('I'));
    ASSERT_NE(nullptr, msgi);
    // The data is 20 bytes of header and 400 of text. Init returns 1 when it took both blocks and
    // 0 when it refused them.
    ASSERT_EQ(1, msgi->Init(CBuffer(pib.data(), 156), CBuffer(data.data(), 420), 9, 8, 7, 6));
    msgi->ReleasePacketInterface();
    std::string b = Bytes(*mcso->GetBuffer());
    // Bytes 24 to 47 hold the four ids, class 139, code 3, the count and the total. The total
    // includes the parameter heads: (4 + 156) + (4 + 420) = 584.
    EXPECT_EQ(D(9) + D(8) + D(7) + D(6) + W(139) + W(3) + W(2) + W(584), b.substr(24, 24));
    EXPECT_EQ(Param(3, pib) + Param(3, data), b.substr(48));
    mcso->ReleasePacketInterface();

    // Blocks beyond a 16-bit length are refused, not wrapped.
    P::TMcso* big = P::TMcso::CreatePacketInterface("", 0, 1);
    auto* in = dynamic_cast<TZatMsgi*>(big->CreateMcsInterface('I'));
    std::string huge(65530, 'x');
    // The 65530 bytes alone would fit a length word, but the total would be 160 + 65534 = 65694,
    // which is above 65535 and would wrap to 158.
    EXPECT_EQ(0, in->Init(CBuffer(pib.data(), 156), CBuffer(huge.data(), 65530), 0, 0, 0, 0));
    in->ReleasePacketInterface();
    big->ReleasePacketInterface();
}

TEST(McsInterface, ParameterWalk) {
    // Types 0 to 2 hold 1, 2 and 4 bytes whatever their length word says.
    ReceivedMcso r(Mcso(129, 1, {Param(2, "ABCD", 9), Param(0, "x", 5), Param(1, "yz", 0),
                             Param(3, "ABC")}));
    TMcsInterface* mcs = r.mcso->QueryMcsInterface();
    unsigned short length = 0, type = 0;
    int offset = 0;
    // Each earlier parameter moves the walk by its 4-byte head and its real size: 8, 5 and 6 bytes
    // after the fixed 48. Behind the fourth head the data begins at 71, counted from the class
    // byte and not from the length prefix.
    ASSERT_TRUE(mcs->GetParamInfo(3, length, type, offset));
    EXPECT_EQ(3, length);
    EXPECT_EQ(3, type);
    EXPECT_EQ(48 + 8 + 5 + 6 + 4, offset);
    // The length handed back is the 4 bytes of type 2, not the 9 of the length word.
    ASSERT_TRUE(mcs->GetParamInfo(0, length, type, offset));
    EXPECT_EQ(4, length);
    // An index outside the count is an ordinary false; the exception is for an index that the
    // count admits but the bytes do not hold.
    EXPECT_FALSE(mcs->GetParamInfo(4, length, type, offset));
    EXPECT_FALSE(mcs->GetParamInfo(-1, length, type, offset));
    EXPECT_EQ(4, r.packet->GetOffset());
    mcs->ReleasePacketInterface();
}

TEST(McsInterface, CursorIndex) {
    std::vector<std::string> params = FiveParams();
    // Blanks without a star: the parameter is there, so the getter returns true, and -1 says that
    // no position is marked.
    params[3] = Param(3, "   ");
    ReceivedMcso noStar(Mcso(129, 1, params));
    auto* msgo = dynamic_cast<TZatMsgo*>(noStar.mcso->QueryMcsInterface());
    int cursor = 5;
    EXPECT_TRUE(msgo->GetCursorModIndex(cursor));
    EXPECT_EQ(-1, cursor);
    msgo->ReleasePacketInterface();

    // Now the cursor and error parameters are both missing. The cursor index is still overwritten
    // with -1, while the error text keeps the caller's value.
    params.resize(3);
    ReceivedMcso three(Mcso(129, 1, params));
    msgo = dynamic_cast<TZatMsgo*>(three.mcso->QueryMcsInterface());
    cursor = 5;
    EXPECT_FALSE(msgo->GetCursorModIndex(cursor));
    EXPECT_EQ(-1, cursor);
    std::string error = "kept";
    EXPECT_FALSE(msgo->GetErrorText(error));
    EXPECT_EQ("kept", error);
    msgo->ReleasePacketInterface();
}

TEST(McsInterface, LengthsPastTheReceivedBytes) {
    struct {
        const char* what;
        std::string packet;
        // Each index lies below the packet's own count, so the count does not end the lookup and
        // the walk runs into the missing bytes.
        int index;
    } cases[] = {
        {"count above the parameters", Mcso(129, 1, {Param(3, "A")}, 5), 4},
        {"length word past the end", Mcso(129, 1, {Param(3, "A"), Param(3, "B", 900)}), 1},
        {"head cut short", Mcso(129, 1, {Param(3, "A")}, 2).substr(0, 54), 1},
    };
    for (auto& c : cases) {
        ReceivedMcso r(c.packet);
        TMcsInterface* mcs = r.mcso->QueryMcsInterface();
        unsigned short length = 0, type = 0;
        int offset = 0;
        EXPECT_EQ(2, PktError([&] { mcs->GetParamInfo(c.index, length, type, offset); })) << c.what;
        mcs->ReleasePacketInterface();
    }
    // Class, code, count and total occupy bytes 40 to 47, so a packet cut at 40 ends before the
    // class and the query itself throws.
    ReceivedMcso shortHeader(Mcso(129, 1, {}).substr(0, 40));
    EXPECT_EQ(2, PktError([&] { shortHeader.mcso->QueryMcsInterface(); }));
}

TEST(McsInterface, FormatReply) {
    // The fixed description has the type at 0, the group at 1, the name at 9, six date bytes at 20
    // and 40 characters of text at 28. What follows its 68 bytes is the format itself.
    std::string description = std::string(1, 1) + "GRP     " + "SCREEN1 " + std::string(3, 0) +
                              std::string{56, 3, 7, 9, 5, 0} + std::string(2, 0) + "Demo" +
                              std::string(36, ' ');
    ASSERT_EQ(68u, description.size());
    ReceivedMcso r(Mcso(199, 0, {Param(3, "SCREEN1"), Param(3, description + "DEFINITION")}));
    auto* fmt = dynamic_cast<TZatScrFmt*>(r.mcso->QueryMcsInterface());
    ASSERT_NE(nullptr, fmt);
    std::string name, group, fname, text;
    EXPECT_TRUE(fmt->GetName(name));
    EXPECT_EQ("SCREEN1", name);
    int offset = 0;
    unsigned short length = 0;
    // The definition starts at 48 + (4 + 7) + 4 + 68 = 131 from the class byte, and its length is
    // what the record has left: 78 - 68 = 10.
    ASSERT_TRUE(fmt->GetFormatOffset(offset, length));
    EXPECT_EQ(10, length);
    EXPECT_EQ("DEFINITION", std::string(r.packet->GetBuffer() + offset, length));
    EXPECT_EQ(1, fmt->GetFormatType());
    fmt->GetFormatGroup(group);
    fmt->GetFormatName(fname);
    fmt->GetFormatDescription(text);
    EXPECT_EQ("GRP     ", group);
    EXPECT_EQ("SCREEN1 ", fname);
    EXPECT_EQ("Demo" + std::string(36, ' '), text);
    CTime date;
    fmt->GetFormatDate(date);
    // Each date byte becomes two digits; the first, 56, reads as year 26, and the others keep
    // their values.
    EXPECT_STREQ("260307090500", date.GetData());
    EXPECT_EQ(10, fmt->GetFormatLength());
    fmt->ReleasePacketInterface();

    // A record of the description alone, or less, holds no format.
    for (const std::string& record : {description, description.substr(0, 40)}) {
        ReceivedMcso empty(Mcso(199, 0, {Param(3, "SCREEN1"), Param(3, record)}));
        auto* f = dynamic_cast<TZatScrFmt*>(empty.mcso->QueryMcsInterface());
        EXPECT_FALSE(f->GetFormatOffset(offset, length)) << record.size();
        // The 40-byte record is shorter than the description, yet the length is 0 and not the
        // negative 40 - 68.
        EXPECT_EQ(0, f->GetFormatLength());
        f->ReleasePacketInterface();
    }
}

TEST(McsInterface, SnapShotLayout) {
    // The mode is shared by all snapshots, so it is set here to get the 156-byte record whatever
    // ran before.
    CKivSnapShot::SetExtendedMode(1);
    CKivSnapShot fresh;
    CBuffer stored;
    fresh.StoreInBuffer(stored);
    std::string b = Bytes(stored);
    ASSERT_EQ(156u, b.size());
    EXPECT_EQ(std::string(8, ' '), b.substr(8, 8));
    EXPECT_EQ(D(16777215), b.substr(28, 4));
    EXPECT_EQ(1, b[47]);

    // A stored record reads back to the same bytes; a 0 at 47 becomes 1.
    std::string record(156, '\0');
    // Byte 47 becomes V, which is not zero, so the round trip has no reason to change it.
    for (int i = 0; i < 58; ++i) record[i] = char('A' + i % 26);
    record.replace(73, 39, std::string(39, 'q'));
    record.replace(112, 16, "EXT1    EXT2    ");
    record.replace(128, 12, "260307090500");
    CBuffer in(record.data(), 156);
    CKivSnapShot snap;
    snap.LoadFromBuffer(in, 156);
    // Loading uses up the bytes it reads from the buffer.
    EXPECT_EQ(0, in.GetLength());
    EXPECT_STREQ("260307090500", snap.GetDate().GetData());
    CBuffer out;
    snap.StoreInBuffer(out);
    EXPECT_EQ(record, Bytes(out));

    record[47] = 0;
    CBuffer shortIn(record.data(), 128);
    snap.LoadFromBuffer(shortIn, 128);
    // Loading a 128-byte record switches the shared length as well, so the next store writes 128
    // bytes.
    EXPECT_EQ(128, CKivSnapShot::GetLength());
    CBuffer shortOut;
    snap.StoreInBuffer(shortOut);
    ASSERT_EQ(128, shortOut.GetLength());
    EXPECT_EQ(1, Bytes(shortOut)[47]);
    // In the short form bytes 112 to 127 are stored as zeros, although the input and the earlier
    // load both had EXT1 and EXT2 there.
    EXPECT_EQ(std::string(16, '\0'), Bytes(shortOut).substr(112));
    // Undoes the shared short length for tests that run later in the same process.
    CKivSnapShot::SetExtendedMode(1);
}

}  // namespace
