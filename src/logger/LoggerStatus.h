#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/Time.h"
#include "polling/ControllerPool.h"

// The broker connection and its spool, when the program publishes rows.
struct MqttStatus {
  bool connected = false;
  std::string broker;  // "host:port"
  int64_t spool_rows = 0;
  int64_t spool_bytes = 0;
  int64_t rows_sent = 0;
  int64_t rows_dropped = 0;
};

// One snapshot of the logger's state, taken on the logger's thread: what the
// window's labels, the lines without a window, the service manager's status
// line and the status page show. The window's times are local date-times,
// kNeverDateTime for never.
struct LoggerStatus {
  std::string version;
  std::string config_file;
  std::string data_file;
  bool running = false;
  // The last cycle left a tag unread, or a row was not written.
  bool in_error = false;
  DateTime now = kNeverDateTime;  // when the snapshot was taken
  DateTime logging_started_at = kNeverDateTime;
  // Tags of all groups plus the trigger tags, as the window shows it.
  int64_t variables = 0;
  // Since the last start or load.
  int64_t read_cycles = 0;
  int64_t read_errors = 0;
  DateTime last_read_at = kNeverDateTime;
  DateTime last_error_at = kNeverDateTime;
  // Rows appended to the data file since start-up.
  int64_t rows_written = 0;
  std::optional<Instant> last_row_time;  // nothing before the first row
  int64_t data_file_bytes = -1;          // -1: unknown
  // One entry per controller of the load, in the order the pool has them.
  std::vector<ControllerStatus> controllers;
  std::optional<MqttStatus> mqtt;  // while [MQTT] names a broker
  // The status page's address with its token; empty while no page is served.
  std::string status_page_url;
};
