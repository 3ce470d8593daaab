/*
 * Pins down the case-blind string helpers: the sign and value of comparisons, the position a
 * search returns, and lowering in place.
 */
#include "common/strcase.h"

#include <gtest/gtest.h>

#include <string>

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

TEST(StrCase, Compare) {
  struct Case {
    const char* a;
    const char* b;
    size_t n;  // 0: stricmp
    int sign;
  };
  const Case cases[] = {
      {"Abc", "aBD", 0, -1}, {"abc", "ABC", 0, 0}, {"abc", "ab", 0, 1}, {"", "a", 0, -1},
      {"Abc", "aBD", 2, 0},  {"Abc", "aBD", 3, -1}, {"x", "y", 0, -1}, {"ab", "AB", 5, 0},
  };
  for (const Case& c : cases) {
    // As 0 selects stricmp here, strnicmp with a length of 0 is checked after the loop.
    const int r = c.n == 0 ? stricmp(c.a, c.b) : strnicmp(c.a, c.b, c.n);
    EXPECT_EQ(sign(r), c.sign) << c.a << " " << c.b << " " << c.n;
  }
  EXPECT_EQ(stricmp("abc", "abd"), 'C' - 'D');
  EXPECT_EQ(strnicmp("a", "b", 0), 0);
}

TEST(StrCase, Search) {
  const char* text = "xxHello";
  EXPECT_EQ(stristr(text, "hell"), text + 2);
  EXPECT_EQ(stristr(text, "LO"), text + 5);
  EXPECT_EQ(stristr(text, "helo"), nullptr);
  // An empty pattern finds nothing, unlike strstr, which would return text.
  EXPECT_EQ(stristr(text, ""), nullptr);
  EXPECT_EQ(stristr(text, "xxhello!"), nullptr);
  EXPECT_EQ(stristr("aaab", "AAB"), static_cast<const char*>("aaab") + 1);
}

TEST(StrCase, Lower) {
  char s[] = "MiXeD 1-Z";
  // Only M, i and X are in range; D stays upper case until -1 lowers the whole string.
  to_lower(s, 3);
  EXPECT_STREQ(s, "mixeD 1-Z");
  to_lower(s, -1);
  EXPECT_STREQ(s, "mixed 1-z");
}

}  // namespace
