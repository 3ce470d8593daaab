// The packed local-time record used for log time stamps and date texts.
#ifndef ZAT_COMMON_DATETIME_H
#define ZAT_COMMON_DATETIME_H

#include <cstdint>
#include <ctime>

// Bit fields in declaration order, the first field in the lowest bits of the
// first 32-bit unit.
struct DATETIME {
  uint32_t year : 8;   // years since 1970
  uint32_t month : 4;  // 1 to 12
  uint32_t fill1 : 4;
  uint32_t day : 5;    // 1 to 31
  uint32_t wkday : 3;  // 0 (Sunday) to 6
  uint32_t hours : 5;  // 0 to 23
  uint32_t fill2 : 3;
  uint32_t minutes : 6;
  uint32_t fill3 : 2;
  uint32_t seconds : 6;  // 0 to 60
  uint32_t fill3a : 2;
  uint32_t hundrths : 7;  // 0 to 99
  uint32_t fill4 : 9;
};
static_assert(sizeof(DATETIME) == 8, "DATETIME is two 32-bit units");

// Fills `now` with the local time and returns the time in seconds.
time_t datetime(DATETIME* now);

// Fills `now` from a given time and its microseconds (what datetime does with
// the current time).
void datetimeFrom(DATETIME* now, time_t secs, long usecs);

// Fills `now` from a given time, its microseconds and the local time's
// offset from UTC in seconds, without the C library's time-zone state: what a
// signal handler may call.
void datetimeFromOffset(DATETIME* now, time_t secs, long usecs, long utcOffset);

// Date text of form 0, 1, 2, 3, 6 or 7 into out; no NUL except in form 3.
// Returns the number of characters written (0 for an unknown form).
// REQUIRES: out holds 24 bytes.
int fmtdate(const DATETIME* now, char* out, int form);
// Time text of form 4, 5 or 8 into out (no NUL); returns its length.
int fmttime(const DATETIME* now, char* out, int form);

// Month names indexed by the 1-based month (entry 0 is empty).
extern const char* const monthAbbrUpper[13];  // "JAN" .. "DEC"
extern const char* const monthNames[13];      // "January" .. "December"

#endif
