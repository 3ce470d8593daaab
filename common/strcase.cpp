/*
 * Case-blind comparison and search pass each character through upper, while to_lower rewrites its
 * buffer in place. Nothing is allocated: stristr returns a position in the text it was given.
 */
#include "common/strcase.h"

#include <cctype>

namespace {

// The cast is needed because toupper is undefined for negative values other than EOF, which a
// plain char can hold.
int upper(char c) { return std::toupper(static_cast<unsigned char>(c)); }

}  // namespace

int strnicmp(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const int ua = upper(a[i]);
    const int ub = upper(b[i]);
    if (ua != ub || a[i] == '\0' || b[i] == '\0') return ua - ub;
  }
  return 0;
}

int stricmp(const char* a, const char* b) { return strnicmp(a, b, static_cast<size_t>(-1)); }

const char* stristr(const char* text, const char* sought) {
  if (*sought == '\0') return nullptr;
  for (const char* t = text; *t != '\0'; ++t) {
    // The NUL ending text equals no character of sought, so the scan stops there.
    size_t i = 0;
    while (sought[i] != '\0' && upper(t[i]) == upper(sought[i])) ++i;
    if (sought[i] == '\0') return t;
  }
  return nullptr;
}

char* stristr(char* text, const char* sought) {
  return const_cast<char*>(stristr(static_cast<const char*>(text), sought));
}

char* to_lower(char* str, int n) {
  for (int i = 0; n < 0 ? str[i] != '\0' : i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(str[i]);
    if (std::isupper(c)) str[i] = static_cast<char>(std::tolower(c));
  }
  return str;
}
