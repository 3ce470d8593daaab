// Test and benchmark helper: names that crowd one bucket of the engine's name
// indexes as they were hashed before the hash was keyed (a fixed FNV-1a or
// multiplicative mix that anyone could compute offline). The old hashes live
// here only to make such names; the engine no longer uses them.
//
//   PostedNames(n)  the input table's index by posted name
//   XmlNames(n, b)  the XML reader's name map with b buckets
//   VarNames(n)     the index of the variables and of a field table
//   StdHashNames(n) std::hash of a string (libstdc++, 64 bits), whatever
//                   its seed
//
// Each gives n distinct names of one length that the name rule and the XML
// reader's comparison both find different, made of capitals and digits
// (lower case and digits for XML), all landing in the bucket of the first.
#ifndef ZATWEB_TESTS_SUPPORT_COLLIDING_NAMES_H
#define ZATWEB_TESTS_SUPPORT_COLLIDING_NAMES_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace colliding {

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// The bits of the bucket number of an index of n names whose buckets are a
// power of two, at least 64, at least one per name.
inline int BucketBits(size_t n) {
    int bits = 6;
    while ((size_t{1} << bits) < n) bits++;
    return bits;
}

// n names of prefix and `width` characters from alphabet, the last varying
// fastest, whose old hash keeps the first's value. The hash is taken byte by
// byte: step(state, byte, place) from start, then keyOf(state).
template <class Step, class Finish>
std::vector<std::string> Search(size_t n, const std::string& prefix, const char* alphabet, int width, uint64_t start,
                                 Step step, Finish keyOf) {
    const size_t base = strlen(alphabet);
    std::vector<std::string> names;
    std::string s = prefix + std::string(static_cast<size_t>(width), alphabet[0]);
    std::vector<size_t> digit(static_cast<size_t>(width), 0);
    bool haveTarget = false;
    uint64_t target = 0;
    for (;;) {
        // The state before the last character, then each last character.
        uint64_t h = start;
        for (size_t i = 0; i + 1 < s.size(); i++) h = step(h, static_cast<unsigned char>(s[i]), i);
        for (size_t d = 0; d < base; d++) {
            uint64_t key = keyOf(step(h, static_cast<unsigned char>(alphabet[d]), s.size() - 1));
            if (!haveTarget) {
                target = key;
                haveTarget = true;
            }
            if (key != target) continue;
            s.back() = alphabet[d];
            names.push_back(s);
            if (names.size() == n) return names;
        }
        // The next run of the last character: carry into those before it.
        size_t i = static_cast<size_t>(width) - 1;
        while (i-- > 0) {
            if (++digit[i] < base) break;
            digit[i] = 0;
        }
        if (i == SIZE_MAX) return names;   // the width is used up
        for (size_t k = 0; k + 1 < static_cast<size_t>(width); k++) s[prefix.size() + k] = alphabet[digit[k]];
    }
}

inline uint64_t FnvStep(uint64_t h, unsigned char c, size_t) { return (h ^ c) * kFnvPrime; }

// The input table's old key: FNV-1a over the bytes folded by the name rule
// (capitals and digits fold to themselves), 32 bits kept.
inline std::vector<std::string> PostedNames(size_t n) {
    const uint64_t mask = (uint64_t{1} << BucketBits(n)) - 1;
    return Search(n, "P", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 7, kFnvOffset, FnvStep,
                  [mask](uint64_t h) { return ((h >> 32) ^ h) & mask; });
}

// The XML reader's old hash: FNV-1a (from an offset of its own) over the
// bytes folded by tolower, mixed as h ^ h >> 29, taken modulo the map's
// bucket count (a prime; Barrett's reduction keeps the search quick).
inline std::vector<std::string> XmlNames(size_t n, uint64_t buckets) {
    const uint64_t inverse = ~uint64_t{0} / buckets;
    return Search(n, "e", "abcdefghijklmnopqrstuvwxyz0123456789", 7, 1469598103934665603ull, FnvStep,
                  [buckets, inverse](uint64_t h) {
                      uint64_t x = h ^ (h >> 29);
                      uint64_t q = static_cast<uint64_t>((static_cast<unsigned __int128>(x) * inverse) >> 64);
                      uint64_t r = x - q * buckets;
                      return r >= buckets ? r - buckets : r;
                  });
}

