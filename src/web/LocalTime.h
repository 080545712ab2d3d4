#pragma once

#include <cstdint>
#include <string>

// The logger stamps rows with a local wall-clock date-time: days since
// 1899-12-30, the fraction being the time of day, -1 for never. These turn it
// into what a browser or a monitoring system reads.

// "2026-12-14 17:20:01", as the data file writes it; the empty text for never.
std::string FormatLocalTime(double local_time);

// Milliseconds since 1970-01-01 UTC, reading the wall clock in the machine's
// time zone; 0 for never.
int64_t LocalTimeToUnixMillis(double local_time);
