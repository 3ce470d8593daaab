/*
 * Pins the conversions between ASCII and the host's character codes: EBCDIC text, terminal streams
 * with cursor sequences, Fieldata, and display-format numbers signed in their last digit. The
 * buffer functions work in place on a given length, except the Fieldata pair, which writes to a
 * separate output. Expected bytes are spelled out, so a changed table entry fails here.
 */
#include "common/charconv.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The length comes from the list, so zero bytes in the middle of a string are kept.
std::string bytes(std::initializer_list<unsigned char> list) { return std::string(list.begin(), list.end()); }

TEST(CharConv, EbcdicTables) {
  std::string s = bytes({0xC1, 0x4A, 0x4F, 0x81, 0xF0, 0x40, 0x5F, 0x6A, 0x25, 0x0A, 0xFF});
  // 0x25 and 0x0A both read as a newline, so this direction is not one to one; the way back,
  // below, gives 0x25.
  toAscii(&s[0], static_cast<int>(s.size()));
  EXPECT_EQ(s, "A[]a0 ^|\n\n\xFF");

  // Codes without an ASCII equivalent, and the three the host uses for its
  // own brackets, read as blanks.
  for (unsigned char c : {0x41, 0x42, 0xB0, 0xBA, 0xBB, 0x9F, 0x15}) {
    EXPECT_EQ(eb_to_as(c), ' ') << std::hex << int(c);
  }
  EXPECT_EQ(eb_to_as(0x4B), '.');

  std::string t = "|[]^ Az09\n";
  toEbcdic(&t[0], static_cast<int>(t.size()));
  EXPECT_EQ(t, bytes({0x6A, 0x4A, 0x4F, 0x5F, 0x40, 0xC1, 0xA9, 0xF0, 0xF9, 0x25}));
  // A code with no counterpart becomes the EBCDIC blank, 0x40.
  EXPECT_EQ(as_to_eb(0x80), 0x40);
  const std::pair<unsigned char, unsigned char> high[] = {{0xAE, 0x1C}, {0xAF, 0x1D}, {0xBF, 0xBC},
                                                          {0xC0, 0xAB}, {0xD9, 0xBB}, {0xDA, 0xAC},
                                                          {0xF1, 0x9E}, {0xF2, 0xAE}, {0xF3, 0x8C},
                                                          {0xFF, 0xFF}};
  for (const auto& h : high) EXPECT_EQ(as_to_eb(h.first), h.second) << std::hex << int(h.first);

  // Every printable ASCII character survives the round trip.
  for (int c = 0x20; c < 0x7F; ++c) {
    EXPECT_EQ(eb_to_as(as_to_eb(static_cast<unsigned char>(c))), c) << char(c);
  }
  std::string unchanged = "ab";
  // Length 0 must leave the buffer alone.
  toAscii(&unchanged[0], 0);
  EXPECT_EQ(unchanged, "ab");
}

TEST(CharConv, TerminalStreams) {
  std::string s = bytes({0x10, 0x41, 0x42, 0x43, 0x44, 0x97, 0x83});
  // 0x10 and the three bytes after it pass unconverted, since those bytes are a cursor sequence
  // and not text; conversion resumes with 0x44, which becomes 0xC4.
  termToEbcdic(&s[0], static_cast<int>(s.size()));
  EXPECT_EQ(s, bytes({0x10, 0x41, 0x42, 0x43, 0xC4, 0x17, 0x00}));

  std::string e = bytes({0xC1, 0x10, 0xC1, 0xC2, 0xC3, 0xC4});
  termToAscii(&e[0], static_cast<int>(e.size()));
  EXPECT_EQ(e, bytes({'A', 0x10, 0xC1, 0xC2, 0xC3, 'D'}));

  // A cursor sequence cut off by the end of the buffer stays inside it.
  std::string cut = bytes({0x41, 0x10, 0x41});
  // The given length ends right after the 0x10, one byte short of the string, so the last byte
  // shows whether anything beyond the length was touched.
  termToEbcdic(&cut[0], 2);
  EXPECT_EQ(cut, bytes({0xC1, 0x10, 0x41}));
}

TEST(CharConv, Fieldata) {
  const char codes[] = {6, 31, 0, 5, 48, 57, 47, 62, 63, 64, 127};
  char out[sizeof codes];
  fieldToAscii(out, codes, sizeof codes);
  // Codes past 63, here 64 and 127, come out as blanks.
  EXPECT_EQ(std::string(out, sizeof out), "AZ@ 09\\\"_  ");

  char back[5];
  asciiToField(back, "A0_~a", 5);
  // Lower case is not folded: 'a', like '~', has no code and becomes 0, which reads back as '@'.
  EXPECT_EQ(std::string(back, 5), std::string("\x06\x30\x3F\x00\x00", 5));
}

TEST(CharConv, DisplayFields) {
  struct Case {
    std::string in;
    bool toEbcdic;
    std::string out;
  };
  // The last byte holds digit and sign together. In EBCDIC, 0xC3 is +3 and 0xD3 is -3; in ASCII a
  // negative 3 is 's', 0x33 + 0x40 = 0x73. An already converted 0xD3 is kept, and an unsigned 0xF3
  // reads as a plain 3. Blank fields stay blank ('@' is 0x40, the EBCDIC blank), and fields of
  // NULs stay as they are.
  const Case cases[] = {
      {"123", true, bytes({0xF1, 0xF2, 0xC3})},
      {"12s", true, bytes({0xF1, 0xF2, 0xD3})},  // overpunched negative
      {"12\xD3", true, bytes({0xF1, 0xF2, 0xD3})},
      {"   ", true, "@@@"},
      {std::string(3, '\0'), true, std::string(3, '\0')},
      {bytes({0xF1, 0xF2, 0xC3}), false, "123"},
      {bytes({0xF1, 0xF2, 0xD3}), false, "12s"},
      {bytes({0xF1, 0xF2, 0xF3}), false, "123"},
      {"@@@", false, "   "},
      {std::string(2, '\0'), false, std::string(2, '\0')},
  };
  for (const Case& c : cases) {
    std::string f = c.in;
    if (c.toEbcdic) {
      dispToEbcdic(&f[0], static_cast<int>(f.size()));
    } else {
      dispToAscii(&f[0], static_cast<int>(f.size()));
    }
    EXPECT_EQ(f, c.out) << c.in;
  }
}

}  // namespace
