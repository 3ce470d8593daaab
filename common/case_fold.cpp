#include "common/case_fold.h"

#include <cctype>
#include <clocale>
#include <string>

namespace {

#if defined(__GLIBC__)
// The table toupper reads. Every change of the character types moves it, and
// glibc keeps a locale's tables once setlocale has taken them, so one address
// stays one mapping for the life of the process.
bool characterTypesChanged() {
  static const void* seen = nullptr;
  const void* now = *__ctype_toupper_loc();
  if (now == seen) return false;
  seen = now;
  return true;
}
#else
bool characterTypesChanged() {
  static std::string seen;
  static bool looked = false;
  const char* name = std::setlocale(LC_CTYPE, nullptr);
  std::string now = name != nullptr ? name : "";
  if (looked && now == seen) return false;
  looked = true;
  seen = now;
  return true;
}
#endif

}  // namespace

const CaseFolds& currentCaseFolds() {
  static CaseFolds folds{};
  if (characterTypesChanged()) {
    for (int b = 0; b < 256; ++b) {
      folds.upper[b] = static_cast<unsigned char>(std::toupper(b));
      folds.lower[b] = static_cast<unsigned char>(std::tolower(b));
    }
    ++folds.epoch;
  }
  return folds;
}
