// The C library's case mappings in the current locale as tables of the 256
// byte values, for hashing names that a comparison through toupper or
// tolower finds equal. The locale may change while a program runs (the user
// look-up sets it from LANG): the tables follow it, and their epoch tells an
// index whose keys were made under an earlier mapping.
#ifndef ZAT_COMMON_CASE_FOLD_H
#define ZAT_COMMON_CASE_FOLD_H

#include <cstdint>

struct CaseFolds {
  unsigned char upper[256];  // toupper of each byte
  unsigned char lower[256];  // tolower of each byte
  uint32_t epoch;            // changes whenever the tables do
};

// The tables of the locale in force now.
const CaseFolds& currentCaseFolds();

#endif
