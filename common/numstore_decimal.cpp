// Decimal field forms: packed decimal, display digits with an overpunched sign,
// scaled 64-bit "DblInt" values and the decimal texts that go into and out of
// them.
#include <cstring>

#include "common/numstore.h"

// Read by mstintuc only when it stores a negative value. mldintuc accepts both sign forms whatever
// the mode, and mstrnup takes its own ebcdic argument.
int bRtnEbcdic = 0;

// Entry i is the worth of bit i in the high word of a 64-bit value; writeDblInt adds these texts
// to the digits of the low word.
const PowerOf2Text powersOf2[33] = {
    {"4294967296", 10},           {"8589934592", 10},           {"17179869184", 11},
    {"34359738368", 11},          {"68719476736", 11},          {"137438953472", 12},
    {"274877906944", 12},         {"549755813888", 12},         {"1099511627776", 13},
    {"2199023255552", 13},        {"4398046511104", 13},        {"8796093022208", 13},
    {"17592186044416", 14},       {"35184372088832", 14},       {"70368744177664", 14},
    {"140737488355328", 15},      {"281474976710656", 15},      {"562949953421312", 15},
    {"1125899906842624", 16},     {"2251799813685248", 16},     {"4503599627370496", 16},
    {"9007199254740992", 16},     {"18014398509481984", 17},    {"36028797018963968", 17},
    {"72057594037927936", 17},    {"144115188075855872", 18},   {"288230376151711744", 18},
    {"576460752303423488", 18},   {"1152921504606846976", 19},  {"2305843009213693952", 19},
    {"4611686018427387904", 19},  {"9223372036854775808", 19},  {"18446744073709551616", 20},
};

namespace {

// Overpunched last digits of the host's EBCDIC display fields, in ASCII.
const char kNegativeDigits[] = "}JKLMNOPQR";
// A character's position in either table is its digit: 'C' is +3 and 'L' is -3.
const char kPositiveDigits[] = "{ABCDEFGHI";

unsigned char* bytes(void* p) { return static_cast<unsigned char*>(p); }
const unsigned char* bytes(const void* p) { return static_cast<const unsigned char*>(p); }

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Index of c in one of the overpunch tables, or -1.
int overpunchIndex(const char* table, unsigned char c) {
  // strchr would match the terminating NUL of the table and report it as digit 10.
  if (c == 0) return -1;
  const char* hit = std::strchr(table, c);
  return hit ? static_cast<int>(hit - table) : -1;
}

// Yields the digits of a decimal text from the right, the fraction padded with
// zeros or cut to `scale` digits: the digits before the first '.' are the
// integer part, those after it the fraction; a '-' anywhere makes the value
// negative; every other character is ignored.
class DecimalDigits {
 public:
  // The whole text is scanned once so that next() can run from the right without looking ahead.
  // "12.345" with scale 2 has 3 fraction digits, so skip_ is 1 and next() yields 4, 3, 2, 1.
  // "12.3" with scale 2 gets pad_ 1 and yields 0, 3, 2, 1.
  DecimalDigits(const char* text, int scale) : s_(text) {
    const int n = static_cast<int>(std::strlen(text));
    const char* dot = std::strchr(text, '.');
    // Without a point the position is n, so no index lies beyond it and each digit counts as
    // integer part.
    point_ = dot ? static_cast<int>(dot - text) : n;
    int fracCount = 0;
    for (int i = 0; i < n; ++i) {
      if (text[i] == '-') negative_ = true;
      if (i > point_ && isDigit(static_cast<unsigned char>(text[i]))) ++fracCount;
    }
    if (scale < 0) scale = 0;
    pad_ = scale > fracCount ? scale - fracCount : 0;
    skip_ = fracCount > scale ? fracCount - scale : 0;
    cursor_ = n - 1;
  }

  bool negative() const { return negative_; }

