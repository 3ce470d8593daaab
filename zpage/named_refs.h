// The named character references of HTML ("&eacute;", "&amp", "&NewLine;"):
// what a browser reads them as where they stand in an attribute value.
#ifndef ZPAGE_NAMED_REFS_H
#define ZPAGE_NAMED_REFS_H

#include <cstddef>
#include <cstdint>

struct ZpageNamedRef {
    const char* name;   // as written after the "&", its ";" included when it has one
    uint32_t first;     // the character it stands for
    uint32_t second;    // a second one, or 0
};

// The reference whose name is the longest that the n bytes at text (what
// follows an "&") begin with, as a browser matches them; null when none.
const ZpageNamedRef* zpageNamedRefAt(const char* text, size_t n);

#endif
