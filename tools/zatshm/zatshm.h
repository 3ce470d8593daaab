// zatshm: System V shared memory on the gateway host, and the gateway's
// session table in readable form.
#ifndef ZATSHM_H
#define ZATSHM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// A segment id as typed: decimal digits only, within int.  False for
// anything else (nothing is then dumped or removed).
bool zatshmParseId(const char* text, int* id);

// The time since a last access: "     mm:ss" below an hour, else "hhhh:mm:ss".
std::string elapsedTime(uint32_t seconds);

// The report of a session table image of size bytes (a copy of the
// segment).  Never reads outside the image: entries beyond its size are
// not shown.  loggerPid 0: no logger line.
void zatshmDecodeTable(FILE* out, const unsigned char* image, size_t size, int loggerPid);

// One line of "ipcs -m": true with id and key for a segment line.
bool zatshmParseIpcsLine(const char* line, int* id, unsigned* key);

// The listing of all segments to out; 0, or -1 when "ipcs -m" cannot be
// started or a listed segment cannot be looked at.
int zatshmList(FILE* out);

#endif