  // The next digit from the right, or -1 when the integer part is used up.
  int next() {
    // Padding zeros are the lowest digits of the scaled value, so they come out before the text is
    // read.
    if (pad_ > 0) {
      --pad_;
      return 0;
    }
    while (cursor_ >= 0) {
      const int i = cursor_--;
      const unsigned char c = static_cast<unsigned char>(s_[i]);
      if (!isDigit(c)) continue;
      // Surplus fraction digits are cut from the right without rounding.
      if (i > point_ && skip_ > 0) {
        --skip_;
        continue;
      }
      return c - '0';
    }
    return -1;
  }

 private:
  // The text is not copied, so it must outlive this object.
  const char* s_;
  int point_ = 0;
  int pad_ = 0;
  int skip_ = 0;
  int cursor_ = 0;
  bool negative_ = false;
};

// Packs digits from the right into `len` bytes: the last byte holds one digit
// and the sign half, the others two digits each. `next` returns the next digit
// from the right or -1 when there are no more (zeros fill the rest).
template <typename NextDigit>
void packDigits(unsigned char* out, int len, unsigned sign, NextDigit next) {
  if (len <= 0) return;
  std::memset(out, 0, static_cast<size_t>(len));
  // Once the source has reported its end it is not asked again; the memset has already supplied
  // the remaining zeros.
  bool more = true;
  auto digit = [&]() -> unsigned {
    if (!more) return 0;
    const int d = next();
    if (d < 0) {
      more = false;
      return 0;
    }
    return static_cast<unsigned>(d);
  };
  // The digits 123 with sign C in 2 bytes give 3C here, then 12 in the byte before it. Digits that
  // find no room are dropped from the left.
  out[len - 1] = static_cast<unsigned char>((digit() << 4) | (sign & 0x0F));
  for (int i = len - 2; i >= 0 && more; --i) {
    // Two separate statements fix the order of the calls: the digit further right comes first and
    // belongs in the low half.
    const unsigned low = digit();
    const unsigned high = digit();
    out[i] = static_cast<unsigned char>((high << 4) | low);
  }
}

// This digit source does not report an end: after the last digit it goes on yielding 0, so len
// alone stops the packing. 12345 in 2 bytes keeps 345.
void packMagnitude(uint32_t magnitude, void* field, int len, unsigned sign) {
  packDigits(bytes(field), len, sign, [&magnitude]() {
    const int d = static_cast<int>(magnitude % 10);
    magnitude /= 10;
    return d;
  });
}

uint32_t magnitudeOf(int32_t value) {
  // Negating in unsigned arithmetic also works for the smallest int32_t, whose magnitude
  // 2147483648 has no positive int32_t form.
  return value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
}

// Digits of a scaled magnitude into `width` characters: a sign character, then
// width-1 digits, with '.' placed before the last `scale` digits.
int writeDblInt(uint64_t magnitude, bool negative, char* out, int width) {
  // With no room even for the sign nothing is written, but the sign is still returned. The point
  // is set by placePoint, which the callers run afterwards.
  if (width < 1) return negative ? -1 : 1;
  out[0] = negative ? '-' : ' ';
  char* digits = out + 1;
  const int count = width - 1;
  // The low word is turned into digits by division, then each set bit of the high word adds its
  // power of two as decimal text. For 2^32 + 5 the digits first read 5, and bit 0 adds 4294967296
  // to give 4294967301. Sums too long for count digits lose their leading ones.
  uint32_t low = static_cast<uint32_t>(magnitude);
  for (int i = count - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + low % 10);
    low /= 10;
  }
  const uint32_t high = static_cast<uint32_t>(magnitude >> 32);
  for (int bit = 0; bit < 32; ++bit) {
    if (high & (1u << bit)) mAddDec(digits, powersOf2[bit].text, count, powersOf2[bit].len);
  }
  return negative ? -1 : 1;
}

void placePoint(char* out, int width, int scale) {
  // The digits before the point move one place left (the first is dropped).
  const int pointAt = width - scale - 1;
  // With width 6 and scale 2, " 01234" has pointAt 3 and becomes " 12.34". A scale that leaves no
  // place for the point after the sign character changes nothing.
  if (scale <= 0 || pointAt < 1) return;
  std::memmove(out + 1, out + 2, static_cast<size_t>(pointAt - 1));
  out[pointAt] = '.';
}

}  // namespace

