// Engine-internal: hash maps keyed by names compared without regard to case,
// byte by byte through a case mapping of the C library in the current locale.
// With tolower a look-up finds exactly the names strcasecmp (and the
// compiler's caseCmp) calls equal, with toupper those stricmp calls equal, so
// a map can stand in for a scan that compares that way. Names are hashed with
// the process's keyed hash, so that no choice of names crowds a bucket. Keys
// are views of names that the caller keeps alive; a map lives for one read or
// compile, within which the locale does not change.
#ifndef ZPAGE_FOLDED_NAMES_H
#define ZPAGE_FOLDED_NAMES_H

#include <cstddef>
#include <string_view>
#include <unordered_map>

#include "common/case_fold.h"
#include "common/keyed_hash.h"

namespace zpage_internal {

enum class ByteFold { Lower, Upper };   // tolower, toupper

// Hash and equality of names under one fold.
template <ByteFold F>
struct FoldedName {
    static const unsigned char* table() {
        const CaseFolds& folds = currentCaseFolds();
        return F == ByteFold::Lower ? folds.lower : folds.upper;
    }
    size_t operator()(std::string_view s) const { return static_cast<size_t>(keyedHash(s.data(), s.size(), table())); }
    bool operator()(std::string_view a, std::string_view b) const {
        if (a.size() != b.size()) return false;
        const unsigned char* fold = table();
        for (size_t i = 0; i < a.size(); i++)
            if (fold[static_cast<unsigned char>(a[i])] != fold[static_cast<unsigned char>(b[i])]) return false;
        return true;
    }
};

template <class T, ByteFold F>
using FoldedNameMap = std::unordered_map<std::string_view, T, FoldedName<F>, FoldedName<F>>;

}  // namespace zpage_internal

#endif
