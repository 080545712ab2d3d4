#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Logger;

// The logger's state in the one line a service manager shows for it
// (systemctl status): "logging: 3 controllers, 1 failed (c2000: PLC not
// responding!), 12,345 rows".
struct ServiceStatus {
  struct FailedController {
    int32_t nad = 0;
    std::string error;
    bool operator==(const FailedController&) const = default;
  };

  bool running = false;
  int64_t controllers = 0;
  std::vector<FailedController> failed;
  int64_t rows = 0;

  std::string Text() const;
  // Everything but the row count, which changes with every row and is worth a
  // new line only now and then.
  bool SameStateAs(const ServiceStatus& other) const {
    return running == other.running && controllers == other.controllers && failed == other.failed;
  }
};

ServiceStatus ServiceStatusOf(Logger& logger);

// 12345 as "12,345".
std::string GroupedNumber(int64_t value);
