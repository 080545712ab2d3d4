#pragma once

#include <stdlib.h>
#include <time.h>

#include <string>

// The process's local time zone set to a POSIX rule for the life of the object,
// the one before put back afterwards. A rule written out needs no zone database.
class ScopedTimeZone {
 public:
  // Central European time: +1, and +2 from the last Sunday of March 02:00 to the
  // last Sunday of October 03:00.
  static constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

  explicit ScopedTimeZone(const char* rule) {
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    saved_tz_ = tz ? tz : "";
    setenv("TZ", rule, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  bool had_tz_ = false;
  std::string saved_tz_;
};
