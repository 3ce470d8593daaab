/*
 * Checks the routines that store numbers in byte fields and load them back: binary in both byte
 * orders, packed decimal, display digits and decimal text. Most tests walk a table of inputs and
 * expected results, with binary and packed fields compared as hex text so that a failure shows the
 * whole field. Several fill the buffer first and look at the byte after the field to catch a store
 * that runs too long. The last test sends random input through buffers fenced by guard bytes. The
 * setting made by msetEbcdic outlives the call, so the test that changes it puts it back to 0.
 */
#include "common/numstore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Two upper-case digits per byte with a blank between bytes, so {0xFF, 0xFE} gives "FF FE"; n = 0
// gives an empty string.
std::string hex(const void* p, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

// A decimal text stored into a field of len bytes, and the bytes expected.
struct StoreCase {
  const char* text;
  int scale, len, isSigned;
  const char* bytes;
};

// N is deduced from the table, so rows can be added without keeping a count. A row's len may not
// exceed the 12 bytes of f.
template <size_t N>
void checkTextStores(int (*store)(const char*, void*, int, int, int), const StoreCase (&cases)[N]) {
  for (const StoreCase& c : cases) {
    unsigned char f[12];
    EXPECT_EQ(store(c.text, f, c.scale, c.len, c.isSigned), 1);
    EXPECT_EQ(hex(f, static_cast<size_t>(c.len)), c.bytes) << c.text;
  }
}

TEST(NumStore, BigEndian16And32) {
  const unsigned char fffe[2] = {0xFF, 0xFE};
  EXPECT_EQ(mldshort(fffe), -2);
  EXPECT_EQ(mldushort(fffe), 65534);

  unsigned char f[4];
  EXPECT_EQ(mstshort(0x12345, f), 0x12345);  // stores the low 16 bits
  EXPECT_EQ(hex(f, 2), "23 45");
  mstshort(-2, f);
  EXPECT_EQ(hex(f, 2), "FF FE");
  // The same two bytes read back as signed: 65535 is FF FF, which is -1.
  mstushort(65535, f);
  EXPECT_EQ(mldshort(f), -1);

  EXPECT_EQ(mstint(-2, f), -2);
  EXPECT_EQ(hex(f, 4), "FF FF FF FE");
  EXPECT_EQ(mldint(f), -2);
  EXPECT_EQ(mlduint(f), 0xFFFFFFFEu);
  mstuint(0x80000001u, f);
  EXPECT_EQ(hex(f, 4), "80 00 00 01");
  // 0x80000001 has the sign bit set, so as a signed number it is one above the smallest int32_t.
  EXPECT_EQ(mldint(f), INT32_MIN + 1);
  mstint(0x01020304, f);
  EXPECT_EQ(hex(f, 4), "01 02 03 04");
}

TEST(NumStore, LittleEndianAnd64Bit) {
  unsigned char f[8];
  EXPECT_EQ(mstshortle(0x1234, f), 0x1234);
  EXPECT_EQ(hex(f, 2), "34 12");
  EXPECT_EQ(mldushortle(f), 0x1234);
  mst386(-2, f);
  EXPECT_EQ(hex(f, 2), "FE FF");
  EXPECT_EQ(mld386(f), -2);
  EXPECT_EQ(mldshortle(f), -2);
  EXPECT_EQ(mldushortle(f), 65534);
  // The two's complement of 0x12345678 is 0xEDCBA988, and its lowest byte, 88, goes first.
  mstintle(-0x12345678, f);
  EXPECT_EQ(hex(f, 4), "88 A9 CB ED");
  EXPECT_EQ(mldintle(f), -0x12345678);

  EXPECT_EQ(mstlonglong(-2, f), -2);
  EXPECT_EQ(hex(f, 8), "FF FF FF FF FF FF FF FE");
  EXPECT_EQ(mldlonglong(f), -2);
  mstlonglong(0x0102030405060708LL, f);
  EXPECT_EQ(hex(f, 8), "01 02 03 04 05 06 07 08");
  EXPECT_EQ(mldlonglong(f), 0x0102030405060708LL);
}

TEST(NumStore, VariableLengthStores) {
  // wide picks the routine: mstllv takes the value as 64 bits, mstintv as 32 bits. Fields longer
  // than the value are filled on the left with its sign, shorter ones keep the low bytes.
  struct Case {
    int64_t value;
    int len;
    bool wide;  // 64-bit member
    const char* bytes;
  };
  const Case cases[] = {
      {-2, 6, false, "FF FF FF FF FF FE"},
      {-2, 1, false, "FE"},
      {258, 2, false, "01 02"},
      {0x01020304, 3, false, "02 03 04"},  // high byte lost
      {5, 6, false, "00 00 00 00 00 05"},
      {-2, 10, true, "FF FF FF FF FF FF FF FF FF FE"},
      {0x0102030405LL, 5, true, "01 02 03 04 05"},
      {0x0102030405LL, 9, true, "00 00 00 00 01 02 03 04 05"},
  };
  for (const Case& c : cases) {
    unsigned char f[12];
    // The fill makes the byte after the field recognisable. The longest row uses 10 of the 12
    // bytes, so f[c.len] is inside the array for every row.
    std::memset(f, 0xAA, sizeof f);
    if (c.wide) {
      mstllv(c.value, f, c.len);
    } else {
      // The cast loses nothing, as the rows with wide false hold values that fit in 32 bits.
      mstintv(static_cast<int32_t>(c.value), f, c.len);
    }
    EXPECT_EQ(hex(f, static_cast<size_t>(c.len)), c.bytes) << c.value << "/" << c.len;
    EXPECT_EQ(f[c.len], 0xAA) << "wrote past the field";
  }
}

TEST(NumStore, VariableLengthLoads) {
  // 0x8100 is 33024 unsigned and 33024 - 65536 = -32512 signed. With length 1 only 0x81 counts,
  // which is 129 - 256 = -127.
  const unsigned char x8100[2] = {0x81, 0x00};
  EXPECT_EQ(mldintv(x8100, 2), -32512);
  EXPECT_EQ(mlduintv(x8100, 2), 33024u);
  EXPECT_EQ(mldintv(x8100, 1), -127);
  EXPECT_EQ(mldintv(x8100, 0), -1);  // length 0: the sign of the first byte
  const unsigned char x01[1] = {0x01};
  EXPECT_EQ(mldintv(x01, 0), 0);
  EXPECT_EQ(mlduintv(x8100, 0), 0u);

  // Longer fields are read from their last 4 (8) bytes.
  const unsigned char six[6] = {0x12, 0x34, 0xFF, 0xFF, 0xFF, 0xFE};
  EXPECT_EQ(mldintv(six, 6), -2);
  EXPECT_EQ(mlduintv(six, 6), 0xFFFFFFFEu);
  // The last 8 bytes are 00 00 00 00 00 00 01 02, that is 258; AB CD in front is not looked at.
  const unsigned char ten[10] = {0xAB, 0xCD, 0, 0, 0, 0, 0, 0, 0x01, 0x02};
  EXPECT_EQ(mldllv(ten, 10), 258);
  // The 64-bit loads do not sign-extend.
  const unsigned char fffe[2] = {0xFF, 0xFE};
  EXPECT_EQ(mldllv(fffe, 2), 65534);
  EXPECT_EQ(mldullv(fffe, 2), 65534u);
}

// Packed fields hold two digits per byte, except that the low half of the last byte is the sign: C
// for plus, D for minus, F from the unsigned stores. A field of n bytes therefore has 2n - 1
// digits.
TEST(NumStore, PackedDecimal) {
  unsigned char f[6];
  mstintpk(-123, f, 3);
  EXPECT_EQ(hex(f, 3), "00 12 3D");
  EXPECT_EQ(mldintpk(f, 3), -123);
  mstuintpk(123, f, 3);
  EXPECT_EQ(hex(f, 3), "00 12 3F");
  EXPECT_EQ(mldintpk(f, 3), 123);  // any sign other than D is positive
  // Two bytes have room for three digits, so only 567 of 1234567 remains, followed by the plus
  // sign C.
  mstintpk(1234567, f, 2);          // higher digits are lost
  EXPECT_EQ(hex(f, 2), "56 7C");
  // Six bytes give 11 digits, enough for the 10 of 2147483648. Negating INT32_MIN does not fit in
  // int32_t, which makes this value worth its own check.
  mstintpk(INT32_MIN, f, 6);
  EXPECT_EQ(hex(f, 6), "02 14 74 83 64 8D");
  EXPECT_EQ(mldintpk(f, 6), INT32_MIN);

  char text[16];
  const unsigned char pk[3] = {0x01, 0x23, 0x4D};
  // The first character is the sign place, '-' or a blank, and leading zeros stay. Three bytes
  // give 1 + 5 characters and the NUL.
  EXPECT_STREQ(mldstrpk(pk, 3, text), "-01234");
  const unsigned char pos[2] = {0x98, 0x7C};
  EXPECT_STREQ(mldstrpk(pos, 2, text), " 987");

  // Store and load agree for a spread of values.
  for (int32_t v : {0, 1, -1, 9, -10, 99999, -99999, 2147483647}) {
    mstintpk(v, f, 6);
    EXPECT_EQ(mldintpk(f, 6), v);
  }
}

TEST(NumStore, PackedToAndFromText) {
  // scale is the number of digits after the point. digits limits how many digits are read, counted
  // from the right; 0 reads them all.
  struct Case {
    std::vector<unsigned char> pk;
    int scale, digits;
    const char* text;
  };
  // Leading zeros are dropped. With digits 0 and nothing before the point no zero is put there, so
  // 003 at scale 2 reads ".03".
  const Case cases[] = {
      {{0x00, 0x12, 0x3D}, 0, 0, "-123"},
      {{0x00, 0x12, 0x3C}, 2, 0, "1.23"},
      {{0x00, 0x00, 0x3C}, 2, 0, ".03"},
      {{0x00, 0x00, 0x0C}, 0, 0, "0"},
      {{0x12, 0x3C}, 3, 3, "0.123"},  // count equals scale: a leading 0
      {{0x01, 0x23, 0x4F}, 1, 4, "123.4"},  // even count starts at a low half
      {{0x12, 0x3C}, 0, 9, "123"},  // a count out of range reads all digits
  };
  for (const Case& c : cases) {
    char out[32];
    EXPECT_EQ(mnpstr(c.pk.data(), c.scale, static_cast<int>(c.pk.size()), c.digits, out), 1);
    EXPECT_STREQ(out, c.text);
  }

  // The text is lined up on its point before storing: "-12.3" at scale 2 becomes 1230, and three
  // bytes hold it as 01 23 0D. An unsigned store ends in F whatever the text.
  const StoreCase stores[] = {
      {"-12.3", 2, 3, 1, "01 23 0D"},
      {"12.345", 2, 3, 1, "01 23 4C"},  // fraction cut
      {"12.345", 2, 3, 0, "01 23 4F"},
      {"1,234", 0, 2, 1, "23 4C"},  // other characters ignored, high digits lost
  };
  checkTextStores(mstrnp, stores);
  unsigned char f[4];
  const char* digits = "- 12 34";
  // mststrpk hands back its first argument, so the pointers themselves are compared. Blanks
  // between the sign and the digits do not matter: "- 12 34" is stored as -1234.
  EXPECT_EQ(mststrpk(digits, f, 4), digits);
  EXPECT_EQ(hex(f, 4), "00 01 23 4D");
  mststrpk("5", f, 2);
  EXPECT_EQ(hex(f, 2), "00 5C");
}

TEST(NumStore, DisplayDigits) {
  char f[8];
  // The call returns the setting it replaces, so this also checks that the test starts from 0.
  ASSERT_EQ(msetEbcdic(0), 0);
  mstintuc(-42, f, 4);
  // A negative value is marked in its last digit. With the setting at 0 that digit is raised by
  // 0x40, so '2' (0x32) becomes 'r' (0x72); with 1 the digits 1 to 9 become J to R, so 2 becomes
  // 'K'.
  EXPECT_EQ(std::string(f, 4), "004r");
  EXPECT_EQ(mldintuc(f, 4), -42);
  mstintuc(12345, f, 3);
  EXPECT_EQ(std::string(f, 3), "345");
  EXPECT_EQ(msetEbcdic(1), 0);
  mstintuc(-42, f, 4);
  EXPECT_EQ(std::string(f, 4), "004K");
  mstintuc(40, f, 3);
  EXPECT_EQ(std::string(f, 3), "040");
  EXPECT_EQ(msetEbcdic(0), 1);

  // Loads accept both ways of marking the sign although the setting is 0 here: "004r" and "004K"
  // are both -42. Points, commas and blanks are skipped, so "-1.5" is -15. "\x85" stands in a
  // literal of its own because the hex escape would otherwise take in the digits 1 and 2.
  const std::pair<std::string, int32_t> loads[] = {
      {" 1,2", 12},   {"004r", -42},  {"004K", -42},   {"004B", 42},  {"-1.5", -15},
      {"+7", 7},      {"12}", -120},  {"12{", 120},    {"\x85" "12", 12},
      {"0012", 12},   {"", 0},
  };
  for (const auto& c : loads) {
    EXPECT_EQ(mldintuc(c.first.data(), static_cast<int>(c.first.size())), c.second) << c.first;
  }
  EXPECT_EQ(mldintuc("123", -1), 0);
}

TEST(NumStore, DisplayDigitsToAndFromText) {
  // The sign may be a character before or after the digits or sit in the last digit: 'L' and 's'
  // are both a negative 3, 'C' a positive 3.
  const std::pair<std::string, const char*> reads[] = {
      {"00123", "123"},    {"0012L", "-123"},  {"0012C", "123"},  {"00123-", "-123"},
      {"-00123", "-123"},  {"+00123", "123"},  {"0012s", "-123"}, {"  123", "123"},
      {"00000", "0"},
  };
  for (const auto& c : reads) {
    char out[32];
    EXPECT_EQ(mnupstr(c.first.data(), 0, static_cast<int>(c.first.size()), out), 1);
    EXPECT_STREQ(out, c.second) << c.first;
  }
  char out[32];
  mnupstr("00123", 2, 5, out);
  EXPECT_STREQ(out, "1.23");
  // With all three significant digits behind the point, a zero is written before it.
  mnupstr("0012L", 3, 5, out);
  EXPECT_STREQ(out, "-0.123");
  mnupstr("001.23", 2, 6, out);  // a point written into the field
  EXPECT_STREQ(out, "1.23");

  // signMode says where the sign goes: 'L' and 'T' take a separate first or last place out of len,
  // a blank marks it in the last digit. ebcdic picks the marking characters and is passed per
  // call, apart from the msetEbcdic setting.
  struct Case {
    const char* text;
    int scale, len, isSigned, signMode, ebcdic;
    const char* field;
  };
  // In the 'L' rows 1230 gets five digits and one sign place, "-01230". A negative scale has its
  // size used as the digit count and the point written into the field: "-12.3" at -2 gives
  // "012.3p", where 'p' is a negative 0.
  const Case cases[] = {
      {"12.3", 2, 6, 0, ' ', 0, "001230"},
      {"-12.3", 2, 6, 1, ' ', 0, "00123p"},
      {"12.3", 2, 6, 1, ' ', 0, "001230"},  // positive, signed: the last digit stays plain
      {"-12.3", 2, 6, 1, 'L', 0, "-01230"},
      {"12.3", 2, 6, 1, 'L', 0, "+01230"},
      {"-12.3", 2, 6, 1, 'T', 0, "01230-"},
      {"12.3", 2, 6, 1, 'T', 0, "01230+"},
      {"12.3", 2, 6, 1, '-', 0, "01230 "},
      {"-12.3", 2, 6, 1, '-', 1, "00123}"},  // '-' with ebcdic overpunches
      {"12.3", 2, 6, 1, ' ', 1, "00123{"},
      {"-12.34", 2, 6, 1, ' ', 1, "00123M"},
      {"-12.3", -2, 6, 1, ' ', 0, "012.3p"},  // explicit point
      {"-12.3", 2, 6, 0, ' ', 0, "001230"},  // unsigned: no sign
  };
  for (const Case& c : cases) {
    char f[8];
    // The last check in the loop finds '#' just after the field, so a store that adds a NUL or one
    // character too many fails.
    std::memset(f, '#', sizeof f);
    EXPECT_EQ(mstrnup(c.text, f, c.scale, c.len, c.isSigned, c.signMode, c.ebcdic), 1);
    EXPECT_EQ(std::string(f, static_cast<size_t>(c.len)), c.field)
        << c.text << " mode " << static_cast<char>(c.signMode) << " ebcdic " << c.ebcdic;
    EXPECT_EQ(f[c.len], '#');
  }
}

TEST(NumStore, TextFields) {
  char f[6];
  // The result counts the characters copied, not the blanks added: 3 for "abc" in a field of 5. No
  // NUL is expected in the field.
  EXPECT_EQ(mstrncpy(f, "abc", 5), 3);
  EXPECT_EQ(std::string(f, 5), "abc  ");
  EXPECT_EQ(mstrncpy(f, "abcdefgh", 5), 5);
  EXPECT_EQ(std::string(f, 5), "abcde");

  char out[8];
  // Blanks and NULs at the end are dropped together, while the blank between 'a' and 'b' stays.
  // The result is the length of the text left.
  const char field[6] = {'a', ' ', 'b', ' ', '\0', ' '};
  EXPECT_EQ(cstrncpy(out, field, 6), 3);
  EXPECT_STREQ(out, "a b");
  EXPECT_EQ(cstrncpy(out, "     ", 5), 0);
  EXPECT_STREQ(out, "");

  unsigned char p[8];
  int x = 0;
  // The pointer travels through plain bytes, and p has the 8 bytes a 64-bit pointer needs.
  EXPECT_EQ(mstPtrToChar(&x, p), &x);
  EXPECT_EQ(mldPtrFromChar(p), &x);
}

TEST(NumStore, DblIntFromText) {
  struct Case {
    std::string text;
    int scale;
    int64_t stored;
    int sign;
  };
  // The sign comes back as the result, which is how "-0" differs from "0" although both store 0.
  // The largest unsigned 64-bit value fills the field with one bits, so it reads back as -1 while
  // the sign is still 1.
  const Case cases[] = {
      {"12.3", 2, 1230, 1},
      {"-0", 0, 0, -1},
      {"", 0, 0, 1},
      {"1,234.5", 1, 12345, 1},
      {"12.345", 2, 12345, 1},  // extra fraction digits stay in the value
      {" -7", 3, -7000, -1},
      {"12r", 0, -122, -1},  // overpunched last character
      {"18446744073709551615", 0, -1, 1},
  };
  for (const Case& c : cases) {
    unsigned char f[8];
    EXPECT_EQ(mStrDblInt(f, c.text.data(), static_cast<int>(c.text.size()), c.scale), c.sign) << c.text;
    EXPECT_EQ(mldlonglong(f), c.stored) << c.text;
  }
}

TEST(NumStore, DblIntToText) {
  // width covers the sign place, the digits and, when scale is not 0, the point. 1230 in width 8
  // at scale 2 is a blank, 0012, the point and 30.
  struct Case {
    int64_t value;
    int width, scale;
    std::string text;
    int sign;
  };
  const Case cases[] = {
      {1230, 8, 2, " 0012.30", 1},
      {1230, 8, 0, " 0001230", 1},
      {-1230, 8, 2, "-0012.30", -1},
      {4294967296LL, 12, 0, " 04294967296", 1},
      {INT64_MAX, 21, 0, " 09223372036854775807", 1},
      {INT64_MIN, 21, 0, "-09223372036854775808", -1},
      {123456, 4, 0, " 456", 1},  // the high digits are lost
  };
  for (const Case& c : cases) {
    unsigned char in[8];
    mstlonglong(c.value, in);
    char out[32];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(mDblIntStr(in, out, c.width, c.scale), c.sign);
    // Comparing one character more than the text shows that the output ends exactly at width and
    // that no NUL is added.
    EXPECT_EQ(std::string(out, c.text.size() + 1), c.text + "#") << c.value;
  }
  // Text in, text out.
  unsigned char f[8];
  mStrDblInt(f, "-98765.4321", 11, 4);
  char out[16];
  mDblIntStr(f, out, 14, 4);
  EXPECT_EQ(std::string(out, 14), "-00098765.4321");

  // The addend is lined up at the right of the longer number and the sum replaces a: 0999 + 12 =
  // 1011. The arguments 4 and 2 are the two lengths.
  char a[] = "0999";
  mAddDec(a, "12", 4, 2);
  EXPECT_STREQ(a, "1011");
  char b[] = "99";
  mAddDec(b, "1", 2, 1);  // the carry out of the first digit is lost
  EXPECT_STREQ(b, "00");
  // Index 0 is not 2 to the power 0. The checked entries fit 2 to the power 32 + index: 4294967296
  // has 10 digits, and entry 32 is 2 to the power 64.
  EXPECT_EQ(powersOf2[0].len, 10);
  EXPECT_STREQ(powersOf2[32].text, "18446744073709551616");
}

TEST(NumStore, IntegerFieldsAndText) {
  struct Case {
    std::vector<unsigned char> field;
    int scale, isSigned;
    const char* text;
  };
  // FF 85 is -123 signed and 65413 unsigned, so at scale 1 it reads "-12.3" or "6541.3". Small
  // values keep a zero before the point and all digits after it.
  const Case cases[] = {
      {{0xFF, 0x85}, 1, 1, "-12.3"},
      {{0xFF, 0x85}, 1, 0, "6541.3"},
      {{0x00, 0x05}, 2, 1, "0.05"},
      {{0x00, 0x00}, 2, 1, "0.00"},
      {{0x00, 0x00}, 0, 1, "0"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 0, "18446744073709551615"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 1, "-1"},
  };
  for (const Case& c : cases) {
    char out[48];
    EXPECT_EQ(mcompstr(c.field.data(), c.scale, static_cast<int>(c.field.size()), c.isSigned, out), 1);
    EXPECT_STREQ(out, c.text);
  }

  // The value is scaled first and then cut: "12.345" at scale 2 is 1234, hex 4D2, and "7" at scale
  // 3 is 7000, hex 1B58. Fields wider than 8 bytes are filled with the sign.
  const StoreCase stores[] = {
      {"-12.3", 1, 2, 1, "FF 85"},
      {"-12.3", 1, 2, 0, "00 7B"},  // unsigned: the sign is dropped
      {"12.345", 2, 4, 1, "00 00 04 D2"},
      {"7", 3, 3, 1, "00 1B 58"},
      {"x-1y", 0, 10, 1, "FF FF FF FF FF FF FF FF FF FF"},
  };
  checkTextStores(mstrcomp, stores);
}

}  // namespace

