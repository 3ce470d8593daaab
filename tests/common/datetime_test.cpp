/*
 * Checks a packed date-time record from three sides: its bit layout, its filling from a time
 * value, and its printing as text. The conversion tests set TZ and call tzset() before converting,
 * then put the old zone back, because the zone is process-wide state. The formatting tests build
 * records by hand with makeDate and print into a buffer full of '#', so a missing byte or one too
 * many shows up.
 */
#include "common/datetime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The year is stored as an offset from 1970, so 2024 becomes 54. The weekday is not derived from
// the date and stays 0.
DATETIME makeDate(int year, int month, int day, int h = 0, int mi = 0, int s = 0, int hs = 0) {
  DATETIME d{};
  d.year = static_cast<uint32_t>(year - 1970);
  d.month = static_cast<uint32_t>(month);
  d.day = static_cast<uint32_t>(day);
  d.hours = static_cast<uint32_t>(h);
  d.minutes = static_cast<uint32_t>(mi);
  d.seconds = static_cast<uint32_t>(s);
  d.hundrths = static_cast<uint32_t>(hs);
  return d;
}

// Copying the record into two 32-bit units pins each field's bit position: the day starts at bit
// 16, the weekday at bit 21 and the hour at bit 24 of the first unit.
TEST(DateTime, RecordLayoutPacksFieldsFromTheLowBits) {
  DATETIME d = makeDate(2024, 5, 1, 13, 45, 30, 99);
  d.wkday = 3;
  uint32_t units[2];
  std::memcpy(units, &d, sizeof units);
  EXPECT_EQ(units[0], 54u | (5u << 8) | (1u << 16) | (3u << 21) | (13u << 24));
  EXPECT_EQ(units[1], 45u | (30u << 8) | (99u << 16));
}

TEST(DateTime, FillsFromLocalTime) {
  const char* oldTz = getenv("TZ");
  // Copied, because setenv may invalidate the pointer getenv returned.
  std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  DATETIME d;
  datetimeFrom(&d, 1767312000 + 3 * 3600 + 4 * 60 + 5, 987654);  // 2026-01-02 03:04:05 UTC
  EXPECT_EQ(1970 + static_cast<int>(d.year), 2026);
  EXPECT_EQ(d.month, 1u);
  EXPECT_EQ(d.day, 2u);
  EXPECT_EQ(d.wkday, 5u);  // Friday
  EXPECT_EQ(d.hours, 3u);
  EXPECT_EQ(d.minutes, 4u);
  EXPECT_EQ(d.seconds, 5u);
  // Microseconds are cut, not rounded: 987654 / 10000 gives 98, not 99.
  EXPECT_EQ(d.hundrths, 98u);
  // The record was not initialised, so the conversion itself has to clear the filler bits.
  EXPECT_EQ(d.fill1 | d.fill2 | d.fill3 | d.fill3a | d.fill4, 0u);
  // An unset TZ is unset again rather than set to empty, which would mean a different zone.
  if (oldTz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();

  DATETIME cur;
  time_t t = datetime(&cur);
  EXPECT_GT(t, 1700000000);
  EXPECT_LT(cur.hundrths, 100u);
}

// The signal-safe conversion gives what the C library gives for the same
// offset: across leap days, year ends and centuries, on both sides of 1970.
TEST(DateTime, FillsFromAnOffsetAsTheLibraryDoes) {
  const char* oldTz = getenv("TZ");
  std::string saved = oldTz ? oldTz : "";
  const struct {
    const char* tz;
    // Seconds east of UTC, the reverse of the sign in a TZ string: XST-5:30 is +19800 and YST8 is
    // -28800.
    long offset;
  } zones[] = {{"UTC0", 0}, {"XST-5:30", 5 * 3600 + 1800}, {"YST8", -8 * 3600}};
  const time_t times[] = {0, 86399, 951782400 + 86399, 951868800, 1709164800 + 3600, 1767225599,
                          4107542400, -86400 * 366 - 1, 1778749507};
  for (const auto& z : zones) {
    setenv("TZ", z.tz, 1);
    tzset();
    for (time_t t : times) {
      DATETIME want, got;
      datetimeFrom(&want, t, 420000);
      datetimeFromOffset(&got, t, 420000, z.offset);
      // Compares whole records, so filler bits and the wrapped year of the 1968 time must agree as
      // well.
      EXPECT_EQ(0, std::memcmp(&want, &got, sizeof want)) << z.tz << " " << t;
    }
  }
  if (oldTz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

struct DateCase {
  int year, month, day, form;
  std::string expected;  // exact bytes written
};

// Form 3 ends its text with a NUL that the return value leaves out: "January 2nd, 2026" writes 18
// bytes and returns 17. The other forms write no NUL, and a form that is not a date form, such as
// 4 or 9, writes nothing and returns 0.
TEST(DateTime, DateForms) {
  const DateCase cases[] = {
      {2024, 5, 1, 0, "24/05/01"},
      {2024, 5, 1, 1, "05/01/24"},
      {2024, 5, 1, 7, "01/05/24"},
      {2024, 5, 1, 2, "01 MAY 24"},
      {2024, 5, 1, 6, "24/122"},   // leap year
      {2023, 5, 1, 6, "23/121"},
      {2000, 12, 31, 6, "00/366"},  // 2000 is a leap year
      {2100, 3, 1, 6, "00/060"},    // 2100 is not
      {2024, 1, 1, 6, "24/001"},
      {2026, 1, 2, 3, std::string("January 2nd, 2026", 18)},
      {2026, 3, 1, 3, std::string("March 1st, 2026", 16)},
      {2026, 3, 3, 3, std::string("March 3rd, 2026", 16)},
      {2026, 3, 11, 3, std::string("March 11th, 2026", 17)},
      {2026, 3, 12, 3, std::string("March 12th, 2026", 17)},
      {2026, 3, 13, 3, std::string("March 13th, 2026", 17)},
      {2026, 3, 21, 3, std::string("March 21st, 2026", 17)},
      {2026, 3, 22, 3, std::string("March 22nd, 2026", 17)},
      {1999, 12, 4, 3, std::string("December 4th, 1999", 19)},
      // The full year is printed: 2051 is not taken for 1951.
      {2051, 6, 30, 3, std::string("June 30th, 2051", 16)},
      {2024, 5, 1, 9, ""},
      {2024, 5, 1, 4, ""},
  };
  for (const DateCase& c : cases) {
    DATETIME d = makeDate(c.year, c.month, c.day);
    char out[32];
    std::memset(out, '#', sizeof out);
    int n = fmtdate(&d, out, c.form);
    EXPECT_EQ(std::string(out, c.expected.size()), c.expected) << c.form << " " << c.year;
    EXPECT_EQ(out[c.expected.size()], '#') << "wrote past the text, form " << c.form;
    if (c.form == 3) {
      EXPECT_EQ(n, static_cast<int>(c.expected.size()) - 1);
    } else {
      EXPECT_EQ(n, static_cast<int>(c.expected.size()));
    }
  }
}

TEST(DateTime, TimeForms) {
  DATETIME d = makeDate(2024, 5, 1, 7, 8, 9, 5);
  const std::pair<int, std::string> cases[] = {
      {4, "07:08"}, {5, "07:08:09"}, {8, "07:08:09:05"}, {0, ""}, {6, ""}};
  for (const auto& c : cases) {
    char out[16];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(fmttime(&d, out, c.first), static_cast<int>(c.second.size()));
    // The extra byte compared must still be '#', which shows that no terminating NUL is written.
    EXPECT_EQ(std::string(out, c.second.size() + 1), c.second + "#");
  }
}

}  // namespace
