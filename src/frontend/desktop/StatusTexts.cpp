/*
 * Builds display strings from times and controller states, keeping nothing between calls. Both
 * time texts pass through ToTm and then Strftime, so the format settings must hold strftime
 * patterns; the tooltip is joined piece by piece.
 */
#include "frontend/desktop/StatusTexts.h"

#include <cmath>
#include <cstdint>
#include <ctime>
#include <vector>

namespace {

constexpr int64_t kMsPerDay = 86400000;

std::tm ToTm(const DateTimeParts& parts) {
  std::tm t{};
  t.tm_year = parts.year - 1900;
  t.tm_mon = parts.month - 1;
  t.tm_mday = parts.day;
  t.tm_hour = parts.hour;
  t.tm_min = parts.minute;
  t.tm_sec = parts.second;
  // For patterns that name them.
  t.tm_wday = parts.week_day;
  t.tm_yday = parts.year_day;
  // Negative leaves it to the C library whether daylight saving applies.
  t.tm_isdst = -1;
  return t;
}

std::string Strftime(const std::string& pattern, const std::tm& time) {
  if (pattern.empty()) return {};
  std::vector<char> buf(64 + pattern.size() * 8);
  for (int tries = 0; tries < 4; ++tries) {
    const size_t n = std::strftime(buf.data(), buf.size(), pattern.c_str(), &time);
    // 0 is also the answer for a pattern whose result is empty; growing a few
    // times tells the two apart well enough.
    if (n > 0) return std::string(buf.data(), n);
    // strftime also returns 0 when the text does not fit. An 8-character pattern gets 128, 512,
    // 2048, then 8192 bytes before the result counts as empty.
    buf.resize(buf.size() * 4);
  }
  return {};
}

}  // namespace

std::string RunTimeText(DateTime start, DateTime now, const FormatSettings& settings) {
  // A DateTime difference is in days; rounding keeps a fraction just under a whole second from
  // losing that second.
  int64_t ms = std::llround((now - start) * static_cast<double>(kMsPerDay));
  if (ms < 0) ms = 0;
  const int64_t days = ms / kMsPerDay;
  ms %= kMsPerDay;
  DateTimeParts tod;
  // 183845000 ms gives 2 days and 11045000 ms left, hence 3:04:05.
  tod.hour = static_cast<int>(ms / 3600000);
  tod.minute = static_cast<int>(ms / 60000 % 60);
  tod.second = static_cast<int>(ms / 1000 % 60);
  return std::to_string(days) + " days, " + Strftime(settings.long_time_format, ToTm(tod));
}

std::string DateTimeText(DateTime value, const FormatSettings& settings) {
  // Zero is still formatted as a date; only negative values mean never.
  if (value < 0) return kNoValueText;
  const std::tm t = ToTm(DecodeDateTime(value));
  return Strftime(settings.short_date_format, t) + " " + Strftime(settings.long_time_format, t);
}

std::string TrayToolTipText(const std::string& caption, bool running, bool in_error,
                            const std::vector<ControllerStatus>& connections) {
  constexpr size_t kMaxLines = 8;
  std::string tip = caption;
  tip += '\n';
  tip += !running ? "stopped" : in_error ? "running, read errors" : "running";
  for (size_t i = 0; i < connections.size(); ++i) {
    // Nine controllers are all listed; ten show eight and "... and 2 more", so the cut never hides
    // just one.
    if (i == kMaxLines && connections.size() > kMaxLines + 1) {
      tip += "\n... and " + std::to_string(connections.size() - kMaxLines) + " more";
      break;
    }
    const ControllerStatus& c = connections[i];
    tip += "\nNAD " + std::to_string(c.nad) + ": ";
    switch (c.state) {
      case ControllerState::kUnknown:
        tip += "not read yet";
        break;
      case ControllerState::kRunning:
        tip += "OK";
        break;
      case ControllerState::kDown:
        tip += c.last_error.empty() ? std::string("error") : c.last_error;
        break;
    }
  }
  return tip;
}
