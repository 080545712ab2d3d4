/*
 * Checks the day-number times of LocalTime.h as text and as Unix milliseconds, under two zones set
 * through TZ.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "web/LocalTime.h"

TEST(LocalTimeTest, FormatsAsTheDataFileAndConvertsInTheMachinesZone) {
  const double t = 46370.0 + (17 * 3600 + 20 * 60 + 1) / 86400.0;  // 2026-12-14 17:20:01
  EXPECT_EQ(FormatLocalTime(t), "2026-12-14 17:20:01");
  EXPECT_EQ(FormatLocalTime(46370.0 - 1e-9), "2026-12-14 00:00:00");  // rounded to the ms
  EXPECT_EQ(FormatLocalTime(-1), "");

  const char* old = getenv("TZ");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(LocalTimeToUnixMillis(t), 1'797'268'801'000);
  setenv("TZ", "CET-1", 1);  // an hour ahead of UTC
  tzset();
  // The same wall clock comes an hour earlier in UTC, hence 3,600,000 ms less.
  EXPECT_EQ(LocalTimeToUnixMillis(t), 1'797'268'801'000 - 3'600'000);
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}
