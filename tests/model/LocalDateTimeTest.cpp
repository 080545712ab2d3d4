/*
 * Converts calendar fields to a day-count double and back, prints such values, and turns a system
 * moment into local time. Whole days are the integer part and the time of day is the fraction, so
 * a field must survive both directions unchanged. The last test changes the process-wide TZ
 * variable and restores it at its end, so it must not run beside threads that read local time.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>

#include "model/LocalDateTime.h"

TEST(LocalDateTime, EncodesDaysSince18991230) {
  EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 30, 0, 0, 0), 0.0);
  EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 29, 0, 0, 0), -1.0);
  EXPECT_DOUBLE_EQ(EncodeDateTime(1970, 1, 1, 0, 0, 0), 25569.0);
  // Noon adds 12/24 = 0.5 to the 43586 whole days.
  EXPECT_DOUBLE_EQ(EncodeDateTime(2019, 5, 1, 12, 0, 0), 43586.5);
}

TEST(LocalDateTime, DecodeGivesBackTheClockParts) {
  const DateTimeParts cases[] = {
      {2019, 5, 1, 12, 0, 10, 0},   {2024, 2, 29, 23, 59, 59, 999}, {2000, 1, 1, 0, 0, 0, 0},
      {2023, 12, 31, 10, 5, 30, 0}, {1999, 12, 31, 23, 59, 59, 0},  {2100, 3, 1, 11, 0, 0, 1},
  };
  for (const auto& c : cases) {
    const DateTimeParts p = DecodeDateTime(
        EncodeDateTime(c.year, c.month, c.day, c.hour, c.minute, c.second, c.milli_second));
    EXPECT_EQ(std::tie(p.year, p.month, p.day, p.hour, p.minute, p.second, p.milli_second),
              std::tie(c.year, c.month, c.day, c.hour, c.minute, c.second, c.milli_second))
        << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":" << c.minute << ":"
        << c.second << "." << c.milli_second;
  }
}

TEST(LocalDateTime, TimeStampUsesTheRegionalTimeSeparator) {
  const DateTime t = EncodeDateTime(2019, 5, 1, 12, 0, 10);
  EXPECT_EQ(FormatTimeStamp(t, ":"), "2019-05-01 12:00:10");
  EXPECT_EQ(FormatTimeStamp(t, "."), "2019-05-01 12.00.10");
  // Milliseconds are cut, not rounded up into the next second.
  EXPECT_EQ(FormatTimeStamp(EncodeDateTime(2019, 5, 1, 7, 8, 9, 999), ":"), "2019-05-01 07:08:09");
}

TEST(LocalDateTime, LocalTimeOfASystemMomentFollowsTheTimeZone) {
  const char* old_tz = getenv("TZ");
  // The text is copied because setenv may invalidate the pointer from getenv; after this, old_tz
  // serves only as the "was set" flag.
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  const timespec moment{1556712010, 250000000};  // 2019-05-01 12:00:10.25 UTC
  const DateTimeParts p = DecodeDateTime(LocalDateTimeFromTimespec(moment));
  EXPECT_EQ(std::tie(p.year, p.month, p.day, p.hour, p.minute, p.second, p.milli_second),
            std::make_tuple(2019, 5, 1, 12, 0, 10, 250));
  // An unset TZ and an empty one can mean different zones, so the two cases are restored
  // differently.
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}