// The variables' old key: eight bytes at a time (capitals and digits fold to
// themselves) as a little-endian word w, mixed into h = length as
// h = (h ^ w) * 0x9E3779B97F4A7C15, h ^= h >> 29, then the length mixed in
// the same way; 32 bits kept. A name of eight bytes is one word, built here a
// byte at a time.
inline std::vector<std::string> VarNames(size_t n) {
    const uint64_t mask = (uint64_t{1} << BucketBits(n)) - 1;
    auto mix = [](uint64_t h, uint64_t w) {
        h = (h ^ w) * 0x9E3779B97F4A7C15ull;
        return h ^ (h >> 29);
    };
    return Search(
        n, "V", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 7, 0,
        [](uint64_t word, unsigned char c, size_t place) { return word | static_cast<uint64_t>(c) << (8 * place); },
        [mask, mix](uint64_t word) {
            uint64_t h = mix(mix(8, word), 8);
            return ((h >> 32) ^ h) & mask;
        });
}

// libstdc++'s hash of a string of 64-bit words w: h = seed ^ length * M,
// then per word h = (h ^ D(w)) * M with D(w) = S(w * M) * M, S(v) = v ^ v >>
// 47. D is a bijection, so for any word w there is a w' with D(w') = D(w) ^
// 2^63; a pair of such words changes only the top bit of h, which the
// multiplication keeps there, and a second pair clears it again, whatever
// the seed. Names of 16 pairs of two words each (256 bytes, whatever n),
// every pair either (w1, w2) or (w1', w2'), hash alike. Their bytes are
// printable ASCII other than lower case letters, "-", quotes, "&", "<", ">",
// "=" and "/" (so that an attribute value holds them as they are and the
// name rule keeps them), or above 0x9f (which such pairs of ASCII words
// cannot do without).
inline std::vector<std::string> StdHashNames(size_t n) {
    constexpr uint64_t M = (uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
    uint64_t inverse = M;
    for (int i = 0; i < 6; i++) inverse *= 2 - M * inverse;   // M * inverse = 1
    auto S = [](uint64_t v) { return v ^ (v >> 47); };        // its own inverse
    auto D = [&](uint64_t w) { return S(w * M) * M; };
    auto undoD = [&](uint64_t d) { return S(d * inverse) * inverse; };
    auto kept = [](unsigned char c) {
        return c >= 0xa0 || (c > ' ' && c < 0x7f && !(c >= 'a' && c <= 'z') && !strchr("-\"'&<>=/", c));
    };
    auto keptWord = [&](uint64_t w) {
        for (int i = 0; i < 8; i++)
            if (!kept(static_cast<unsigned char>(w >> (8 * i)))) return false;
        return true;
    };
    std::string alphabet;
    for (int c = 1; c < 256; c++)
        if (kept(static_cast<unsigned char>(c))) alphabet += static_cast<char>(c);
    const int bits = 16;                 // up to 65,536 names
    std::vector<uint64_t> word, other;   // 2 per bit: w and w'
    uint64_t state = 0x9E3779B97F4A7C15ull;
    while (word.size() < size_t(2 * bits)) {
        uint64_t w = 0;
        for (int i = 0; i < 8; i++) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            w |= uint64_t{static_cast<unsigned char>(alphabet[(state >> 33) % alphabet.size()])} << (8 * i);
        }
        uint64_t w2 = undoD(D(w) ^ (uint64_t{1} << 63));
        if (!keptWord(w2)) continue;
        word.push_back(w);
        other.push_back(w2);
    }
    std::vector<std::string> names;
    for (size_t m = 0; m < n && m < (size_t{1} << bits); m++) {
        std::string s;
        for (size_t i = 0; i < word.size(); i++) {
            uint64_t w = (m >> (i / 2) & 1) ? other[i] : word[i];
            for (int b = 0; b < 8; b++) s += static_cast<char>(w >> (8 * b));
        }
        names.push_back(s);
    }
    return names;
}

}  // namespace colliding

#endif
