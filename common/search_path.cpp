/*
 * Finds a file by name in the current directory and then along a colon-separated path, and returns
 * its full name in one static buffer. Each candidate is composed in that buffer and tested with
 * stat, so a hit needs no further copying, and the next search overwrites the text a caller still
 * holds. Names without a directory can be answered from a small cache, which stays off until
 * searchPath is called with a null name. The extension search tries its list by calling the plain
 * search for each variant, so the same buffer, cache and permission rules apply.
 */
#include "common/search_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/log.h"

int stickyBit = 0;

namespace {

const size_t kResultSize = 256;
char result[kResultSize];

// Required permission bits for owner, group and others.
mode_t requiredOwner = 0500;
mode_t requiredGroup = 050;
// All bits of a mask must be present. By default owner and group need read and execute, others
// execute alone.
mode_t requiredOther = 01;

// The last five names found, oldest first; off until switched on.
const int kCacheEntries = 5;
const size_t kCacheName = 30;
const size_t kCachePath = 88;
struct CacheEntry {
  char name[kCacheName + 1];
  char path[94];
};
CacheEntry cache[kCacheEntries];
int cacheCount = 0;
bool cacheOn = false;

bool endsWith(const char* s, size_t len, const char* tail) {
  const size_t n = std::strlen(tail);
  return len >= n && std::memcmp(s + len - n, tail, n) == 0;
}

bool inGroups(gid_t gid) {
  if (gid == getegid() || gid == getgid()) return true;
  gid_t groups[32];
  const int n = getgroups(32, groups);
  // With more than 32 groups getgroups returns -1, so this loop does not run and the full list is
  // fetched below.
  for (int i = 0; i < n; ++i) {
    if (groups[i] == gid) return true;
  }
  // More than 32 groups: only the first 32 count.
  if (n < 0) {
    const int all = getgroups(0, nullptr);
    if (all > 32) {
      gid_t* list = static_cast<gid_t*>(std::malloc(sizeof(gid_t) * static_cast<size_t>(all)));
      bool hit = false;
      if (list && getgroups(all, list) == all) {
        for (int i = 0; i < 32 && !hit; ++i) hit = list[i] == gid;
      }
      std::free(list);
      return hit;
    }
  }
  return false;
}

bool permitted(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  mode_t need;
  // The first matching class decides alone: an owner lacking the bits is refused even if group or
  // others have them.
  if (st.st_uid == geteuid() || st.st_uid == getuid()) {
    need = requiredOwner;
  } else if (inGroups(st.st_gid)) {
    need = requiredGroup;
  } else {
    need = requiredOther;
  }
  return (st.st_mode & need) == need;
}

// The file test of a search: ".int" and ".gnt" files only have to exist.
bool qualifies(const char* file, bool existsOnly, struct stat* st) {
  if (stat(file, st) != 0) return false;
  return existsOnly || permitted(*st);
}

char* found(const struct stat& st) {
  stickyBit = (st.st_mode & S_ISVTX) ? 1 : 0;
  return result;
}

// Builds "<dir>/<name>" (dir of dirLen characters) in the result; false when
// it does not fit.
bool compose(const char* dir, size_t dirLen, const char* name, size_t nameLen) {
  // The limit leaves one byte for the NUL, which the last memcpy brings along from name.
  if (dirLen + 1 + nameLen >= kResultSize) return false;
  std::memcpy(result, dir, dirLen);
  result[dirLen] = '/';
  std::memcpy(result + dirLen + 1, name, nameLen + 1);
  return true;
}

void remember(const char* name, size_t nameLen) {
  // Names and paths too long for an entry are not cached; they are simply searched again each
  // time.
  if (!cacheOn || nameLen > kCacheName || std::strlen(result) > kCachePath) return;
  if (cacheCount == kCacheEntries) {
    // A full cache drops its oldest entry by moving the others down.
    std::memmove(&cache[0], &cache[1], sizeof(CacheEntry) * (kCacheEntries - 1));
    --cacheCount;
  }
  std::memcpy(cache[cacheCount].name, name, nameLen + 1);
  std::strcpy(cache[cacheCount].path, result);
  ++cacheCount;
}

const char* cached(const char* name) {
  if (!cacheOn) return nullptr;
  for (int i = 0; i < cacheCount; ++i) {
    if (std::strcmp(cache[i].name, name) == 0) return cache[i].path;
  }
  return nullptr;
}

}  // namespace

