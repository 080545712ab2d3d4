#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "output/Row.h"

// What the logger tells about itself. Times are local date-times (-1: never).
struct LoggerFacts {
  std::string version;
  std::string config_file;
  std::string data_file;
  bool running = false;
  bool in_error = false;
  int64_t rows_written = 0;
  int64_t read_cycles = 0;
  int64_t read_errors = 0;
  double last_row_time = -1;
  int64_t data_file_bytes = -1;  // -1: unknown
  // Filled in by the model, on the thread that hands the facts in: the time
  // zone lookup behind it is no business of the web threads.
  int64_t last_row_unix_millis = 0;
};

// One controller as its poller sees it. Counters below 0 are unknown.
struct ControllerHealth {
  int32_t nad = 0;
  std::string state;  // in the controller's own words: "running", "searching", ...
  bool up = false;    // answered and served its tags at its last attempt
  std::string last_error;
  double last_good_answer = -1;
  // Filled in by the model unless the caller knows it (0: not known).
  int64_t last_good_answer_unix_millis = 0;
  double round_trip_seconds = -1;
  int64_t reads = 0;
  int64_t read_errors = 0;
  int64_t exchanges = -1;
  int64_t skipped_jobs = -1;
};

// The broker connection and its spool, when the program publishes rows.
struct MqttStatus {
  bool connected = false;
  std::string broker;
  int64_t spool_rows = 0;
  int64_t spool_bytes = 0;
  int64_t rows_sent = 0;
  int64_t rows_dropped = 0;
};

// The latest value of one tag: the last row in which its group was due.
struct TagCell {
  CellState state = CellState::kAbsent;  // kAbsent: not read since the last load
  double value = 0;
  double time = -1;  // local date-time of the row that carried it
};

// A consistent copy of everything the web pages show. The vectors are shared
// and never change once published, so taking a copy costs a few pointer copies.
struct StatusSnapshot {
  LoggerFacts logger;
  std::shared_ptr<const std::vector<ControllerHealth>> controllers;
  std::optional<MqttStatus> mqtt;
  // One entry per distinct tag name, in the order of their first column.
  std::shared_ptr<const std::vector<std::string>> tag_names;
  std::shared_ptr<const std::vector<TagCell>> tags;
};

struct HistoryPoint {
  int64_t unix_millis = 0;  // the row's time, for a browser
  bool read = false;        // false: the tag was unread ("?") in that row
  double value = 0;
};

// The state the web server reads, fed by the logger on its own thread. The
// logger hands in rows (as any row output) and status; the web threads take
// snapshots. The lock is held only for pointer swaps and ring writes, never
// while a page is built, so a slow client cannot hold up the logger.
class StatusModel : public RowOutput {
 public:
  // The history keeps the rows of the last hour, at most kHistoryRows of them,
  // fewer when so many tags are logged that the rows would pass kHistoryBudget.
  static constexpr int64_t kHistoryRows = 3600;
  static constexpr int64_t kHistoryBudget = 64LL << 20;
  static constexpr int64_t kHistoryMinRows = 64;
  // Bytes one history row costs: its two times, and per tag a value and a state.
  static constexpr int64_t RowCost(int64_t tags) { return 16 + tags * 9; }

  StatusModel();

  void Open(std::shared_ptr<const RowColumns> columns) override;
  bool Write(const Row& row) override;
  void Close() override {}

  void SetLogger(LoggerFacts facts);
  void SetControllers(std::vector<ControllerHealth> controllers);
  void SetMqtt(std::optional<MqttStatus> mqtt);

  StatusSnapshot Snapshot() const;
  // The points of the tag of that name within `minutes` before the newest row,
  // oldest first; nullopt for a name no column has.
  std::optional<std::vector<HistoryPoint>> History(const std::string& tag, int minutes) const;
  // Rows the history holds at most with the current columns.
  int64_t HistoryCapacity() const;

 private:
  static constexpr size_t kNoTag = static_cast<size_t>(-1);
  void ResetHistory(size_t tag_count);

  mutable std::mutex mutex_;
  LoggerFacts logger_;
  std::shared_ptr<const std::vector<ControllerHealth>> controllers_;
  std::optional<MqttStatus> mqtt_;
  std::shared_ptr<const RowColumns> columns_;
  std::vector<size_t> tag_of_column_;
  std::shared_ptr<const std::vector<std::string>> tag_names_;
  std::shared_ptr<const std::vector<TagCell>> tags_;

  // Where tag's point of row slot `slot` lies in values_ and states_.
  size_t Cell(size_t tag, size_t slot) const;

  // The ring of recent rows, in blocks of kBlockRows rows; within a block the
  // tags one after the other, each with its kBlockRows points. A row written
  // touches one cache line per tag that the rows before it in the block have
  // already brought in, and one tag's hour of points is read a line per block,
  // without the others. Slot i of row_times_ and row_unix_millis_ is row slot i.
  static constexpr size_t kBlockRows = 8;
  int64_t capacity_ = 0;  // a multiple of kBlockRows
  int64_t count_ = 0;
  int64_t head_ = 0;  // next slot to write
  size_t history_tags_ = 0;
  std::vector<double> row_times_;
  std::vector<int64_t> row_unix_millis_;
  std::vector<double> values_;
  std::vector<CellState> states_;
};
