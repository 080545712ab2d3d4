/*
 * Copies the logger's state into a plain value and words that value as one line. Text reads only
 * the copy, so a status can be kept and compared with a later one.
 */
#include "frontend/headless/ServiceStatus.h"

#include "logger/Logger.h"

std::string GroupedNumber(int64_t value) {
  const std::string digits = std::to_string(value);
  const size_t first = digits[0] == '-' ? 1 : 0;
  std::string out = digits.substr(0, first);
  for (size_t i = first; i < digits.size(); ++i) {
    // A comma goes in where a multiple of three digits remains: in 12345 that is at i = 2, giving
    // "12,345". The test against first keeps 123 and -123 from getting a leading comma.
    if (i > first && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string ServiceStatus::Text() const {
  std::string text = running ? "logging: " : "stopped: ";
  text += std::to_string(controllers) + (controllers == 1 ? " controller" : " controllers");
  if (!failed.empty()) {
    text += ", " + std::to_string(failed.size()) + " failed (";
    for (size_t i = 0; i < failed.size(); ++i) {
      if (i > 0) text += "; ";
      text += "c" + std::to_string(failed[i].nad) + ": " + failed[i].error;
    }
    text += ")";
  }
  text += ", " + GroupedNumber(rows) + (rows == 1 ? " row" : " rows");
  return text;
}

ServiceStatus ServiceStatusOf(Logger& logger) {
  ServiceStatus s;
  s.running = logger.Running();
  s.rows = logger.RowsWritten();
  for (const ControllerStatus& c : logger.ControllerStatuses()) {
    ++s.controllers;
    if (c.state == ControllerState::kDown) s.failed.push_back({c.nad, c.last_error});
  }
  return s;
}
