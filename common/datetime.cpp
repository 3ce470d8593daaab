/*
 * Fills the packed DATETIME record and turns it into short date and time texts. A record comes
 * from localtime_r or, given a UTC offset, from pure integer arithmetic on the seconds; both
 * routes clear it first, so the fill bits are zero. The formatters read just the record, adding
 * 1970 to its year. They write into the caller's buffer without checking its size and return the
 * length, which the caller needs because most forms end without a NUL.
 */
#include "common/datetime.h"

#include <sys/time.h>

#include <cstdio>

const char* const monthAbbrUpper[13] = {"",    "JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                        "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
const char* const monthNames[13] = {"",     "January", "February", "March",     "April",
                                    "May",  "June",    "July",     "August",    "September",
                                    "October", "November", "December"};

namespace {

const int kDaysPerMonth[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// 2000 is a leap year (divisible by 400), 2100 is not (divisible by 100 alone).
bool isLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Writes exactly two digits of v (0..99).
void two(char* out, unsigned v) {
  out[0] = static_cast<char>('0' + (v / 10) % 10);
  out[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void datetimeFrom(DATETIME* now, time_t secs, long usecs) {
  struct tm tmv;
  localtime_r(&secs, &tmv);
  *now = DATETIME{};
  // tm_year counts from 1900, so 2024 arrives as 124 and is stored as 54. The 8-bit field reaches
  // 255, the year 2225.
  now->year = static_cast<uint32_t>(tmv.tm_year - 70);
  now->month = static_cast<uint32_t>(tmv.tm_mon + 1);
  now->day = static_cast<uint32_t>(tmv.tm_mday);
  now->wkday = static_cast<uint32_t>(tmv.tm_wday);
  now->hours = static_cast<uint32_t>(tmv.tm_hour);
  now->minutes = static_cast<uint32_t>(tmv.tm_min);
  now->seconds = static_cast<uint32_t>(tmv.tm_sec);
  now->hundrths = static_cast<uint32_t>(usecs / 10000);
}

void datetimeFromOffset(DATETIME* now, time_t secs, long usecs, long utcOffset) {
  const int64_t local = static_cast<int64_t>(secs) + utcOffset;
  int64_t days = local / 86400;
  int64_t rest = local % 86400;
  // Division truncates toward zero, so times before 1970 need a floor: local = -1 gives day 0,
  // rest -1, corrected to day -1, second 86399.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01, in 400-year eras from 0000-03-01.
  const int64_t z = days + 719468;
  // A negative z is shifted by 146096 so that the division rounds down and doe stays within
  // 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March (mp 0), which puts the leap day at the end of the year. For day 0: z
  // 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, hence 1 January.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they take the next number: 369 +
  // 1600 + 1 = 1970.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  *now = DATETIME{};
  now->year = static_cast<uint32_t>(year - 1970);
  now->month = static_cast<uint32_t>(month);
  now->day = static_cast<uint32_t>(day);
  // days % 7 lies in -6..6; adding 11 makes it positive and maps day 0 to 4.
  now->wkday = static_cast<uint32_t>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  now->hours = static_cast<uint32_t>(rest / 3600);
  now->minutes = static_cast<uint32_t>(rest / 60 % 60);
  now->seconds = static_cast<uint32_t>(rest % 60);
  now->hundrths = static_cast<uint32_t>(usecs / 10000);
}

time_t datetime(DATETIME* now) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  datetimeFrom(now, tv.tv_sec, tv.tv_usec);
  return tv.tv_sec;
}

int fmtdate(const DATETIME* now, char* out, int form) {
  const int fullYear = 1970 + static_cast<int>(now->year);
  const unsigned yy = static_cast<unsigned>(fullYear % 100);
  const unsigned mm = now->month;
  const unsigned dd = now->day;
  auto threeParts = [out](unsigned a, unsigned b, unsigned c) {
    two(out, a);
    out[2] = '/';
    two(out + 3, b);
    out[5] = '/';
    two(out + 6, c);
    return 8;
  };
  switch (form) {
    case 0:
      return threeParts(yy, mm, dd);
    case 1:
      return threeParts(mm, dd, yy);
    case 7:
      return threeParts(dd, mm, yy);
    case 2: {
      // The 4-bit month can hold 0 and 13 to 15, which have no usable table entry.
      if (mm < 1 || mm > 12) return 0;
      two(out, dd);
      out[2] = ' ';
      for (int i = 0; i < 3; ++i) out[3 + i] = monthAbbrUpper[mm][i];
      out[6] = ' ';
      two(out + 7, yy);
      return 9;
    }
    case 6: {
      // Day of the year: the day plus the full months before it. 1 March 2024 gives 1 + 31 + 29 =
      // 61, written "24/061".
      int yday = static_cast<int>(dd);
      for (unsigned m = 1; m < mm && m <= 12; ++m) {
        yday += kDaysPerMonth[m] + ((m == 2 && isLeap(fullYear)) ? 1 : 0);
      }
      two(out, yy);
      out[2] = '/';
      out[3] = static_cast<char>('0' + (yday / 100) % 10);
      two(out + 4, static_cast<unsigned>(yday % 100));
      return 6;
    }
    case 3: {
      if (mm < 1 || mm > 12) return 0;
      const char* suffix = "th, ";
      // 11, 12 and 13 keep "th"; 21, 22 and 23 go by their last digit.
      if (dd < 11 || dd > 13) {
        switch (dd % 10) {
          case 1: suffix = "st, "; break;
          case 2: suffix = "nd, "; break;
          case 3: suffix = "rd, "; break;
          default: break;
        }
      }
      // The record carries the full year, so the century is printed from it
      // rather than guessed from the two-digit year.
      return snprintf(out, 24, "%s %u%s%04d", monthNames[mm], dd, suffix, fullYear);
    }
    default:
      return 0;
  }
}

// Each longer form extends the shorter one, so the function returns as soon as the requested part
// is written: 5, 8 or 11 characters.
int fmttime(const DATETIME* now, char* out, int form) {
  if (form != 4 && form != 5 && form != 8) return 0;
  two(out, now->hours);
  out[2] = ':';
  two(out + 3, now->minutes);
  if (form == 4) return 5;
  out[5] = ':';
  two(out + 6, now->seconds);
  if (form == 5) return 8;
  out[8] = ':';
  two(out + 9, now->hundrths);
  return 11;
}
