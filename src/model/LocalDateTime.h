#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// A local wall-clock date and time as days since 1899-12-30; the fraction is the
// time of day. -1.0 stands for never.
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
};

// Rounds to the nearest millisecond first, so a value made by EncodeDateTime
// decodes to the same clock parts.
DateTimeParts DecodeDateTime(DateTime value);
DateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                        int milli_second = 0);

// A moment of the system clock as local wall-clock time.
DateTime LocalDateTimeFromTimespec(const timespec& moment);
DateTime NowLocalDateTime();

// "yyyy-mm-dd hh:nn:ss", each ":" being the regional time separator; appended so
// rows are built without temporary strings.
void AppendTimeStamp(std::string& out, DateTime value, std::string_view time_separator);
std::string FormatTimeStamp(DateTime value, std::string_view time_separator);
