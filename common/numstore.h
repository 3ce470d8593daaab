// Number storage: load and store integers in the fixed-width field forms of the
// host side (big-endian, little-endian, variable-length, packed decimal, display
// digits with overpunched sign, 64-bit "DblInt" pairs), independent of the
// processor's byte order. Every routine works on exactly the bytes it is told
// about and never allocates.
//
// Loads return the value; stores take the value and the field address and
// return the value.
#ifndef ZAT_COMMON_NUMSTORE_H
#define ZAT_COMMON_NUMSTORE_H

#include <cstddef>
#include <cstdint>

// ---- Big-endian 16 and 32 bits (the protocol path: kept inline) ----

inline int16_t mldshort(const void* field) {
  const unsigned char* p = static_cast<const unsigned char*>(field);
  return static_cast<int16_t>(static_cast<uint16_t>((p[0] << 8) | p[1]));
}
inline uint16_t mldushort(const void* field) {
  const unsigned char* p = static_cast<const unsigned char*>(field);
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
// Stores the low 16 bits of value.
inline int32_t mstshort(int32_t value, void* field) {
  unsigned char* p = static_cast<unsigned char*>(field);
  p[0] = static_cast<unsigned char>(static_cast<uint32_t>(value) >> 8);
  p[1] = static_cast<unsigned char>(value);
  return value;
}
inline uint32_t mstushort(uint32_t value, void* field) {
  mstshort(static_cast<int32_t>(value), field);
  return value;
}
inline uint32_t mlduint(const void* field) {
  const unsigned char* p = static_cast<const unsigned char*>(field);
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline int32_t mldint(const void* field) { return static_cast<int32_t>(mlduint(field)); }
inline uint32_t mstuint(uint32_t value, void* field) {
  unsigned char* p = static_cast<unsigned char*>(field);
  p[0] = static_cast<unsigned char>(value >> 24);
  p[1] = static_cast<unsigned char>(value >> 16);
  p[2] = static_cast<unsigned char>(value >> 8);
  p[3] = static_cast<unsigned char>(value);
  return value;
}
inline int32_t mstint(int32_t value, void* field) {
  mstuint(static_cast<uint32_t>(value), field);
  return value;
}

// ---- Little-endian and processor order ----

int16_t mldshortle(const void* field);
uint16_t mldushortle(const void* field);
int32_t mstshortle(int32_t value, void* field);
int32_t mldintle(const void* field);
int32_t mstintle(int32_t value, void* field);
// Two bytes in the processor's own (little-endian) order.
int32_t mst386(int32_t value, void* field);
int16_t mld386(const void* field);

// ---- 64-bit big-endian ----

int64_t mstlonglong(int64_t value, void* field);
int64_t mldlonglong(const void* field);

// ---- Variable-length big-endian: value right-aligned, sign fill in front ----

// Stores into len bytes; bytes beyond 4 get the sign fill.
int32_t mstintv(int32_t value, void* field, int len);
// Loads of more than 4 bytes use the last 4. mldintv sign-extends from the first
// byte read (length 0: the sign of the first byte, 0 or -1); mlduintv does not.
int32_t mldintv(const void* field, int len);
uint32_t mlduintv(const void* field, int len);
// 64-bit forms: 1 to 8 bytes; the loads do not sign-extend.
int64_t mstllv(int64_t value, void* field, int len);
int64_t mldllv(const void* field, int len);
uint64_t mldullv(const void* field, int len);

// ---- Packed decimal: 2n-1 digits, last half-byte the sign (C +, D -, F unsigned) ----

int32_t mstintpk(int32_t value, void* field, int len);
uint32_t mstuintpk(uint32_t value, void* field, int len);
int32_t mldintpk(const void* field, int len);
// Writes the sign character ('-' or blank), the 2n-1 digits and a NUL into out
// (REQUIRES: out holds 2*len+1 bytes).
char* mldstrpk(const void* field, int len, char* out);

// ---- Display digits (zoned), sign overpunched into the last byte ----

// Process-wide EBCDIC mode of the display-digit routines (initially off).
extern int bRtnEbcdic;
int msetEbcdic(int flag);

int32_t mstintuc(int32_t value, void* field, int len);
int32_t mldintuc(const void* field, int len);

// ---- Pointers and text fields ----

// 8 bytes: the pointer in processor order followed by four zero bytes.
void* mldPtrFromChar(const void* field);
void* mstPtrToChar(void* ptr, void* field);
// Copies up to n characters and pads the field with blanks (no NUL); returns
// the number copied.
int mstrncpy(void* dst, const char* src, int n);
// Copies an n-byte field to text, dropping trailing blanks and NULs, and adds a
// NUL (REQUIRES: dst holds n+1 bytes); returns the length.
int cstrncpy(char* dst, const void* src, int n);

// ---- Decimal texts and scaled 64-bit values ----

// Decimal text of 2^(32+i) and its length, i = 0..32.
struct PowerOf2Text {
  const char* text;
  int len;
};
extern const PowerOf2Text powersOf2[33];

// Text to DblInt (two big-endian 32-bit words, high first), scaled by at least
// `scale` decimals. Returns -1 for a negative value, else 1.
int mStrDblInt(void* out, const char* str, int len, int scale);
// DblInt to `width` characters (sign, then digits; no NUL). Returns -1 or 1.
int mDblIntStr(const void* in, char* out, int width, int scale);
// Adds digit text b to digit text a, right-aligned, in place in a.
void mAddDec(char* a, const char* b, int alen, int blen);
// Big-endian integer field (up to 8 bytes) to decimal text with NUL.
// REQUIRES: out holds 43 bytes.
int mcompstr(const void* comp, int scale, int len, int isSigned, char* out);
// Packed decimal to decimal text with NUL: `digits` digits from the start of
// the field (all 2*len-1 when out of range), '.' before the last `scale`.
// REQUIRES: out holds 2*len+3 bytes.
int mnpstr(const void* pk, int scale, int len, int digits, char* out);
// Display digits to decimal text with NUL. REQUIRES: out holds len+4 bytes.
int mnupstr(const void* disp, int scale, int len, char* out);
// Decimal text to a big-endian integer field of len bytes.
int mstrcomp(const char* str, void* out, int scale, int len, int isSigned);
// Decimal text to packed decimal of len bytes.
int mstrnp(const char* str, void* out, int scale, int len, int isSigned);
// Decimal text to display digits of len bytes. A negative scale writes an
// explicit '.'; signMode 'L'/'T'/'-' chooses a separate sign.
int mstrnup(const char* str, void* out, int scale, int len, int isSigned, int signMode, int ebcdic);
// Digit text to packed decimal of len bytes; returns str.
const char* mststrpk(const char* str, void* out, int len);

#endif
