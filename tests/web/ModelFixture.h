#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "web/LocalTime.h"
#include "web/StatusModel.h"

// Rows made by hand, as the logger's cycle would hand them to its outputs.
namespace web_test {

inline std::shared_ptr<const RowColumns> Columns(const std::vector<std::string>& labels) {
  auto columns = std::make_shared<RowColumns>();
  for (const std::string& label : labels) {
    RowColumn c;
    c.nad = 1000;
    c.name = label.substr(label.find('.') + 1);
    c.label = label;
    columns->push_back(c);
  }
  return columns;
}

inline RowCell Value(double v) {
  return {CellState::kValue, Variant(v)};
}
inline RowCell Int(int32_t v) {
  return {CellState::kValue, Variant(v)};
}
inline RowCell Unread() {
  return {CellState::kUnread, Variant()};
}
inline RowCell Absent() {
  return {CellState::kAbsent, Variant()};
}

// 2026-12-14 10:00:00 plus `seconds`, as a local date-time.
inline double At(double seconds) {
  return 46370.0 + 10.0 / 24 + seconds / 86400.0;
}

inline Row MakeRow(const std::shared_ptr<const RowColumns>& columns, double seconds,
                   std::vector<RowCell> cells) {
  Row row;
  row.time = At(seconds);
  row.columns = columns;
  row.cells = std::move(cells);
  return row;
}

// A controller of a pool that does not count exchanges and skipped jobs.
inline ControllerStatus Controller(int32_t nad, ControllerState state) {
  ControllerStatus c;
  c.nad = nad;
  c.state = state;
  c.exchanges = -1;
  c.skipped_jobs = -1;
  return c;
}

// The moment of the system clock that a local date-time names.
inline std::chrono::system_clock::time_point Moment(double local_time) {
  return std::chrono::system_clock::time_point(
      std::chrono::milliseconds(LocalTimeToUnixMillis(local_time)));
}

inline MqttStatus Mqtt(bool connected, const char* broker, int64_t rows, int64_t bytes) {
  MqttStatus m;
  m.connected = connected;
  m.broker = broker;
  m.spool_rows = rows;
  m.spool_bytes = bytes;
  return m;
}

}  // namespace web_test
