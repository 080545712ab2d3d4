#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "model/Time.h"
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

// 2026-12-14 10:00:00 in central Europe plus `seconds`.
inline Instant At(int64_t seconds) {
  return {1797238800000 + seconds * 1000, 3600};
}

inline Row MakeRow(const std::shared_ptr<const RowColumns>& columns, int64_t seconds,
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

// The instant as the system clock's time point, as a poller keeps it.
inline std::chrono::system_clock::time_point Moment(Instant instant) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(instant.unix_ms));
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
