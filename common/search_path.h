// Finding an executable (or merely existing) file by name along a search path.
#ifndef ZAT_COMMON_SEARCH_PATH_H
#define ZAT_COMMON_SEARCH_PATH_H

// 1 when the last file found has the sticky bit (01000) set, else 0.
extern int stickyBit;

// Returns the path of the program file, or nullptr. The result lives in one
// buffer that the next search overwrites.
//
// A name beginning with "." or "/" is taken as it is (found when it exists and
// is not a directory). Otherwise "./name" is tried, then each directory of the
// ":"-separated `path` (when nullptr: ZATPATH, else PATH). A name ending in
// ".int" or ".gnt" only has to exist; any other has to be a regular file with
// the required permissions. A name or directory too long for the result is
// never cut: it is not found (logged).
//
// With prog nullptr the cache of the last five names is emptied and switched on.
char* searchPath(const char* prog, const char* path);

// true (the default): owner r-x, group r-x, others --x are required;
// false: owner r--, group r--, others r-- (readable only).
void setExecRequired(int mode);

// Tries prog with each extension of the ":"-separated list `exts` (read up to
// its 23rd character) as "prog.ext"; an empty element tries the bare name.
// Copies the extension that matched ("" for the bare name) into `matched`
// (REQUIRES: 24 bytes) when given. Without a list this is searchPath; an empty
// list finds nothing.
char* searchPathExt(const char* prog, const char* path, const char* exts, char* matched = nullptr);

#endif
