// Process-wide settings of the web page engine: the server root and the
// conversions between absolute and server-relative paths, the name of the
// session-id variable, the environment assignments every request gets, and the
// derived LOCALHTTP / LOCALHTTPS variables that templates use for links back to
// the same server.
#ifndef ZPAGE_SETTINGS_H
#define ZPAGE_SETTINGS_H

// Sets the server root (one "/" is appended when missing) and returns the
// current root; null only returns it. A root that does not fit (199 characters
// with its "/") is refused and logged; the old root stays.
const char* zPageServerRoot(const char* dir);

// The server root followed by path, every run of "/" reduced to one; the
// inverse of zPageRelDir for every template file, decided by the files alone
// (never by what a process has loaded): a path beginning with "/" or "."
// that names a regular file stays as it is, and when root + path is no
// regular file but root + "htx/" + path is, that is the result.
// Points to a buffer that the next call overwrites. A result of 256
// characters or more is refused: the empty string is returned and logged.
const char* zPageAbsDir(const char* path);

// Null for null; for a path under the server root the rest after it (skipping a
// following "htx/" unless the rest without it names a regular file under the
// root), else the path itself. Points into the argument.
const char* zPageRelDir(const char* path);

// Null returns the current session-id variable name ("SID" at start); else the
// name is stored and returned. A name of 32 characters or more is refused and
// logged; the current name is returned.
const char* zPageSidName(const char* name);

// Stores "NAME=value" for every later request (24 slots; a text already stored
// takes no second slot). Returns 1 when it is stored, 0 when it was refused
// (table full, no "=", or null), which is logged.
int zPageSaveEnvVar(const char* assignment);
// Whether every slot holds an assignment (a new one is refused).
bool zPageEnvVarsFull();
// The stored text of slot index (0 to 23), or null.
const char* zPageGetEnvVars(int index);
// Forgets every stored assignment and removes its variable from the environment
// (a configuration reload stores the new set afterwards).
void zPageClearEnvVars();
// Puts the stored assignments into the environment, then LOCALHTTP and
// LOCALHTTPS derived from the request's host and port unless stored ones exist.
void zPageSetEnvVars();

// Records the program path (used by the heap-check report).
void saveBinaryName(const char* path);

// Directory settings read by nothing at present; null or a path of 256
// characters or more leaves them empty.
void zPageSetSecureDir(const char* dir);
void zPageSetImageDir(const char* dir);

// Heap-consistency report handler (status of the C library's heap check): logs
// the kind of damage and a symbolic back trace.
void memCheckError(int status);

#endif
