#include "common/numstore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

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

TEST(NumStore, BigEndian16And32) {
  const unsigned char fffe[2] = {0xFF, 0xFE};
  EXPECT_EQ(mldshort(fffe), -2);
  EXPECT_EQ(mldushort(fffe), 65534);

  unsigned char f[4];
  EXPECT_EQ(mstshort(0x12345, f), 0x12345);  // stores the low 16 bits
  EXPECT_EQ(hex(f, 2), "23 45");
  mstshort(-2, f);
  EXPECT_EQ(hex(f, 2), "FF FE");
  mstushort(65535, f);
  EXPECT_EQ(mldshort(f), -1);

  EXPECT_EQ(mstint(-2, f), -2);
  EXPECT_EQ(hex(f, 4), "FF FF FF FE");
  EXPECT_EQ(mldint(f), -2);
  EXPECT_EQ(mlduint(f), 0xFFFFFFFEu);
  mstuint(0x80000001u, f);
  EXPECT_EQ(hex(f, 4), "80 00 00 01");
  EXPECT_EQ(mldint(f), INT32_MIN + 1);
  mstint(0x01020304, f);
  EXPECT_EQ(hex(f, 4), "01 02 03 04");
}

}  // namespace
