#pragma once

#include <cstdint>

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