// The old mode is returned so that a caller can put it back.
int msetEbcdic(int flag) {
  const int previous = bRtnEbcdic;
  bRtnEbcdic = flag;
  return previous;
}

// ---- Packed decimal ----

int32_t mstintpk(int32_t value, void* field, int len) {
  packMagnitude(magnitudeOf(value), field, len, value < 0 ? 0xD : 0xC);
  return value;
}

uint32_t mstuintpk(uint32_t value, void* field, int len) {
  packMagnitude(value, field, len, 0xF);
  return value;
}

int32_t mldintpk(const void* field, int len) {
  if (len <= 0) return 0;
  const unsigned char* p = bytes(field);
  uint32_t v = 0;  // more digits than an int holds wrap
  for (int i = 0; i < len; ++i) {
    v = v * 10 + (p[i] >> 4);
    // The low half of the last byte is the sign, not a digit: 12 3D gives 123, negated to -123. A
    // sign half other than D counts as positive.
    if (i < len - 1) v = v * 10 + (p[i] & 0x0F);
  }
  if ((p[len - 1] & 0x0F) == 0xD) v = 0u - v;
  return static_cast<int32_t>(v);
}

char* mldstrpk(const void* field, int len, char* out) {
  char* o = out;
  if (len > 0) {
    const unsigned char* p = bytes(field);
    *o++ = (p[len - 1] & 0x0F) == 0xD ? '-' : ' ';
    for (int i = 0; i < len; ++i) {
      *o++ = static_cast<char>('0' + (p[i] >> 4));
      // 12 3D becomes "-123". Leading zeros are kept, so the text has 2*len characters before the
      // NUL.
      if (i < len - 1) *o++ = static_cast<char>('0' + (p[i] & 0x0F));
    }
  }
  *o = '\0';
  return out;
}

int mnpstr(const void* pk, int scale, int len, int digits, char* out) {
  char* o = out;
  if (len <= 0) {
    *o = '\0';
    return 1;
  }
  const unsigned char* p = bytes(pk);
  if ((p[len - 1] & 0x0F) == 0xD) *o++ = '-';
  const int all = 2 * len - 1;
  // The digits are counted from the left end of the field, so a smaller count leaves out the
  // rightmost ones.
  const int count = (digits >= 1 && digits <= all) ? digits : all;
  // With as many digits as decimals there is no integer digit, so a zero is written ahead of the
  // point.
  if (count == scale) *o++ = '0';
  // With an odd count the first digit is a high half; with an even count it
  // is the low half of the first byte.
  int half = (count % 2 == 1) ? 0 : 1;
  bool leading = true;
  for (int left = count; left > 0; --left, ++half) {
    const unsigned char b = p[half / 2];
    const int d = (half % 2 == 0) ? (b >> 4) : (b & 0x0F);
    if (left == scale) {
      *o++ = '.';
      leading = false;
    }
    // Leading zeros are dropped, but the last digit is kept so that zero still prints as "0". 00
    // 12 3C with 5 digits and scale 2 skips two zeros and gives "1.23".
    if (leading && d == 0 && left > 1) continue;
    leading = false;
    *o++ = static_cast<char>('0' + d);
  }
  *o = '\0';
  return 1;
}

int mstrnp(const char* str, void* out, int scale, int len, int isSigned) {
  DecimalDigits digits(str, scale);
  unsigned sign = 0xF;
  // An unsigned field gets sign F even when the text has a '-'. Signed "-12.5" with scale 2 in 3
  // bytes becomes 01 25 0D.
  if (isSigned) sign = digits.negative() ? 0xD : 0xC;
  packDigits(bytes(out), len, sign, [&digits]() { return digits.next(); });
  return 1;
}

const char* mststrpk(const char* str, void* out, int len) {
  const unsigned sign = std::strchr(str, '-') ? 0xD : 0xC;
  // No scaling here: characters that are not digits are passed over, so "1.5" is packed as 15.
  int cursor = static_cast<int>(std::strlen(str)) - 1;
  packDigits(bytes(out), len, sign, [&]() {
    while (cursor >= 0) {
      const unsigned char c = static_cast<unsigned char>(str[cursor--]);
      if (isDigit(c)) return c - '0';
    }
    return -1;
  });
  return str;
}

