/*
 * Converts between a day-count double and calendar and clock parts, and renders the result as
 * text. Both directions pass through whole days since 1970-01-01, shifted by kEpochShift, with the
 * time of day kept as milliseconds within the day. The clock functions feed the encoder, and the
 * text functions start from the decoder. No state is kept between calls.
 */
#include "app/LocalDateTime.h"

#include <cmath>

namespace {

constexpr int64_t kMsPerDay = 86400000;
// 1899-12-30 counted from 1970-01-01.
constexpr int64_t kEpochShift = 25569;

// Rounds toward negative infinity, where plain division rounds toward zero: FloorDiv(-1, 86400000)
// is -1, not 0. Dates before an epoch need this to keep a non-negative remainder.
int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Proleptic Gregorian calendar, days since 1970-01-01 (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so the leap day falls at its end and January and February
  // belong to the year before. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306, doe 135080,
  // and the result is 0.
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
  // The corrections take out leap days before dividing. On the last day of an era, doe 146096, the
  // final term keeps yoe at 399 instead of 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

void AppendTwoDigits(std::string& Out, int v) {
  Out += static_cast<char>('0' + v / 10 % 10);
  Out += static_cast<char>('0' + v % 10);
}

}  // namespace

DateTimeParts DecodeDateTime(DateTime Value) {
  const auto totalMs = static_cast<int64_t>(std::llround(Value * static_cast<double>(kMsPerDay)));
  const int64_t days = FloorDiv(totalMs, kMsPerDay);
  // Never negative, because days was floored: -0.25 gives day -1 and 64800000 ms, which is 18:00
  // on 1899-12-29.
  int64_t ms = totalMs - days * kMsPerDay;
  DateTimeParts p;
  CivilFromDays(days - kEpochShift, p.Year, p.Month, p.Day);
  p.Hour = static_cast<int>(ms / 3600000);
  ms %= 3600000;
  p.Minute = static_cast<int>(ms / 60000);
  ms %= 60000;
  p.Second = static_cast<int>(ms / 1000);
  p.MilliSecond = static_cast<int>(ms % 1000);
  return p;
}

DateTime EncodeDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second,
                        int MilliSecond) {
  const int64_t days =
      DaysFromCivil(Year, static_cast<unsigned>(Month), static_cast<unsigned>(Day)) + kEpochShift;
  const int64_t ms =
      ((static_cast<int64_t>(Hour) * 60 + Minute) * 60 + Second) * 1000 + MilliSecond;
  return static_cast<double>(days) + static_cast<double>(ms) / static_cast<double>(kMsPerDay);
}

DateTime LocalDateTimeFromTimespec(const timespec& Moment) {
  std::tm local{};
  localtime_r(&Moment.tv_sec, &local);
  return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, local.tm_sec, static_cast<int>(Moment.tv_nsec / 1000000));
}

DateTime NowLocalDateTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return LocalDateTimeFromTimespec(now);
}

void AppendTimeStamp(std::string& Out, DateTime Value, std::string_view TimeSeparator) {
  const DateTimeParts p = DecodeDateTime(Value);
  // Keeps the year at four digits: a negative year prints as 0000 and 12345 as 2345.
  const int year = p.Year < 0 ? 0 : p.Year % 10000;
  Out += static_cast<char>('0' + year / 1000);
  Out += static_cast<char>('0' + year / 100 % 10);
  AppendTwoDigits(Out, year % 100);
  Out += '-';
  AppendTwoDigits(Out, p.Month);
  Out += '-';
  AppendTwoDigits(Out, p.Day);
  Out += ' ';
  AppendTwoDigits(Out, p.Hour);
  Out += TimeSeparator;
  AppendTwoDigits(Out, p.Minute);
  Out += TimeSeparator;
  AppendTwoDigits(Out, p.Second);
}

std::string FormatTimeStamp(DateTime Value, std::string_view TimeSeparator) {
  std::string s;
  s.reserve(20);
  AppendTimeStamp(s, Value, TimeSeparator);
  return s;
}
