#include "common/environ.h"

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace zat {
namespace {

// The entry array the library allocated, and its number of slots (without the
// terminator).
char** ownArray = nullptr;
size_t ownSlots = 0;

size_t countEntries() {
  size_t n = 0;
  while (environ != nullptr && environ[n] != nullptr) ++n;
  return n;
}

// Makes sure environ is our own array with room for one more entry. Returns
// the number of entries, or -1 when memory runs out (nothing changed then).
long prepare() {
  if (ownArray != nullptr && environ != ownArray) {
    // Someone replaced the environment: our array is no longer in use.
    std::free(ownArray);
    ownArray = nullptr;
    ownSlots = 0;
  }
  const size_t n = countEntries();
  if (ownArray == nullptr) {
    const size_t slots = n + 9;
    char** fresh = static_cast<char**>(std::calloc(slots + 1, sizeof(char*)));
    if (fresh == nullptr) return -1;
    if (n > 0) std::memcpy(fresh, environ, n * sizeof(char*));
    ownArray = fresh;
    ownSlots = slots;
    environ = ownArray;
  } else if (ownSlots < n + 2) {
    const size_t slots = n + 9;
    char** grown = static_cast<char**>(std::realloc(ownArray, (slots + 1) * sizeof(char*)));
    if (grown == nullptr) return -1;
    for (size_t i = ownSlots + 1; i <= slots; ++i) grown[i] = nullptr;
    ownArray = grown;
    ownSlots = slots;
    environ = ownArray;
  }
  return static_cast<long>(n);
}

// Index of the entry whose name is `name` (up to its "=" or its end), or -1.
long find(const char* name, size_t n) {
  const size_t nameLen = std::strcspn(name, "=");
  for (size_t i = 0; i < n; ++i) {
    if (std::strncmp(environ[i], name, nameLen) == 0 && environ[i][nameLen] == '=') {
      return static_cast<long>(i);
    }
  }
  return -1;
}

}  // namespace

int putenv(char* string) {
  if (string == nullptr || std::strchr(string, '=') == nullptr) return -1;
  const long n = prepare();
  if (n < 0) return -1;
  const long at = find(string, static_cast<size_t>(n));
  if (at >= 0) {
    environ[at] = string;
  } else {
    environ[n] = string;
    environ[n + 1] = nullptr;
  }
  return 0;
}

int unsetenv(const char* name) {
  if (name == nullptr) return -1;
  const long n = prepare();
  if (n < 0) return -1;
  const long at = find(name, static_cast<size_t>(n));
  if (at < 0) return -1;
  std::memmove(&environ[at], &environ[at + 1], static_cast<size_t>(n - at) * sizeof(char*));
  return 0;
}

}  // namespace zat