// ---- Display digits ----

int32_t mstintuc(int32_t value, void* field, int len) {
  if (len <= 0) return value;
  unsigned char* p = bytes(field);
  uint32_t magnitude = magnitudeOf(value);
  // The field is filled from the right with leading zeros; digits beyond len are lost.
  for (int i = len - 1; i >= 0; --i) {
    p[i] = static_cast<unsigned char>('0' + magnitude % 10);
    magnitude /= 10;
  }
  if (value < 0) {
    // For -123 in 4 bytes the digits are "0123"; EBCDIC mode makes the last byte 'L', the other
    // mode sets bit 0x40 and turns '3' into 's'.
    if (bRtnEbcdic) {
      p[len - 1] = static_cast<unsigned char>(kNegativeDigits[p[len - 1] - '0']);
    } else {
      p[len - 1] |= 0x40;
    }
  }
  return value;
}

int32_t mldintuc(const void* field, int len) {
  if (len < 1) return 0;
  const unsigned char* p = bytes(field);
  uint32_t v = 0;
  bool negative = false;
  for (int i = 0; i < len; ++i) {
    const unsigned char c = p[i];
    // Blanks, control bytes and bytes with the top bit set are skipped.
    if (static_cast<signed char>(c) < 0x21 || c == ',' || c == '.' || c == '+') continue;
    if (c == '-') {
      negative = true;
      continue;
    }
    // Each byte that gets this far takes one decimal place, even when its low half is above 9 and
    // adds nothing.
    v *= 10;
    // The tables must be tried before the low-half rule below: 'A' has bit 0x40 set and would
    // otherwise read as -1 instead of +1, and the low half of 'J' is no digit at all.
    if (i == len - 1 && !isDigit(c)) {
      const int pos = overpunchIndex(kPositiveDigits, c);
      const int neg = overpunchIndex(kNegativeDigits, c);
      if (pos >= 0) {
        v += static_cast<uint32_t>(pos);
        continue;
      }
      if (neg >= 0) {
        v += static_cast<uint32_t>(neg);
        negative = true;
        continue;
      }
    }
    // "012s" ends here with digit 3 and bit 0x40 set, giving -123.
    if ((c & 0x0F) <= 9) {
      v += c & 0x0F;
      if (c & 0x40) negative = true;
    }
  }
  return static_cast<int32_t>(negative ? 0u - v : v);
}

int mnupstr(const void* disp, int scale, int len, char* out) {
  char* o = out;
  if (len <= 0) {
    *o = '\0';
    return 1;
  }
  const unsigned char* p = bytes(disp);
  int first = 0;
  int end = len;  // digits are p[first .. end)
  const unsigned char last = p[len - 1];
  int lastDigit = -1;  // decoded last digit when it carries the sign
  // The sign is looked for in a fixed order: overpunched last byte, separate trailing sign,
  // separate leading sign, then bit 0x40. The overpunch letters also have bit 0x40 set, so testing
  // that bit first would make the positive ones negative.
  if (overpunchIndex(kNegativeDigits, last) >= 0) {
    *o++ = '-';
    lastDigit = overpunchIndex(kNegativeDigits, last);
  } else if (overpunchIndex(kPositiveDigits, last) >= 0) {
    lastDigit = overpunchIndex(kPositiveDigits, last);
  } else if (last == '+' || last == '-') {
    if (last == '-') *o++ = '-';
    end = len - 1;
  } else if (p[0] == '+' || p[0] == '-') {
    if (p[0] == '-') *o++ = '-';
    first = 1;
  } else if (last & 0x40) {
    *o++ = '-';
  }
  // A '.' in the field itself takes precedence over scale, which otherwise fixes where the point
  // goes.
  bool explicitPoint = std::memchr(p + first, '.', static_cast<size_t>(end - first)) != nullptr;
  bool leading = true;
  for (int i = first; i < end; ++i) {
    const unsigned char c = p[i];
    const int left = end - i;
    if (c == '+') continue;
    if (c == '.' || (!explicitPoint && left == scale)) {
      // If no digit has been written yet, a zero goes in front of the point.
      if (leading) *o++ = '0';
      *o++ = '.';
      leading = false;
      if (c == '.') continue;
    }
    int d;
    // The sign byte's digit was decoded above, as its low half need not hold it. "0012L" with
    // scale 2 writes '-', skips two zeros and ends as "-1.23".
    if (i == len - 1 && lastDigit >= 0) {
      d = lastDigit;
    } else if (c == ' ' || c == '\0') {
      d = 0;
    } else {
      d = (c & 0x0F) <= 9 ? (c & 0x0F) : 0;
    }
    if (leading && d == 0 && left > 1) continue;
    leading = false;
    *o++ = static_cast<char>('0' + d);
  }
  *o = '\0';
  return 1;
}

