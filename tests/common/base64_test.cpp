/*
 * Pins toBase64 and fromBase64 with fixed vectors and a round trip over the 256 byte values. Both
 * write into a buffer that the caller has sized and end their output with a NUL; toBase64 also
 * returns a pointer to the text. A length of -1 has them take the input as a NUL-terminated
 * string.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(Base64, Encodes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"abcd", "YWJjZA=="},
      {std::string("\xFB\xFF\x00", 3), "+/8A"},
  };
  for (const auto& c : cases) {
    char out[16];
    EXPECT_STREQ(toBase64(out, c.first.data(), static_cast<int>(c.first.size())), c.second.c_str());
  }
  char out[16];
  EXPECT_STREQ(toBase64(out, "abc", -1), "YWJj");
}

TEST(Base64, Decodes) {
  struct Case {
    std::string in;
    std::string out;  // bytes before the NUL
  };
  const Case cases[] = {
      {"YWI=", "ab"},
      {"YQ==", "a"},
      {"YWJj", "abc"},
      {"YWJjZA==ignored", "abcd"},  // decoding ends at the padding
      {"YWJjZA", "abc"},            // an incomplete group is ignored
      {"+/8A", std::string("\xFB\xFF\x00", 3)},
      {" /8A", std::string("\xFB\xFF\x00", 3)},  // a blank stands for '+'
      {"Y*I=", std::string("\x60\x02", 2)},       // outside the alphabet: like 'A'
      {"\xC3\xA9WI=", std::string("\x00\x05\x88", 3)},  // bytes above 127 count 0
      {"", ""},
  };
  for (const Case& c : cases) {
    char out[32];
    // The comparison takes one byte more than the expected output, so with this fill a missing NUL
    // shows up as '#'.
    std::memset(out, '#', sizeof out);
    fromBase64(out, c.in.data(), static_cast<int>(c.in.size()));
    EXPECT_EQ(std::string(out, c.out.size() + 1), c.out + std::string(1, '\0')) << c.in;
  }
  char out[8];
  fromBase64(out, "YWI=", -1);
  EXPECT_STREQ(out, "ab");

  // Arbitrary bytes survive the round trip.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 256 bytes make (256 + 2) / 3 = 86 groups, hence 344 characters and the NUL.
  std::string encoded(4 * ((all.size() + 2) / 3) + 1, '\0');
  toBase64(&encoded[0], all.data(), static_cast<int>(all.size()));
  std::string decoded(all.size() + 4, '#');
  fromBase64(&decoded[0], encoded.c_str(), -1);
  EXPECT_EQ(decoded.substr(0, all.size()), all);
}

}  // namespace
