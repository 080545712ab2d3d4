#pragma once

#include <cstdint>
#include <string>

#include "logger/LoggerStatus.h"

// The logger's state in the one line a service manager shows for it
// (systemctl status): "logging: 3 controllers, 1 failed (c2000: PLC not
// responding!), 12,345 rows".
std::string ServiceStatusLine(const LoggerStatus& status);

// Whether the two lines differ in more than the row count, which changes with
// every row and is worth a new line only now and then.
bool SameServiceState(const LoggerStatus& a, const LoggerStatus& b);

// 12345 as "12,345".
std::string GroupedNumber(int64_t value);