int mstrnup(const char* str, void* out, int scale, int len, int isSigned, int signMode, int ebcdic) {
  if (len <= 0) return 1;
  unsigned char* p = bytes(out);
  const bool explicitPoint = scale < 0;
  if (scale < 0) scale = -scale;
  // Positions the text does not reach stay '0', which supplies the leading zeros.
  std::memset(p, '0', static_cast<size_t>(len));

  DecimalDigits digits(str, scale);
  const bool negative = isSigned && digits.negative();
  const bool leadingSign = isSigned && signMode == 'L';
  // Mode '-' has its own sign byte only outside EBCDIC; with ebcdic set the sign is overpunched on
  // the last digit.
  const bool trailingSign = isSigned && (signMode == 'T' || (signMode == '-' && !ebcdic));
  const int begin = leadingSign ? 1 : 0;
  const int end = trailingSign ? len - 1 : len;  // digits go to p[begin .. end)

  int pos = end - 1;
  // DecimalDigits pads or cuts the fraction to exactly scale digits, so next() cannot return -1 in
  // this loop.
  for (int i = 0; i < scale && pos >= begin; ++i, --pos) p[pos] = static_cast<unsigned char>('0' + digits.next());
  // "12.5" with scale -2 in 6 unsigned bytes gives "012.50": the two fraction digits, the point,
  // then the integer part to its left.
  if (explicitPoint && pos >= begin) p[pos--] = '.';
  for (int d = digits.next(); d >= 0 && pos >= begin; d = digits.next(), --pos) {
    p[pos] = static_cast<unsigned char>('0' + d);
  }

  // When a separate sign uses up the only byte there is no digit position, and p[end - 1] could
  // lie before the field.
  if (!isSigned || end <= begin) return 1;
  unsigned char& lastDigit = p[end - 1];
  if (leadingSign) {
    p[0] = negative ? '-' : '+';
  } else if (trailingSign) {
    // Mode 'T' marks both signs, while mode '-' leaves a blank for a value that is not negative.
    p[len - 1] = negative ? '-' : (signMode == 'T' ? '+' : ' ');
  } else if (ebcdic) {
    if (isDigit(lastDigit)) {
      lastDigit = static_cast<unsigned char>((negative ? kNegativeDigits : kPositiveDigits)[lastDigit - '0']);
    }
  } else if (negative && isDigit(lastDigit)) {
    lastDigit = static_cast<unsigned char>(lastDigit + 0x40);  // '0'..'9' become 'p'..'y'
  }
  return 1;
}

// ---- Scaled 64-bit values ----

int mStrDblInt(void* out, const char* str, int len, int scale) {
  uint64_t v = 0;  // wraps like the two-word arithmetic it stands for
  bool negative = false;
  bool inFraction = false;
  int fraction = 0;
  for (int i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(str[i]);
    if (c <= ' ' || c == 0x7F || c == ',') continue;
    if (c == '.') {
      inFraction = true;
      continue;
    }
    if (c == '-') {
      negative = true;
      continue;
    }
    if ((c & 0x0F) > 9) continue;
    v = v * 10 + (c & 0x0F);
    if (inFraction) ++fraction;
  }
  // Missing decimals are added, surplus ones are kept: with scale 2, "1.5" gives 150 but "1.234"
  // gives 1234.
  for (; fraction < scale; ++fraction) v *= 10;
  if (len > 0) {
    // A last character such as 's' has already added its digit 3 above; its bit 0x40 now makes the
    // value negative.
    const unsigned char lastChar = static_cast<unsigned char>(str[len - 1]);
    if ((lastChar & 0x40) && (lastChar & 0x0F) <= 9) negative = true;
  }
  // One 64-bit big-endian store yields the two words in the expected order, high word first.
  mstlonglong(static_cast<int64_t>(negative ? 0 - v : v), out);
  return negative ? -1 : 1;
}

