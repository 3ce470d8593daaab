// Binary field forms: little-endian, 64-bit, variable-length, pointers and
// blank-padded text fields.
#include "common/numstore.h"

#include <cstring>

namespace {

unsigned char* bytes(void* p) { return static_cast<unsigned char*>(p); }
const unsigned char* bytes(const void* p) { return static_cast<const unsigned char*>(p); }

// Writes the low `len` bytes of v big-endian; bytes beyond 8 get `fill`.
void storeBigEndian(uint64_t v, unsigned char* p, int len, unsigned char fill) {
  // The shift grows by 8 for each byte from the right, so 0x1234 in 3 bytes becomes 00 12 34.
  // Shifting a 64-bit value by 64 or more is undefined, so the bytes further left take the fill
  // instead.
  for (int i = len - 1, shift = 0; i >= 0; --i, shift += 8) {
    p[i] = shift < 64 ? static_cast<unsigned char>(v >> shift) : fill;
  }
}

// Shifts in up to the last `maxBytes` bytes of a `len`-byte field.
uint64_t loadBigEndian(const unsigned char* p, int len, int maxBytes) {
  // The value is right-aligned, so an overlong field loses its leading bytes: with len 5 and
  // maxBytes 4, reading starts at p[1].
  if (len > maxBytes) {
    p += len - maxBytes;
    len = maxBytes;
  }
  uint64_t v = 0;
  for (int i = 0; i < len; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

int16_t mldshortle(const void* field) { return static_cast<int16_t>(mldushortle(field)); }

uint16_t mldushortle(const void* field) {
  const unsigned char* p = bytes(field);
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

int32_t mstshortle(int32_t value, void* field) {
  unsigned char* p = bytes(field);
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(static_cast<uint32_t>(value) >> 8);
  return value;
}

int32_t mldintle(const void* field) {
  const unsigned char* p = bytes(field);
  // The top byte is widened to unsigned first, because a byte of 0x80 or more shifted by 24 does
  // not fit a signed int.
  return static_cast<int32_t>(p[0] | (p[1] << 8) | (p[2] << 16) |
                              (static_cast<uint32_t>(p[3]) << 24));
}

int32_t mstintle(int32_t value, void* field) {
  unsigned char* p = bytes(field);
  const uint32_t v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
  return value;
}

int32_t mst386(int32_t value, void* field) { return mstshortle(value, field); }

int16_t mld386(const void* field) { return mldshortle(field); }

int64_t mstlonglong(int64_t value, void* field) {
  storeBigEndian(static_cast<uint64_t>(value), bytes(field), 8, 0);
  return value;
}

int64_t mldlonglong(const void* field) {
  return static_cast<int64_t>(loadBigEndian(bytes(field), 8, 8));
}

int32_t mstintv(int32_t value, void* field, int len) {
  // Widening to 64 bits keeps the sign, so mstllv picks the right fill for the front bytes.
  mstllv(value, field, len);
  return value;
}

int32_t mldintv(const void* field, int len) {
  const unsigned char* p = bytes(field);
  // Length 0 still reads p[0], so the field needs one readable byte even then.
  if (len == 0) return (p[0] & 0x80) ? -1 : 0;
  if (len < 0) return 0;
  const int used = len > 4 ? 4 : len;
  uint32_t v = static_cast<uint32_t>(loadBigEndian(p, len, 4));
  // FF FE with len 2 loads as 0x0000FFFE; its first byte has the top bit set, so the upper 16 bits
  // are filled and the result is -2. Four bytes leave nothing to fill, and a shift by 32 would be
  // undefined.
  if (used < 4 && (p[len - used] & 0x80)) v |= ~0u << (8 * used);
  return static_cast<int32_t>(v);
}

uint32_t mlduintv(const void* field, int len) {
  if (len <= 0) return 0;
  return static_cast<uint32_t>(loadBigEndian(bytes(field), len, 4));
}

int64_t mstllv(int64_t value, void* field, int len) {
  // A length of 0 or less writes nothing. For -2 in 10 bytes the two front bytes are FF fill,
  // followed by the 8 value bytes.
  if (len > 0) storeBigEndian(static_cast<uint64_t>(value), bytes(field), len, value < 0 ? 0xFF : 0x00);
  return value;
}

// The single byte FF loads as 255, not -1; a caller that wants the sign must extend it, as
// mcompstr does.
int64_t mldllv(const void* field, int len) { return static_cast<int64_t>(mldullv(field, len)); }

uint64_t mldullv(const void* field, int len) {
  if (len <= 0) return 0;
  return loadBigEndian(bytes(field), len, 8);
}

void* mldPtrFromChar(const void* field) {
  void* ptr;
  // Copying bytes avoids a pointer-sized read from a field that may not be aligned.
  std::memcpy(&ptr, field, sizeof ptr);
  return ptr;
}

void* mstPtrToChar(void* ptr, void* field) {
  // A pointer fills the whole 8-byte field on a 64-bit processor; on a 32-bit
  // one the remaining bytes are zero.
  std::memset(field, 0, 8);
  std::memcpy(field, &ptr, sizeof ptr);
  return ptr;
}

int mstrncpy(void* dst, const char* src, int n) {
  unsigned char* d = bytes(dst);
  int copied = 0;
  while (copied < n && src[copied] != '\0') {
    d[copied] = static_cast<unsigned char>(src[copied]);
    ++copied;
  }
  for (int i = copied; i < n; ++i) d[i] = ' ';
  return copied;
}

int cstrncpy(char* dst, const void* src, int n) {
  // A negative length would turn into a huge size_t in the memcpy and put the NUL before dst.
  if (n < 0) n = 0;
  const unsigned char* s = bytes(src);
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\0')) --n;
  std::memcpy(dst, s, static_cast<size_t>(n));
  dst[n] = '\0';
  return n;
}
