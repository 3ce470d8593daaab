// The hash of every index keyed by names that a browser, the host or a file
// chooses: SipHash-1-3 under a 128-bit key drawn from the system's random
// source once per process. No one outside knows the key, so no choice of
// names can be made to crowd one bucket of an index.
#ifndef ZAT_COMMON_KEYED_HASH_H
#define ZAT_COMMON_KEYED_HASH_H

#include <cstddef>
#include <cstdint>
#include <string_view>

// The hash of the n bytes at p. With a fold, each byte is hashed as
// fold[byte], so that names a comparison through that table finds equal hash
// alike.
uint64_t keyedHash(const char* p, size_t n, const unsigned char* fold = nullptr);

// For unordered containers of names taken as they are. Not noexcept, so that
// the standard library keeps each element's hash (as it does for strings)
// instead of hashing it again at every rehash.
struct KeyedHash {
  size_t operator()(std::string_view s) const {
    return static_cast<size_t>(keyedHash(s.data(), s.size()));
  }
};

#endif