int mDblIntStr(const void* in, char* out, int width, int scale) {
  const uint64_t raw = static_cast<uint64_t>(mldlonglong(in));
  const bool negative = (raw >> 63) != 0;
  const int sign = writeDblInt(negative ? 0 - raw : raw, negative, out, width);
  // The value 150 with width 6 and scale 2 is first " 00150" and then " 01.50".
  placePoint(out, width, scale);
  return sign;
}

void mAddDec(char* a, const char* b, int alen, int blen) {
  int carry = 0;
  for (int k = 0; k < alen; ++k) {
    // Once b is used up and nothing is carried, the rest of a cannot change. "0099" plus "7"
    // carries twice and gives "0106"; a carry out of the leftmost digit is lost.
    if (k >= blen && carry == 0) break;
    char& digit = a[alen - 1 - k];
    int sum = (digit - '0') + carry;
    if (k < blen) sum += b[blen - 1 - k] - '0';
    carry = sum / 10;
    digit = static_cast<char>('0' + sum % 10);
  }
}

int mcompstr(const void* comp, int scale, int len, int isSigned, char* out) {
  const unsigned char* p = bytes(comp);
  if (len > 8) {
    p += len - 8;
    len = 8;
  }
  uint64_t raw = 0;
  if (len > 0) {
    raw = static_cast<uint64_t>(mldllv(p, len));
    // mldllv does not extend the sign, so it is done here: FF 38 becomes -200. At 8 bytes no bits
    // are left to fill and the shift by 64 would be undefined.
    if (isSigned && (p[0] & 0x80) && len < 8) raw |= ~uint64_t{0} << (8 * len);
  }
  // An unsigned field keeps its full 64-bit magnitude.
  const bool negative = isSigned && (raw >> 63) != 0;
  // One sign and 39 digits are more than a 64-bit magnitude needs, so the leading characters are
  // zeros that the loop below strips.
  char text[40];
  writeDblInt(negative ? 0 - raw : raw, negative, text, sizeof text);
  placePoint(text, sizeof text, scale);

  char* o = out;
  if (negative) *o++ = '-';
  int i = 0;
  while (i < static_cast<int>(sizeof text) && (text[i] == ' ' || text[i] == '0' || text[i] == '-')) ++i;
  // Stripping stops at the point, so 5 with scale 2 needs this zero to read "0.05".
  if (i < static_cast<int>(sizeof text) && text[i] == '.') *o++ = '0';
  for (; i < static_cast<int>(sizeof text); ++i) *o++ = text[i];
  // For zero without a point the stripping removes everything, so a single "0" is written.
  if (o == out || (o == out + 1 && negative)) {
    o = out;
    *o++ = '0';
  }
  *o = '\0';
  return 1;
}

int mstrcomp(const char* str, void* out, int scale, int len, int isSigned) {
  DecimalDigits digits(str, scale);
  uint64_t v = 0;
  uint64_t weight = 1;
  // Digits come from the right, each worth ten times the one before; the sum wraps modulo 2^64.
  // Signed "-1.25" with scale 2 in 2 bytes gives 125, then -125, stored as FF 83.
  for (int d = digits.next(); d >= 0; d = digits.next()) {
    v += static_cast<uint64_t>(d) * weight;
    weight *= 10;
  }
  if (isSigned && digits.negative()) v = 0 - v;
  if (len > 0) std::memset(out, 0, static_cast<size_t>(len));
  mstllv(static_cast<int64_t>(v), out, len);
  return 1;
}
