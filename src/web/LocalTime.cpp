/*
 * Turns the logger's day-count stamps into text and into Unix milliseconds. Both public functions
 * turn away negative stamps, then let Decode round to milliseconds and split the stamp into
 * calendar fields, which are printed or handed to mktime. No state is kept here.
 */
#include "web/LocalTime.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

constexpr int64_t kMillisPerDay = 86'400'000;
// 1899-12-30 is 25569 days before 1970-01-01.
constexpr int64_t kEpochOffsetDays = 25'569;

struct CivilTime {
  int64_t year, month, day, hour, minute, second, millisecond;
};

// Days since 1970-01-01 to a date of the proleptic Gregorian calendar.
void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  // Day 0 moves to 0000-03-01, so that a leap day ends its year, and eras are 400 years of 146097
  // days. For 1970-01-01, z = 0 becomes 719468: era 4, yoe 369, doy 306, mp 10, hence January 1.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year counted from March, so they belong to the next calendar
  // year.
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

CivilTime Decode(double local_time) {
  // Rounded to the millisecond first, so 17:20:00.9999999 reads 17:20:01.
  const auto ms = static_cast<int64_t>(std::llround(local_time * kMillisPerDay));
  int64_t days = ms / kMillisPerDay;
  int64_t rest = ms % kMillisPerDay;
  // Division truncates toward zero: -1 ms gives day 0 and rest -1, corrected to day -1 and rest
  // 86,399,999.
  if (rest < 0) {
    rest += kMillisPerDay;
    --days;
  }
  CivilTime t{};
  CivilFromDays(days - kEpochOffsetDays, t.year, t.month, t.day);
  t.hour = rest / 3'600'000;
  t.minute = rest / 60'000 % 60;
  t.second = rest / 1000 % 60;
  t.millisecond = rest % 1000;
  return t;
}

}  // namespace

std::string FormatLocalTime(double local_time) {
  if (local_time < 0) return {};
  const CivilTime t = Decode(local_time);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld",
                static_cast<long long>(t.year), static_cast<long long>(t.month),
                static_cast<long long>(t.day), static_cast<long long>(t.hour),
                static_cast<long long>(t.minute), static_cast<long long>(t.second));
  return buf;
}

int64_t LocalTimeToUnixMillis(double local_time) {
  if (local_time < 0) return 0;
  const CivilTime t = Decode(local_time);
  std::tm tm{};
  tm.tm_year = static_cast<int>(t.year - 1900);
  tm.tm_mon = static_cast<int>(t.month - 1);
  tm.tm_mday = static_cast<int>(t.day);
  tm.tm_hour = static_cast<int>(t.hour);
  tm.tm_min = static_cast<int>(t.minute);
  tm.tm_sec = static_cast<int>(t.second);
  tm.tm_isdst = -1;  // the time zone rules decide, as for the clock that made the stamp
  const std::time_t seconds = std::mktime(&tm);
  // tm holds whole seconds only, so the milliseconds are added back after the conversion.
  return static_cast<int64_t>(seconds) * 1000 + t.millisecond;
}
