/*
 * Converts between Unix milliseconds, local clock parts and day numbers since 1899-12-30, and
 * prints time stamps. Instant and DateTime values are both reduced to wall-clock milliseconds
 * since 1970 and meet in PartsOfWallClock, so they share one calendar calculation. Zone rules are
 * consulted only in InstantFromUnixMillis; the other conversions just add or subtract the stored
 * offset. Elapsed time is read from a separate clock.
 */
#include "model/Time.h"

#include <cmath>
#include <ctime>

namespace {

constexpr int64_t kMsPerDay = 86'400'000;
// 1899-12-30 counted from 1970-01-01.
constexpr int64_t kEpochShift = 25'569;

// Rounds towards minus infinity, where plain division cuts towards zero. One millisecond before
// 1970 thus falls on day -1 instead of day 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Proleptic Gregorian calendar, days since 1970-01-01 (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The month term gives the days before each month counted from March: 0, 31, 61, 92 and so on,
  // so 1 May is day 61.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01, which
  // therefore comes out as 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term keeps day 146096, the final one
  // of the 400 years, in year 399; without it the result would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February get back the year that counting from March took away.
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

// Milliseconds since 1970-01-01 00:00 of a wall clock, to its date and time.
DateTimeParts PartsOfWallClock(int64_t wall_ms) {
  const int64_t days = FloorDiv(wall_ms, kMsPerDay);
  // Because days was floored, the remainder is 0 to 86399999 even before 1970, and no clock part
  // turns negative.
  int64_t ms = wall_ms - days * kMsPerDay;
  DateTimeParts p;
  CivilFromDays(days, p.year, p.month, p.day);
  p.hour = static_cast<int>(ms / 3600000);
  ms %= 3600000;
  p.minute = static_cast<int>(ms / 60000);
  ms %= 60000;
  p.second = static_cast<int>(ms / 1000);
  p.milli_second = static_cast<int>(ms % 1000);
  // 1970-01-01 was a Thursday.
  p.week_day = static_cast<int>(days + 4 - FloorDiv(days + 4, 7) * 7);
  p.year_day = static_cast<int>(days - DaysFromCivil(p.year, 1, 1));
  return p;
}

int64_t WallClockOf(Instant instant) {
  return instant.unix_ms + int64_t{instant.utc_offset_seconds} * 1000;
}

void AppendTwoDigits(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

void AppendDate(std::string& out, const DateTimeParts& p) {
  // Holds the year to four digits: a negative year prints as 0000 and 12026 as 2026.
  const int year = p.year < 0 ? 0 : p.year % 10000;
  AppendTwoDigits(out, year / 100);
  AppendTwoDigits(out, year % 100);
  out += '-';
  AppendTwoDigits(out, p.month);
  out += '-';
  AppendTwoDigits(out, p.day);
}

void AppendClock(std::string& out, const DateTimeParts& p, std::string_view separator) {
  AppendTwoDigits(out, p.hour);
  out += separator;
  AppendTwoDigits(out, p.minute);
  out += separator;
  AppendTwoDigits(out, p.second);
}

}  // namespace

Instant InstantFromUnixMillis(int64_t unix_ms) {
  const time_t seconds = FloorDiv(unix_ms, 1000);
  std::tm local{};
  Instant instant{unix_ms, 0};
  // If the lookup fails, the offset stays 0 and the moment reads as UTC.
  if (localtime_r(&seconds, &local) != nullptr) {
    instant.utc_offset_seconds = static_cast<int32_t>(local.tm_gmtoff);
  }
  return instant;
}

Instant Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return InstantFromUnixMillis(static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000);
}

DateTimeParts DecodeDateTime(DateTime value) {
  const auto ms = static_cast<int64_t>(std::llround(value * static_cast<double>(kMsPerDay)));
  // The scale runs straight through zero, so -0.25 is 18:00 on 1899-12-29.
  return PartsOfWallClock(ms - kEpochShift * kMsPerDay);
}

DateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                        int milli_second) {
  const int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + kEpochShift;
  // The cast makes the whole sum 64-bit. Clock parts are not range-checked but carry over: hour 24
  // gives midnight of the next day.
  const int64_t ms =
      ((static_cast<int64_t>(hour) * 60 + minute) * 60 + second) * 1000 + milli_second;
  return static_cast<double>(days) + static_cast<double>(ms) / static_cast<double>(kMsPerDay);
}

DateTimeParts LocalParts(Instant instant) {
  return PartsOfWallClock(WallClockOf(instant));
}

DateTime LocalDateTime(Instant instant) {
  const int64_t wall_ms = WallClockOf(instant);
  const int64_t days = FloorDiv(wall_ms, kMsPerDay);
  return static_cast<double>(days + kEpochShift) +
         static_cast<double>(wall_ms - days * kMsPerDay) / static_cast<double>(kMsPerDay);
}

Instant InstantFromLocalDateTime(DateTime local, int32_t utc_offset_seconds) {
  const auto wall_ms = static_cast<int64_t>(std::llround(local * static_cast<double>(kMsPerDay)));
  // Undoes WallClockOf: 12:00 with an offset of 3600 is 11:00 UTC.
  return {wall_ms - kEpochShift * kMsPerDay - int64_t{utc_offset_seconds} * 1000,
          utc_offset_seconds};
}

void AppendTimeStamp(std::string& out, const DateTimeParts& parts,
                     std::string_view time_separator) {
  AppendDate(out, parts);
  out += ' ';
  AppendClock(out, parts, time_separator);
}

std::string FormatTimeStamp(DateTime value, std::string_view time_separator) {
  std::string s;
  AppendTimeStamp(s, value, time_separator);
  return s;
}

std::string FormatTimeStamp(Instant instant, std::string_view time_separator) {
  std::string s;
  AppendTimeStamp(s, instant, time_separator);
  return s;
}

void AppendIsoTime(std::string& out, Instant instant) {
  const DateTimeParts p = LocalParts(instant);
  AppendDate(out, p);
  out += 'T';
  AppendClock(out, p, ":");
  const int32_t offset = instant.utc_offset_seconds;
  out += offset < 0 ? '-' : '+';
  // The sign is already written, so only the magnitude is split: -12600 gives 210 minutes and
  // prints as -03:30. Odd seconds of an offset are cut.
  const int32_t minutes = (offset < 0 ? -offset : offset) / 60;
  AppendTwoDigits(out, minutes / 60);
  out += ':';
  AppendTwoDigits(out, minutes % 60);
}

int64_t MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The starting point of this clock is unspecified, so only the difference between two readings
  // has a meaning.
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}
