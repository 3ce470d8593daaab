// Engine-internal: values that stay out of the log. The session id, what is
// typed into password inputs (also the secure fields of converted screens,
// which are password inputs) and cookie values are shown as "*" in every
// trace line and dump.
#ifndef ZPAGE_SECRET_H
#define ZPAGE_SECRET_H

#include <cstddef>
#include <string>

struct ZpageField;

// True for the name of a variable or posted field whose value is secret: the
// session-id variable, a name containing "pass" or "pwd", or the name of a
// password input of any template compiled in this process. Block subscripts
// ("_1", "_2_3") after a name do not hide it.
bool zpageSecretName(const char* name, size_t len);

// Notes the name of a password input (the compiler calls it for every one).
void zpageNoteSecretName(const char* name, size_t len);

// Hex dump of n bytes of a screen record into the log, with the bytes of the
// fields (of the count in fields) whose names are secret shown as "*".
void zpageDumpScreen(const char* title, const char* data, int n, const ZpageField* fields, int count);

// A Set-Cookie line for the log: the value (after "name=" up to ";") masked.
std::string zpageMaskedCookieLine(const std::string& line);

// Hex dump of n bytes of response header lines into the log, with the value
// of every "Set-Cookie:" line masked as zpageMaskedCookieLine does.
void zpageDumpHeader(const char* title, const char* data, int n);

#endif
