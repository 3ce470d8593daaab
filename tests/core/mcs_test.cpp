/*
 * Checks the 20-byte MCS header, the data block that follows such a header, and the translation of
 * modification pairs. Loading consumes bytes from the source buffer, so the tests also look at
 * what is left unread. CZwFccMods takes raw character pairs into its buffer, and TranslateMods
 * rewrites them there; the queries are then made on the translated bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "KivMcsHdr.h"

namespace {

std::string Unread(const CBuffer& b) {
    return std::string(b.GetLength() ? b.GetBuffer() : "", static_cast<size_t>(b.GetLength()));
}

// It contains zero bytes, so every use passes the length 20 instead of relying on a terminator.
const char kHeader[] = "SCR1    T001FH\x00\x50S \x00\x10";

TEST(McsHeader, LoadAndStore) {
    CBuffer b(kHeader, 20);
    b << "tail";
    CKivMcsHdr h;
    h.LoadFromBuffer(b, 0);
    EXPECT_EQ("SCR1    ", h.GetName());
    EXPECT_EQ("T001", h.GetTerminal());
    EXPECT_EQ('F', h.GetFunction());
    EXPECT_EQ('H', h.GetHold());
    EXPECT_EQ(80, h.GetSize());
    EXPECT_EQ('S', h.GetStatus());
    EXPECT_EQ(' ', h.GetFiller());
    EXPECT_EQ(16, h.GetCount());
    EXPECT_EQ(20, b.GetOffset());
    EXPECT_EQ("tail", Unread(b));

    CBuffer out;
    h.StoreInBuffer(out);
    EXPECT_EQ(std::string(kHeader, 20), Unread(out));
    EXPECT_EQ(20, h.GetLength());
}

TEST(McsHeader, ShortInputReadsSafely) {
    CBuffer b("AB", 2);
    CKivMcsHdr h;
    h.LoadFromBuffer(b, 20);
    // Two input bytes fill the start of the name; absent text reads as blanks and absent numbers
    // as 0.
    EXPECT_EQ("AB      ", h.GetName());
    EXPECT_EQ("    ", h.GetTerminal());
    EXPECT_EQ(0, h.GetCount());

    CKivMcsHdr fresh;
    CBuffer out;
    fresh.StoreInBuffer(out);
    EXPECT_EQ(std::string("              \0\0  \0\0", 20), Unread(out));
}

TEST(McsData, BookmarkAndCount) {
    CKivMcsData d;
    CBuffer src("hello", 5);
    d.SetData(src, 3, 7);   // source shorter than n: blanks
    CBuffer got;
    d.GetData(got, 0, 100, 0);
    // Writing at offset 3 fills the gap before it with zero bytes.
    EXPECT_EQ(std::string("\0\0\0hello  ", 10), Unread(got));
    // The length is 20 header bytes plus 10 of data. With the last bookmark enabled, the 3 bytes
    // before the written part drop out, leaving 20 + 7.
    EXPECT_EQ(30, d.GetLength());
    d.EnableLastBookmark(true);
    EXPECT_EQ(27, d.GetLength());
    CBuffer wire;
    d.StoreInBuffer(wire);
    EXPECT_EQ(27, wire.GetLength());
    EXPECT_EQ("hello  ", Unread(wire).substr(20));

    d.GetData(got, 8, 100, 1);
    // Offsets still count from the start of all 10 bytes, so 8 leaves two.
    EXPECT_EQ("  ", Unread(got));
    d.GetData(got, 50, 5, 1);
    EXPECT_TRUE(got.IsEmpty());
    d.GetData(got, -1, 5, 1);
    EXPECT_TRUE(got.IsEmpty());

    CBuffer in(kHeader, 20);
    in << "0123456789012345extra";
    CKivMcsData loaded;
    loaded.LoadFromBuffer(in, 36);
    // The 36 bytes are the header and 16 of data, although the header's size field holds 80.
    EXPECT_EQ("0123456789012345", Unread(loaded.GetDataBuffer()));
    EXPECT_EQ("extra", Unread(in));
}

TEST(FccMods, Translation) {
    // A digit gets its high bit set, so 5 (0x35) becomes 0xB5. The literal for a NUL followed by 7
    // is split because \07 would be read as one octal escape.
    struct { std::string raw; std::string translated; } cases[] = {
        {"!L", "\x32\x33"},
        {"#B", std::string("\x77\x00", 2)},
        {".P", std::string("\x00\x33", 2)},
        {".U", std::string("\x00\x30", 2)},
        {".O", std::string("\x31\x00", 2)},
        {" 5", std::string("\x00\xB5", 2)},
        {std::string("\0" "7", 2), std::string("\x00\xB7", 2)},
        {"*8", ""},
        {"Ax", ""},                         // nothing left: no modifications
        {"3N", std::string("\xB3\x00", 2)},
        {"?2", "\xBF\xB2"},
        {"#x", std::string("\x7C\x00", 2)},  // unknown intensity: its own code
        // Cut after the last pair that carries a marker.
        {"!LAx Q", std::string("\x32\x33", 2)},
        {"AxAx!G", std::string("\x00\x00\x00\x00\x33\x33", 6)},
        // Five bytes are three pairs, the last modifier 0.
        {"Ax!S3", std::string("\x00\x00\x32\x33\xB3\x00", 6)},
    };
    for (auto& c : cases) {
        CZwFccMods m;
        m.GetBuffer().AddChars(c.raw.data(), static_cast<int>(c.raw.size()));
        EXPECT_EQ(0, m.TranslateMods());
        EXPECT_EQ(c.translated, Unread(m.GetBuffer())) << c.raw;
    }
}

TEST(FccMods, Queries) {
    CZwFccMods m;
    m.GetBuffer().AddChars("!L", 2);   // translates to 0x32 0x33
    m.TranslateMods();
    EXPECT_TRUE(m.InternalIsChanged(3, 0, 0));
    EXPECT_FALSE(m.InternalIsChanged(4, 0, 0));
    // Positions outside the data count as unchanged, even the largest int, where adding to it
    // would overflow.
    EXPECT_FALSE(m.InternalIsChanged(3, 1, 0));
    EXPECT_FALSE(m.InternalIsChanged(3, -1, 0));
    EXPECT_FALSE(m.InternalIsChanged(3, 0x7FFFFFFF, 1));
    // The first byte, 0x32, under mask 3 is 2, so 2 matches and 1 does not. A position outside the
    // data gives -1.
    EXPECT_EQ(1, m.InternalIsSet(3, 2, 0, 0));
    EXPECT_EQ(0, m.InternalIsSet(3, 1, 0, 0));
    EXPECT_EQ(-1, m.InternalIsSet(3, 2, 5, 0));
    m.Reset();
    EXPECT_TRUE(m.GetBuffer().IsEmpty());
}

TEST(FccMods, AttachViewsWithoutCopy) {
    CBuffer raw("!L", 2);
    {
        CZwFccMods m;
        ASSERT_EQ(1, m.Attach(raw));
        // Both objects use the same memory, so translating m changes the bytes of raw.
        EXPECT_EQ(raw.GetBuffer(), m.GetBuffer().GetBuffer());
        m.TranslateMods();
        EXPECT_EQ("\x32\x33", Unread(raw));
    }   // detached, not freed, on destruction
    EXPECT_EQ(2, raw.GetLength());
}

}  // namespace
