/*
 * Checks fixed-width names, time stamps, texts that follow the clock, and a string class that
 * takes null as empty. A CZwName has a width that decides how assignment pads or cuts, how many
 * bytes move to and from a CBuffer, and where its final NUL stands. The clock tests compare with a
 * separate reading of the local time and have to allow for the second changing in between.
 */
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ZwBuffer.h"
#include "ZwName.h"
#include "tests/support/wait.h"

namespace {

// One byte more than the width is taken, so the comparisons cover the closing NUL too.
std::string Raw(const CZwName& n) { return std::string(n.GetData(), n.GetSize() + 1); }

TEST(Name, AssignmentPadsAndCuts) {
    CZwName n(8);
    EXPECT_EQ(std::string(9, '\0'), Raw(n));   // never assigned: NULs
    n = "AB";
    EXPECT_EQ(std::string("AB      \0", 9), Raw(n));
    n = std::string("ABCDEFGHIJ");
    EXPECT_EQ(std::string("ABCDEFGH\0", 9), Raw(n));
    // Null assigns an empty text, which is padded with blanks, unlike the NULs of a name that was
    // never assigned.
    n = static_cast<const char*>(nullptr);
    EXPECT_EQ(std::string("        \0", 9), Raw(n));
    n.SetName("XYZW", 2);
    EXPECT_EQ(std::string("XY      \0", 9), Raw(n));

    CZwName wide("LONGNAME", 8), narrow("T1", 4);
    narrow = wide;   // the copy takes the source's width
    EXPECT_EQ(8, narrow.GetSize());
    EXPECT_EQ(std::string("LONGNAME\0", 9), Raw(narrow));
}

TEST(Name, Comparisons) {
    CZwName loc("LOC1", 8), cut("ABCDEFGHIJ", 8);
    EXPECT_TRUE(loc == "LOC1");
    EXPECT_TRUE(loc == "LOC1   ");
    // Trailing blanks make no difference, but a prefix is not equal: LOC is padded and then
    // differs from LOC1 in the fourth character.
    EXPECT_FALSE(loc == "LOC");
    EXPECT_TRUE(loc != std::string("LOC2"));
    EXPECT_TRUE(cut == "ABCDEFGHIJ");   // the text is cut at the width
    EXPECT_TRUE(CZwName("LOC1", 4) == loc);
    EXPECT_FALSE(CZwName("LOC", 4) == loc);

    // ABC and ABCD are neither less nor greater than each other, and >= holds for them. Neither
    // result being true therefore does not mean that two names are equal.
    struct { const char* a; const char* b; bool less; bool greater; } cases[] = {
        {"ABC", "ABCD", false, false},   // only the shorter length counts
        {"ABC", "ABD", true, false},
        {"B", "AZZ", false, true},
        {"", "A", false, false},
    };
    for (auto& c : cases) {
        CZwName a(c.a, 8), b(c.b, 8);
        EXPECT_EQ(c.less, a < b) << c.a << " " << c.b;
        EXPECT_EQ(c.greater, a > b) << c.a << " " << c.b;
        EXPECT_EQ(!c.less, a >= b);
    }
}

TEST(Name, BufferTransfer) {
    CBuffer b;
    b << CZwName(4) << CZwName("AB", 4);
    EXPECT_EQ(std::string("\0\0\0\0AB  ", 8), std::string(b.GetBuffer(), 8));

    // The 13 bytes are 4 for n, 8 for locap and 1 for tail. All 4 are consumed for n, but its text
    // ends at the NUL, so the Q is dropped and blanks take its place.
    CBuffer in("XY\0QLOC1    T", 13);
    CZwName n(4), locap(8), tail(4);
    in >> n >> locap;
    EXPECT_EQ(std::string("XY  \0", 5), Raw(n));
    EXPECT_TRUE(locap == "LOC1");
    in >> tail;   // only one byte left: takes it and stops at the end
    EXPECT_EQ(std::string("T   \0", 5), Raw(tail));
    EXPECT_EQ(0, in.GetLength());
}

TEST(Time, Stamps) {
    // Only the last two digits of the year are kept, so 2150 gives 50, and -5 gives 05 without a
    // sign. Zero months and days are accepted.
    struct { int y, mo, d, h, mi, s; const char* text; } cases[] = {
        {2026, 3, 7, 9, 5, 0, "260307090500"},
        {1999, 12, 31, 23, 59, 59, "991231235959"},
        {0, 0, 0, 0, 0, 0, "000000000000"},
        {1970, 1, 1, 0, 0, 0, "700101000000"},   // stays 12 characters
        {2150, 1, 1, 0, 0, 0, "500101000000"},
        {-5, 1, 1, 0, 0, 0, "050101000000"},
    };
    for (auto& c : cases) {
        CTime t(c.y, c.mo, c.d, c.h, c.mi, c.s);
        EXPECT_STREQ(c.text, t.GetData());
        EXPECT_EQ(12, t.GetSize());
    }
    CTime now = CTime::GetCurrentTime();
    EXPECT_EQ(12u, strlen(now.GetData()));
    CTime hm = CTime::FormatCurrentTime("%H:%M", 6);
    // The size stays at the 6 asked for, although the text has 5 characters and is not padded.
    EXPECT_EQ(6, hm.GetSize());
    EXPECT_EQ(5u, strlen(hm.GetData()));
    EXPECT_EQ(':', hm.GetData()[2]);
    CTime small = CTime::FormatCurrentTime("%Y-%m-%d", 4);   // too long: left empty
    EXPECT_STREQ("", small.GetData());
}

// The texts follow the clock from one second to the next, trimmed when
// asked; a format too long for a text leaves it empty.
TEST(LocalTimeTexts, FollowTheSeconds) {
    static const std::string tooLong(70, 'x');   // formats are kept, not copied
    CLocalTimeTexts plain({"%S", "[%S]  ", tooLong.c_str()}, false);
    CLocalTimeTexts trimmed({"[%S]  "}, true);
    auto second = [] {
        time_t now = time(nullptr);
        struct tm t;
        localtime_r(&now, &t);
        char s[4];
        strftime(s, sizeof s, "%S", &t);
        return std::string(s);
    };
    std::string first = plain.Now()[0];
    // Waiting for a different text proves that Now renews its texts instead of repeating the first
    // ones.
    ASSERT_TRUE(testwait::Until([&] { return plain.Now()[0] != first; }));   // a new second
    // The texts of one second: read again when the clock turned meanwhile.
    std::string now, trimmedNow;
    std::vector<std::string> texts;
    // The clock is read before and after the texts are fetched. Equal readings mean that both
    // objects were asked within one second; otherwise the round is repeated.
    testwait::Until([&] {
        now = second();
        texts = plain.Now();
        trimmedNow = trimmed.Now()[0];
        return second() == now;
    });
    ASSERT_EQ(3u, texts.size());
    EXPECT_EQ(now, texts[0]);
    EXPECT_EQ("[" + now + "]  ", texts[1]);
    EXPECT_EQ("", texts[2]);
    EXPECT_EQ("[" + now + "]", trimmedNow);
}

TEST(SafeString, NullIsEmpty) {
    // The cast selects the const char* overload for a bare null.
    BasicSafeString s(static_cast<const char*>(nullptr));
    EXPECT_TRUE(s.empty());
    s = "abc";
    s += static_cast<const char*>(nullptr);
    EXPECT_EQ("abc", s);
    s = static_cast<const char*>(nullptr);
    EXPECT_EQ("", s);
    // Character and count are accepted in either order, with the unsigned argument as the count.
    EXPECT_EQ("xxx", BasicSafeString('x', 3u));
    EXPECT_EQ("yy", BasicSafeString(2u, 'y'));
    s += 'z';
    s += BasicSafeString("!");
    // The null assignment above emptied the string, so only the two appended pieces remain.
    EXPECT_EQ("z!", s);
}

}  // namespace
