// Case-insensitive comparison and search, and lower-casing, in the current
// locale.
#ifndef ZAT_COMMON_STRCASE_H
#define ZAT_COMMON_STRCASE_H

#include <cstddef>

// Compares after upper-casing; returns the difference of the upper-cased
// characters at the first difference or at the end of either string.
int stricmp(const char* a, const char* b);
// As stricmp, looking at no more than n characters (0 for n of 0).
int strnicmp(const char* a, const char* b, size_t n);
// First position in `text` where `sought` matches without regard to case, or
// nullptr; an empty `sought` gives nullptr.
const char* stristr(const char* text, const char* sought);
char* stristr(char* text, const char* sought);
// Lower-cases n characters in place (n below 0: up to the NUL); returns str.
char* to_lower(char* str, int n);

#endif
