/*
 * Converts between calendar fields and a DateTime, a count of days whose fraction is the time of
 * day, and writes fixed-width stamps from it. The clock's moment passes through localtime_r into
 * EncodeDateTime; a stamp goes the other way through DecodeDateTime. In between, both ways count
 * days from 1970 and add or take off kEpochShift.
 */
#include "model/LocalDateTime.h"

#include <cmath>

namespace {

constexpr int64_t kMsPerDay = 86400000;
// 1899-12-30 counted from 1970-01-01.
constexpr int64_t kEpochShift = 25569;

// Rounds down where / rounds toward zero: -1 over 400 gives -1, so days before the epoch land in
// the right era.
int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Proleptic Gregorian calendar, days since 1970-01-01 (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years begin in March here, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February go back to the following civil year, so m must be set first.
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

void AppendTwoDigits(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

DateTimeParts DecodeDateTime(DateTime value) {
  // Rounding to whole milliseconds before splitting lets a carry reach every field: 0.9999999999
  // becomes midnight of the next day, not a 60th second.
  const auto total_ms = static_cast<int64_t>(std::llround(value * static_cast<double>(kMsPerDay)));
  const int64_t days = FloorDiv(total_ms, kMsPerDay);
  // Never negative, as days was rounded down: -0.25 gives day -1 and 64800000 ms, which is 18:00.
  int64_t ms = total_ms - days * kMsPerDay;
  DateTimeParts p;
  CivilFromDays(days - kEpochShift, p.year, p.month, p.day);
  p.hour = static_cast<int>(ms / 3600000);
  ms %= 3600000;
  p.minute = static_cast<int>(ms / 60000);
  ms %= 60000;
  p.second = static_cast<int>(ms / 1000);
  p.milli_second = static_cast<int>(ms % 1000);
  return p;
}

DateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                        int milli_second) {
  const int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + kEpochShift;
  // The parts are only summed, so an hour of 24 runs on into the next day.
  const int64_t ms =
      ((static_cast<int64_t>(hour) * 60 + minute) * 60 + second) * 1000 + milli_second;
  return static_cast<double>(days) + static_cast<double>(ms) / static_cast<double>(kMsPerDay);
}

DateTime LocalDateTimeFromTimespec(const timespec& moment) {
  std::tm local{};
  localtime_r(&moment.tv_sec, &local);
  return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, local.tm_sec, static_cast<int>(moment.tv_nsec / 1000000));
}

DateTime NowLocalDateTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return LocalDateTimeFromTimespec(now);
}

void AppendTimeStamp(std::string& out, DateTime value, std::string_view time_separator) {
  const DateTimeParts p = DecodeDateTime(value);
  // Keeps the year at four digits: negative years print as 0000 and 12024 as 2024.
  const int year = p.year < 0 ? 0 : p.year % 10000;
  out += static_cast<char>('0' + year / 1000);
  out += static_cast<char>('0' + year / 100 % 10);
  AppendTwoDigits(out, year % 100);
  out += '-';
  AppendTwoDigits(out, p.month);
  out += '-';
  AppendTwoDigits(out, p.day);
  out += ' ';
  AppendTwoDigits(out, p.hour);
  out += time_separator;
  AppendTwoDigits(out, p.minute);
  out += time_separator;
  AppendTwoDigits(out, p.second);
}

std::string FormatTimeStamp(DateTime value, std::string_view time_separator) {
  std::string s;
  s.reserve(20);
  AppendTimeStamp(s, value, time_separator);
  return s;
}
