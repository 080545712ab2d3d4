#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <tuple>

#include "model/Time.h"
#include "tests/common/TimeZone.h"

namespace {

auto Tie(const DateTimeParts& p) {
  return std::tie(p.year, p.month, p.day, p.hour, p.minute, p.second, p.milli_second, p.week_day,
                  p.year_day);
}

// In central European time, with its two changes of clock a year.
class TimeTest : public testing::Test {
 private:
  ScopedTimeZone zone_{ScopedTimeZone::kCentralEurope};
};

TEST_F(TimeTest, InstantTakesTheOffsetOfItsOwnMomentAndReadsAsItsLocalClock) {
  const struct {
    int64_t unix_ms;
    int32_t offset;
    const char* stamp;
    const char* iso;
  } cases[] = {
      {1797260741000, 3600, "2026-12-14 16:05:41", "2026-12-14T16:05:41+01:00"},
      {1782900000000, 7200, "2026-07-01 12:00:00", "2026-07-01T12:00:00+02:00"},
      // Spring: the clock jumps from 02:00 to 03:00.
      {1774745999000, 3600, "2026-03-29 01:59:59", "2026-03-29T01:59:59+01:00"},
      {1774746000000, 7200, "2026-03-29 03:00:00", "2026-03-29T03:00:00+02:00"},
      // Autumn: 02:30 comes twice, an hour apart; the offset tells which.
      {1792888200000, 7200, "2026-10-25 02:30:00", "2026-10-25T02:30:00+02:00"},
      {1792891800000, 3600, "2026-10-25 02:30:00", "2026-10-25T02:30:00+01:00"},
      // A leap day's last millisecond is cut, not rounded into the next day.
      {1709247599999, 3600, "2024-02-29 23:59:59", "2024-02-29T23:59:59+01:00"},
      {1709247600000, 3600, "2024-03-01 00:00:00", "2024-03-01T00:00:00+01:00"},
      {946681199000, 3600, "1999-12-31 23:59:59", "1999-12-31T23:59:59+01:00"},
      {1798757999000, 3600, "2026-12-31 23:59:59", "2026-12-31T23:59:59+01:00"},
      // 2100 has no 29 February.
      {4107538800000, 3600, "2100-03-01 00:00:00", "2100-03-01T00:00:00+01:00"},
      // Before 1970 the milliseconds count down: still the second that began before.
      {-3600001, 3600, "1969-12-31 23:59:59", "1969-12-31T23:59:59+01:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp);
    const Instant instant = InstantFromUnixMillis(c.unix_ms);
    EXPECT_EQ(instant.unix_ms, c.unix_ms);
    EXPECT_EQ(instant.utc_offset_seconds, c.offset);
    EXPECT_EQ(FormatTimeStamp(instant, ":"), c.stamp);
    std::string iso;
    AppendIsoTime(iso, instant);
    EXPECT_EQ(iso, c.iso);
    // The local date-time the due rules and the window read is the same clock,
    // and leads back to the same instant.
    const DateTime local = LocalDateTime(instant);
    EXPECT_EQ(Tie(DecodeDateTime(local)), Tie(LocalParts(instant)));
    EXPECT_EQ(InstantFromLocalDateTime(local, c.offset), instant);
  }
}

TEST_F(TimeTest, NowIsTheSystemClockWithTheLocalOffset) {
  const int64_t before = static_cast<int64_t>(std::time(nullptr)) * 1000;
  const Instant now = Now();
  EXPECT_GE(now.unix_ms, before);
  EXPECT_LT(now.unix_ms, before + 5000);
  EXPECT_EQ(now.utc_offset_seconds, InstantFromUnixMillis(now.unix_ms).utc_offset_seconds);
}

TEST(Time, IsoTimeWritesOffsetsWestAndInMinutes) {
  const struct {
    int32_t offset;
    const char* iso;
  } cases[] = {
      {0, "2026-12-14T15:05:41+00:00"},
      {-(3 * 3600 + 30 * 60), "2026-12-14T11:35:41-03:30"},
      {5 * 3600 + 45 * 60, "2026-12-14T20:50:41+05:45"},
  };
  for (const auto& c : cases) {
    std::string iso;
    AppendIsoTime(iso, Instant{1797260741000, c.offset});
    EXPECT_EQ(iso, c.iso);
  }
}

TEST(Time, LocalDateTimeCountsDaysSince18991230) {
  EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 30, 0, 0, 0), 0.0);
  EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 29, 0, 0, 0), -1.0);
  EXPECT_DOUBLE_EQ(EncodeDateTime(1970, 1, 1, 0, 0, 0), 25569.0);
  EXPECT_DOUBLE_EQ(EncodeDateTime(2019, 5, 1, 12, 0, 0), 43586.5);
  EXPECT_DOUBLE_EQ(LocalDateTime(Instant{0, 0}), 25569.0);
  EXPECT_DOUBLE_EQ(LocalDateTime(Instant{0, 12 * 3600}), 25569.5);
  // The default parts are day 0.
  EXPECT_EQ(Tie(DecodeDateTime(0.0)), Tie(DateTimeParts{}));
}

TEST(Time, DecodeGivesBackTheClockPartsWithWeekDayAndDayOfYear) {
  const DateTimeParts cases[] = {
      {2019, 5, 1, 12, 0, 10, 0, 3, 120},    {2024, 2, 29, 23, 59, 59, 999, 4, 59},
      {2000, 1, 1, 0, 0, 0, 0, 6, 0},        {2023, 12, 31, 10, 5, 30, 0, 0, 364},
      {2024, 12, 31, 23, 59, 59, 0, 2, 365}, {2100, 3, 1, 11, 0, 0, 1, 1, 59},
      {2025, 1, 7, 9, 5, 3, 700, 2, 6},      {1899, 12, 29, 23, 59, 59, 0, 5, 362},
  };
  for (const auto& c : cases) {
    const DateTimeParts p = DecodeDateTime(
        EncodeDateTime(c.year, c.month, c.day, c.hour, c.minute, c.second, c.milli_second));
    EXPECT_EQ(Tie(p), Tie(c)) << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":"
                              << c.minute << ":" << c.second << "." << c.milli_second;
  }
}

TEST(Time, TimeStampUsesTheRegionalSeparatorAndRoundsToTheMillisecondFirst) {
  const DateTime t = EncodeDateTime(2019, 5, 1, 12, 0, 10);
  EXPECT_EQ(FormatTimeStamp(t, ":"), "2019-05-01 12:00:10");
  EXPECT_EQ(FormatTimeStamp(t, "."), "2019-05-01 12.00.10");
  EXPECT_EQ(FormatTimeStamp(Instant{1797260741000, 3600}, "."), "2026-12-14 16.05.41");
  // Milliseconds are cut, not rounded up into the next second.
  EXPECT_EQ(FormatTimeStamp(EncodeDateTime(2019, 5, 1, 7, 8, 9, 999), ":"), "2019-05-01 07:08:09");
  // A fraction of a millisecond short of a second is that second: the double
  // could not hold the clock's milliseconds exactly.
  const DateTime midnight = EncodeDateTime(2026, 12, 14, 0, 0, 0);
  EXPECT_EQ(FormatTimeStamp(midnight - 1e-9, ":"), "2026-12-14 00:00:00");
  EXPECT_EQ(FormatTimeStamp(midnight - 0.4 / 86400000.0, ":"), "2026-12-14 00:00:00");
  EXPECT_EQ(FormatTimeStamp(midnight - 0.6 / 86400000.0, ":"), "2026-12-13 23:59:59");
}

}  // namespace
