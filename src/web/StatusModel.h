#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logger/LoggerStatus.h"
#include "model/Time.h"
#include "output/Row.h"

// The logger's status as the pages show it, with each controller's last good
// answer as an instant, worked out once on the logger's thread: the time zone
// lookups behind it are no business of the web threads.
struct PageStatus {
  LoggerStatus logger;
  // In the order of logger.controllers; nothing for never.
  std::vector<std::optional<Instant>> last_good_answers;
};

// The latest value of one tag: the last row in which its group was due.
struct TagCell {
  CellState state = CellState::kAbsent;  // kAbsent: not read since the last load
  double value = 0;
  Instant time;  // of the row that carried it; meaningful unless kAbsent
};

// A consistent copy of everything the web pages show. The vectors are shared
// and never change once published, so taking a copy costs a few pointer copies.
struct StatusSnapshot {
  std::shared_ptr<const PageStatus> status;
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
class StatusModel {
 public:
  // The history keeps the rows of the last hour, at most kHistoryRows of them,
  // fewer when so many tags are logged that the rows would pass kHistoryBudget.
  static constexpr int64_t kHistoryRows = 3600;
  static constexpr int64_t kHistoryBudget = 64LL << 20;
  static constexpr int64_t kHistoryMinRows = 64;
  // Bytes one history row costs: its time, and per tag a value and a state.
  static constexpr int64_t RowCost(int64_t tags) { return 8 + tags * 9; }

  StatusModel();

  void Open(std::shared_ptr<const RowColumns> columns);
  bool Write(const Row& row);

  void SetStatus(LoggerStatus status);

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
  std::shared_ptr<const PageStatus> status_;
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
  // without the others. Slot i of row_unix_millis_ is row slot i.
  static constexpr size_t kBlockRows = 8;
  int64_t capacity_ = 0;  // a multiple of kBlockRows
  int64_t count_ = 0;
  int64_t head_ = 0;  // next slot to write
  size_t history_tags_ = 0;
  std::vector<int64_t> row_unix_millis_;
  std::vector<double> values_;
  std::vector<CellState> states_;
};
