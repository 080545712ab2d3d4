#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The one monotonic clock: CLOCK_MONOTONIC, which is also what std::chrono::steady_clock
// reads on Linux and what systemd means by MONOTONIC_USEC. It never steps when the
// wall clock is set, so every deadline, interval and round trip is measured on it.
int64_t MonotonicNanoseconds();
inline int64_t MonotonicMilliseconds() {
  return MonotonicNanoseconds() / 1'000'000;
}
// The same clock as the controller timing counts it: milliseconds in 32 bits that
// wrap every 49.7 days, compared through their signed difference.
inline uint32_t TickCount() {
  return static_cast<uint32_t>(MonotonicMilliseconds());
}

// A moment of the wall clock: milliseconds since 1970-01-01 UTC, with the offset
// from UTC that the local time zone has at that moment. The offset is looked up
// once, when the moment is taken, so every output shows a row at the same local
// time and none asks the zone rules again; in the hour a clock is set back, the
// offset still tells the two passes apart.
struct Instant {
  int64_t unix_ms = 0;
  int32_t utc_offset_seconds = 0;  // east of UTC
  bool operator==(const Instant&) const = default;
};

// The wall clock now.
Instant Now();
// The moment unix_ms with the offset the local zone has at it.
Instant InstantFromUnixMillis(int64_t unix_ms);

// A local wall-clock date and time as days since 1899-12-30; the fraction is the
// time of day. -1.0 stands for never. The due rules compare its clock parts and
// the window shows it; everything else keeps the Instant.
using DateTime = double;
constexpr DateTime kNeverDateTime = -1.0;

struct DateTimeParts {
  int year = 1899;
  int month = 12;
  int day = 30;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int milli_second = 0;
  int week_day = 6;    // 0 = Sunday
  int year_day = 363;  // 0 = 1 January
};

// Rounds to the nearest millisecond first, so a value made by EncodeDateTime
// decodes to the same clock parts.
DateTimeParts DecodeDateTime(DateTime value);
DateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                        int milli_second = 0);

// The instant's date and time on the local wall clock.
DateTimeParts LocalParts(Instant instant);
DateTime LocalDateTime(Instant instant);
// The instant at which a clock utc_offset_seconds east of UTC reads `local`.
Instant InstantFromLocalDateTime(DateTime local, int32_t utc_offset_seconds);

// "yyyy-mm-dd hh:nn:ss", each ":" being the regional time separator; appended so
// rows are built without temporary strings. Milliseconds are cut.
void AppendTimeStamp(std::string& out, const DateTimeParts& parts, std::string_view time_separator);
inline void AppendTimeStamp(std::string& out, DateTime value, std::string_view time_separator) {
  AppendTimeStamp(out, DecodeDateTime(value), time_separator);
}
inline void AppendTimeStamp(std::string& out, Instant instant, std::string_view time_separator) {
  AppendTimeStamp(out, LocalParts(instant), time_separator);
}
std::string FormatTimeStamp(DateTime value, std::string_view time_separator);
std::string FormatTimeStamp(Instant instant, std::string_view time_separator);

// ISO 8601 with the offset, as 2026-12-14T16:05:41+01:00.
void AppendIsoTime(std::string& out, Instant instant);
