// Engine-internal: hash maps keyed by names compared without regard to case,
// byte by byte through a fold of the C library in the current locale. With
// tolower a look-up finds exactly the names strcasecmp (and the compiler's
// caseCmp) calls equal, with toupper those stricmp calls equal, so a map can
// stand in for a scan that compares that way. Keys are views of names that
// the caller keeps alive; the locale must not change while a map is in use.
#ifndef ZPAGE_FOLDED_NAMES_H
#define ZPAGE_FOLDED_NAMES_H

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>

namespace zpage_internal {

inline int lowerByte(int c) { return std::tolower(c); }
inline int upperByte(int c) { return std::toupper(c); }

// Hash and equality of names under one fold.
template <int (*Fold)(int)>
struct FoldedName {
    size_t operator()(std::string_view s) const {
        uint64_t h = 1469598103934665603ull;
        for (unsigned char c : s) h = (h ^ static_cast<uint64_t>(Fold(c))) * 1099511628211ull;
        return static_cast<size_t>(h ^ (h >> 29));
    }
    bool operator()(std::string_view a, std::string_view b) const {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); i++)
            if (Fold(static_cast<unsigned char>(a[i])) != Fold(static_cast<unsigned char>(b[i]))) return false;
        return true;
    }
};

template <class T, int (*Fold)(int)>
using FoldedNameMap = std::unordered_map<std::string_view, T, FoldedName<Fold>, FoldedName<Fold>>;

}  // namespace zpage_internal

#endif
