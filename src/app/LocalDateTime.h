#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// A local wall-clock date and time as days since 1899-12-30; the fraction is the
// time of day. -1.0 stands for never.
using DateTime = double;
constexpr DateTime NeverDateTime = -1.0;

struct DateTimeParts {
  int Year = 1899;
  int Month = 12;
  int Day = 30;
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  int MilliSecond = 0;
};

// Rounds to the nearest millisecond first, so a value made by EncodeDateTime
// decodes to the same clock parts.
DateTimeParts DecodeDateTime(DateTime Value);
DateTime EncodeDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second,
                        int MilliSecond = 0);

// A moment of the system clock as local wall-clock time.
DateTime LocalDateTimeFromTimespec(const timespec& Moment);
DateTime NowLocalDateTime();

// "yyyy-mm-dd hh:nn:ss", each ":" being the regional time separator; appended so
// rows are built without temporary strings.
void AppendTimeStamp(std::string& Out, DateTime Value, std::string_view TimeSeparator);
std::string FormatTimeStamp(DateTime Value, std::string_view TimeSeparator);