namespace {

// A buffer of exactly the documented size between two guard zones: what is
// written outside it shows in any build, not only under a sanitizer.
class Guarded {
public:
  // The usable n bytes start at kGuard, with a zone of kGuard bytes on each side. All of it starts
  // as kFill, so guardsIntact can find a changed guard byte.
  explicit Guarded(size_t n) : n_(n), bytes_(n + 2 * kGuard, kFill) {}
  char* data() { return reinterpret_cast<char*>(bytes_.data() + kGuard); }
  unsigned char* bytes() { return bytes_.data() + kGuard; }
  bool guardsIntact() const {
    for (size_t i = 0; i < kGuard; ++i)
      if (bytes_[i] != kFill || bytes_[kGuard + n_ + i] != kFill) return false;
    return true;
  }
  // A NUL-terminated text of digits (a nibble above 9 shows as the
  // character after '9' that far on), sign, point and blanks inside the buffer.
  bool holdsNumberText() const {
    for (size_t i = 0; i < n_; ++i) {
      const unsigned char c = bytes_[kGuard + i];
      // The NUL must be tested first, because strchr also finds the terminating NUL of its own
      // string.
      if (c == 0) return true;
      if (!(c >= '0' && c <= '0' + 15) && !std::strchr("-+. ", c)) return false;
    }
    // Reaching the end without a NUL counts as a failure: the text would run on into the guard
    // zone.
    return false;
  }

private:
  static constexpr size_t kGuard = 16;
  // 0xA5 is not a character that holdsNumberText accepts, so a buffer left unwritten fails that
  // check too.
  static constexpr unsigned char kFill = 0xA5;
  size_t n_;
  std::vector<unsigned char> bytes_;
};

// Random fields and texts into buffers of exactly the documented size: every
// routine stays inside them, and the texts it writes are number texts.
TEST(NumStore, RandomInputStaysInsideItsBuffers) {
  // The fixed seed gives the same rounds on every run, so a failing round can be repeated.
  // Unsigned arithmetic wraps by definition, and the shift skips the low bits, which repeat
  // soonest in such a generator.
  uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) & 0xFFFF;
  };
  const char alphabet[] = "0123456789.-+ ,pqrsJKL{}A\x80\x01";
  for (int round = 0; round < 3000; ++round) {
    const int len = static_cast<int>(next() % 12) + 1;
    // From -2 to 11, so the scale can be negative or larger than the number of digits in the
    // field.
    const int scale = static_cast<int>(next() % 14) - 2;
    Guarded field(static_cast<size_t>(len));
    for (int i = 0; i < len; ++i) field.bytes()[i] = static_cast<unsigned char>(next());
    std::string text;
    const int textLen = static_cast<int>(next() % 30);
    // sizeof alphabet counts the closing NUL; leaving it out keeps NULs out of the text.
    for (int i = 0; i < textLen; ++i) text += alphabet[next() % (sizeof alphabet - 1)];
    SCOPED_TRACE("round " + std::to_string(round) + ": " + hex(field.bytes(), static_cast<size_t>(len)) +
                 " scale " + std::to_string(scale) + " text [" + text + "]");

    struct Read {
      const char* name;
      size_t size;
      std::function<void(char*)> call;
    };
    // From -3 to 26, so counts below 0 and beyond the field's digits are tried as well.
    const int digits = static_cast<int>(next() % 30) - 3;
    const int isSigned = static_cast<int>(next() & 1);
    // The sizes are part of the test. For len 3 mnpstr gets 9 bytes: 5 digits, sign, leading zero,
    // point and NUL. mldstrpk gets 7, as it writes no point or extra zero.
    const Read reads[] = {
        {"mnpstr", static_cast<size_t>(2 * len + 3),
         [&](char* out) { mnpstr(field.bytes(), scale, len, digits, out); }},
        {"mnupstr", static_cast<size_t>(len + 4), [&](char* out) { mnupstr(field.bytes(), scale, len, out); }},
        {"mcompstr", 43, [&](char* out) { mcompstr(field.bytes(), scale, len, isSigned, out); }},
        {"mldstrpk", static_cast<size_t>(2 * len + 1), [&](char* out) { mldstrpk(field.bytes(), len, out); }},
    };
    for (const Read& r : reads) {
      Guarded out(r.size);
      r.call(out.data());
      EXPECT_TRUE(out.guardsIntact()) << r.name;
      EXPECT_TRUE(out.holdsNumberText()) << r.name;
    }
    // Random bytes have no expected value, so the results are dropped; the calls only have to
    // leave the field's guards as they were.
    mldintuc(field.bytes(), len);
    mldintpk(field.bytes(), len);
    EXPECT_TRUE(field.guardsIntact());

    struct Store {
      const char* name;
      std::function<void(void*)> call;
    };
    // Picks one of the four sign modes by indexing the literal; the last one is the blank.
    const int signMode = "LT- "[next() % 4];
    const int ebcdic = static_cast<int>(next() & 1);
    const Store stores[] = {
        {"mstrnup", [&](void* f) { mstrnup(text.c_str(), f, scale, len, isSigned, signMode, ebcdic); }},
        {"mstrnp", [&](void* f) { mstrnp(text.c_str(), f, scale, len, isSigned); }},
        {"mstrcomp", [&](void* f) { mstrcomp(text.c_str(), f, scale, len, 1); }},
        {"mststrpk", [&](void* f) { mststrpk(text.c_str(), f, len); }},
    };
    for (const Store& st : stores) {
      Guarded dst(static_cast<size_t>(len));
      st.call(dst.data());
      EXPECT_TRUE(dst.guardsIntact()) << st.name;
    }
    Guarded dbl(8);
    // The 8 bytes stored here are the input of mDblIntStr below, whose width of 1 to 12 may be too
    // small for the value or the scale.
    mStrDblInt(dbl.data(), text.data(), static_cast<int>(text.size()), scale);
    EXPECT_TRUE(dbl.guardsIntact()) << "mStrDblInt";
    Guarded wide(static_cast<size_t>(len));
    mDblIntStr(dbl.data(), wide.data(), len, scale);
    EXPECT_TRUE(wide.guardsIntact()) << "mDblIntStr";
    // EXPECT does not stop the loop, so this ends it at the first bad round, whose input the trace
    // shows.
    if (HasFailure()) break;
  }
}

}  // namespace
