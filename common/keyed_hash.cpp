#include "common/keyed_hash.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

struct Key {
  uint64_t k0;
  uint64_t k1;
};

bool fromGetrandom(Key* key) {
  char* p = reinterpret_cast<char*>(key);
  size_t got = 0;
  while (got < sizeof *key) {
    const ssize_t n = getrandom(p + got, sizeof *key - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool fromUrandom(Key* key) {
  FILE* f = std::fopen("/dev/urandom", "rb");
  if (f == nullptr) return false;
  const bool ok = std::fread(key, sizeof *key, 1, f) == 1;
  std::fclose(f);
  return ok;
}

Key drawKey() {
  Key key{};
  if (fromGetrandom(&key) || fromUrandom(&key)) return key;
  // Neither source answers (no kernel of this century): what the process
  // alone knows, which at least differs from process to process.
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  key.k0 = static_cast<uint64_t>(t.tv_nsec) ^ (static_cast<uint64_t>(t.tv_sec) << 32) ^
           reinterpret_cast<uintptr_t>(&key);
  key.k1 = static_cast<uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull ^ reinterpret_cast<uintptr_t>(&drawKey);
  return key;
}

const Key& processKey() {
  static const Key key = drawKey();
  return key;
}

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void take(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// The bytes of a word as they are (in the machine's order: only this process
// compares the hashes), or each through fold.
inline uint64_t word(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
inline uint64_t word(const unsigned char* p, const unsigned char* fold) {
  return static_cast<uint64_t>(fold[p[0]]) | static_cast<uint64_t>(fold[p[1]]) << 8 |
         static_cast<uint64_t>(fold[p[2]]) << 16 | static_cast<uint64_t>(fold[p[3]]) << 24 |
         static_cast<uint64_t>(fold[p[4]]) << 32 | static_cast<uint64_t>(fold[p[5]]) << 40 |
         static_cast<uint64_t>(fold[p[6]]) << 48 | static_cast<uint64_t>(fold[p[7]]) << 56;
}

}  // namespace

uint64_t keyedHash(const char* text, size_t n, const unsigned char* fold) {
  const Key& key = processKey();
  SipState s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull, key.k0 ^ 0x6c7967656e657261ull,
             key.k1 ^ 0x7465646279746573ull};
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* const whole = p + (n & ~size_t{7});
  // The bytes past the last whole word make a word of their own, with the
  // length in its top byte.
  uint64_t last = static_cast<uint64_t>(n) << 56;
  if (fold == nullptr) {
    for (; p != whole; p += 8) s.take(word(p));
    for (size_t i = 0; i < (n & 7); ++i) last |= static_cast<uint64_t>(p[i]) << (8 * i);
  } else {
    for (; p != whole; p += 8) s.take(word(p, fold));
    for (size_t i = 0; i < (n & 7); ++i) last |= static_cast<uint64_t>(fold[p[i]]) << (8 * i);
  }
  s.take(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