void setExecRequired(int mode) {
  if (mode) {
    requiredOwner = 0500;
    requiredGroup = 050;
    requiredOther = 01;
  } else {
    requiredOwner = 0400;
    requiredGroup = 040;
    requiredOther = 04;
  }
}

char* searchPath(const char* prog, const char* path) {
  // A null name empties the cache and switches it on. Call it again after files or paths change,
  // because a cached answer is given without a new stat and whatever path is passed.
  if (prog == nullptr) {
    cacheCount = 0;
    cacheOn = true;
    return nullptr;
  }
  const size_t nameLen = std::strlen(prog);
  const bool existsOnly = nameLen > 4 && (endsWith(prog, nameLen, ".int") || endsWith(prog, nameLen, ".gnt"));
  struct stat st;

  // A name with its own location is not searched for; it only has to exist and not be a directory,
  // with no permission test.
  if (prog[0] == '.' || prog[0] == '/') {
    if (nameLen >= kResultSize) {
      logPrintf("#searchPath: name too long: %.60s...\n", prog);
      return nullptr;
    }
    if (stat(prog, &st) != 0 || S_ISDIR(st.st_mode)) return nullptr;
    std::memcpy(result, prog, nameLen + 1);
    return found(st);
  }

  if (const char* hit = cached(prog)) {
    std::strcpy(result, hit);
    return result;
  }

  if (!compose(".", 1, prog, nameLen)) {
    logPrintf("#searchPath: name too long: %.60s...\n", prog);
    return nullptr;
  }
  // The current directory is tried before the path elements, so a file there wins.
  if (qualifies(result, existsOnly, &st)) {
    remember(prog, nameLen);
    return found(st);
  }

  if (path == nullptr) path = std::getenv("ZATPATH");
  if (path == nullptr) path = std::getenv("PATH");
  if (path == nullptr) return nullptr;
  // Each element names a directory; an empty one stands for the root. A
  // trailing ":" adds nothing.
  for (const char* dir = path; *dir != '\0';) {
    const char* colon = std::strchr(dir, ':');
    const size_t dirLen = colon ? static_cast<size_t>(colon - dir) : std::strlen(dir);
    if (!compose(dir, dirLen, prog, nameLen)) {
      logPrintf("#searchPath: directory too long, skipped: %.60s...\n", dir);
    } else if (qualifies(result, existsOnly, &st)) {
      remember(prog, nameLen);
      return found(st);
    }
    if (colon == nullptr) break;
    dir = colon + 1;
  }
  return nullptr;
}

char* searchPathExt(const char* prog, const char* path, const char* exts, char* matched) {
  if (exts == nullptr) return searchPath(prog, path);
  char list[24];
  // Work on a copy, since each ':' is overwritten with a NUL; at most 23 characters of the list
  // are used.
  std::strncpy(list, exts, 23);
  list[23] = '\0';
  if (list[0] == '\0' || prog == nullptr) return nullptr;

  const size_t progLen = std::strlen(prog);
  for (char* ext = list;;) {
    char* colon = std::strchr(ext, ':');
    if (colon) *colon = '\0';
    const size_t extLen = std::strlen(ext);
    char* hit = nullptr;
    // An empty element stands for the bare name: ":int" tries "prog" first and then "prog.int".
    if (extLen == 0) {
      hit = searchPath(prog, path);
    } else if (progLen + 1 + extLen < kResultSize) {
      char name[kResultSize];
      std::memcpy(name, prog, progLen);
      name[progLen] = '.';
      std::memcpy(name + progLen + 1, ext, extLen + 1);
      hit = searchPath(name, path);
    }
    if (hit) {
      // An extension can be up to 23 characters, so matched needs room for 24 bytes.
      if (matched) std::memcpy(matched, ext, extLen + 1);
      return hit;
    }
    if (colon == nullptr) return nullptr;
    ext = colon + 1;
  }
}
