/*
 * Converts between bytes and base64 text in groups of three bytes and four characters; the encoder
 * indexes the alphabet, the decoder a reverse table filled from it once at start-up.
 */
#include "common/base64.h"

#include <cstring>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct ReverseTable {
  unsigned char value[128] = {};
  ReverseTable() {
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
    value[static_cast<unsigned char>(' ')] = 62;  // a '+' that went through form decoding
  }
};

const ReverseTable kReverse;

unsigned sextet(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  // Bytes from 128 up would index past the table. '=' has no entry and reads as 0, so padding adds
  // no bits to a group.
  return u < 128 ? kReverse.value[u] : 0;
}

}  // namespace

char* toBase64(char* out, const void* in, int n) {
  const unsigned char* p = static_cast<const unsigned char*>(in);
  if (n < 0) n = static_cast<int>(std::strlen(static_cast<const char*>(in)));
  char* o = out;
  for (int i = 0; i < n; i += 3) {
    const int have = n - i < 3 ? n - i : 3;
    // Missing bytes count as zero bits: the single byte 0x4D gives 0x4D0000, sextets 19 and 16,
    // hence "TQ==".
    const unsigned group = (static_cast<unsigned>(p[i]) << 16) |
                           (have > 1 ? static_cast<unsigned>(p[i + 1]) << 8 : 0) |
                           (have > 2 ? p[i + 2] : 0);
    *o++ = kAlphabet[(group >> 18) & 63];
    *o++ = kAlphabet[(group >> 12) & 63];
    *o++ = have > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    *o++ = have > 2 ? kAlphabet[group & 63] : '=';
  }
  *o = '\0';
  return out;
}

char* fromBase64(char* out, const char* in, int n) {
  if (n < 0) n = static_cast<int>(std::strlen(in));
  char* o = out;
  for (int i = 0; n - i >= 4; i += 4) {
    const unsigned group = (sextet(in[i]) << 18) | (sextet(in[i + 1]) << 12) |
                           (sextet(in[i + 2]) << 6) | sextet(in[i + 3]);
    *o++ = static_cast<char>(group >> 16);
    // The third character is tested first, since "TQ==" holds one byte and "TWE=" two.
    if (in[i + 2] == '=') break;
    *o++ = static_cast<char>(group >> 8);
    if (in[i + 3] == '=') break;
    *o++ = static_cast<char>(group);
  }
  *o = '\0';
  return out;
}
