/*
 * Words a LoggerStatus as one line and compares two of them without their row counts. Both jobs
 * use Failed to pick out the controllers that are down, so the text and the comparison agree on
 * which ones count. No state is kept between calls.
 */
#include "frontend/headless/ServiceStatusLine.h"

#include <algorithm>

namespace {

bool Failed(const ControllerStatus& c) {
  return c.state == ControllerState::kDown;
}

}  // namespace

std::string GroupedNumber(int64_t value) {
  const std::string digits = std::to_string(value);
  const size_t first = digits[0] == '-' ? 1 : 0;
  std::string out = digits.substr(0, first);
  for (size_t i = first; i < digits.size(); ++i) {
    if (i > first && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string ServiceStatusLine(const LoggerStatus& status) {
  const size_t controllers = status.controllers.size();
  std::string text = status.running ? "logging: " : "stopped: ";
  text += std::to_string(controllers) + (controllers == 1 ? " controller" : " controllers");
  const auto failed = std::count_if(status.controllers.begin(), status.controllers.end(), Failed);
  if (failed > 0) {
    text += ", " + std::to_string(failed) + " failed (";
    bool first = true;
    for (const ControllerStatus& c : status.controllers) {
      if (!Failed(c)) continue;
      if (!first) text += "; ";
      first = false;
      text += "c" + std::to_string(c.nad) + ": " + c.last_error;
    }
    text += ")";
  }
  const int64_t rows = status.rows_written;
  text += ", " + GroupedNumber(rows) + (rows == 1 ? " row" : " rows");
  return text;
}

// Failures are compared in list order, so the same ones in a different order count as a change.
bool SameServiceState(const LoggerStatus& a, const LoggerStatus& b) {
  if (a.running != b.running || a.controllers.size() != b.controllers.size()) return false;
  // The failed ones in order, each with its reason.
  auto next_failed = [](const std::vector<ControllerStatus>& list, size_t& i) {
    while (i < list.size() && !Failed(list[i])) ++i;
    // Steps the index past the entry it returns, so the next call continues behind it; null means
    // the list is used up.
    return i < list.size() ? &list[i++] : nullptr;
  };
  size_t i = 0, j = 0;
  while (true) {
    const ControllerStatus* x = next_failed(a.controllers, i);
    const ControllerStatus* y = next_failed(b.controllers, j);
    // Equal only if both lists run out in the same turn: with two failures against one, the second
    // turn has x set and y null, which gives false.
    if (x == nullptr || y == nullptr) return x == y;
    if (x->nad != y->nad || x->last_error != y->last_error) return false;
  }
}
