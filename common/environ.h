// An environment that the library manages itself, so that entries can be
// added, replaced and removed while child processes inherit them. Kept in
// their own namespace: they must never stand in for the C library's routines.
#ifndef ZAT_COMMON_ENVIRON_H
#define ZAT_COMMON_ENVIRON_H

namespace zat {

// Adds or replaces the entry "NAME=value". The string itself becomes the entry
// and must stay valid while it is in the environment. Returns 0, or -1 when
// memory runs out or the string has no "=".
int putenv(char* string);

// Removes the entry of that name. Returns 0, or -1 when there is none.
int unsetenv(const char* name);

}  // namespace zat

#endif
