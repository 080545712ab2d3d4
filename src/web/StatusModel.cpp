#include "web/StatusModel.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>

namespace {

// Nothing for the epoch, which stands for never.
std::optional<Instant> InstantOf(std::chrono::system_clock::time_point moment) {
  using namespace std::chrono;
  if (moment == system_clock::time_point{}) return std::nullopt;
  return InstantFromUnixMillis(duration_cast<milliseconds>(moment.time_since_epoch()).count());
}

}  // namespace

StatusModel::StatusModel()
    : status_(std::make_shared<const PageStatus>()),
      tag_names_(std::make_shared<const std::vector<std::string>>()),
      tags_(std::make_shared<const std::vector<TagCell>>()) {}

void StatusModel::Open(std::shared_ptr<const RowColumns> columns) {
  // The same tag may stand in several groups; the page shows it once, with the
  // value of the latest row that read it.
  auto names = std::make_shared<std::vector<std::string>>();
  std::vector<size_t> tag_of_column;
  std::unordered_map<std::string, size_t> index;
  if (columns) {
    tag_of_column.reserve(columns->size());
    for (const RowColumn& column : *columns) {
      // The data file leaves out a tag whose text did not parse; so does the page.
      if (!HasNameText(column)) {
        tag_of_column.push_back(kNoTag);
        continue;
      }
      const auto [it, added] = index.emplace(column.label, names->size());
      if (added) names->push_back(column.label);
      tag_of_column.push_back(it->second);
    }
  }

  std::lock_guard lock(mutex_);
  columns_ = std::move(columns);
  tag_of_column_ = std::move(tag_of_column);
  // A reload that keeps the tags keeps their values and their history.
  if (*names == *tag_names_) return;
  tag_names_ = std::move(names);
  tags_ = std::make_shared<const std::vector<TagCell>>(tag_names_->size());
  ResetHistory(tag_names_->size());
}

void StatusModel::ResetHistory(size_t tag_count) {
  const int64_t by_budget = kHistoryBudget / RowCost(static_cast<int64_t>(tag_count));
  capacity_ = std::clamp(by_budget, kHistoryMinRows, kHistoryRows);
  capacity_ -= capacity_ % kBlockRows;
  count_ = head_ = 0;
  history_tags_ = tag_count;
  const auto capacity = static_cast<size_t>(capacity_);
  row_unix_millis_.assign(capacity, 0);
  // The rings are sized now, not as rows come, so the memory a configuration
  // needs is known (and taken) at load time.
  values_.assign(tag_count * capacity, 0);
  states_.assign(tag_count * capacity, CellState::kAbsent);
}

size_t StatusModel::Cell(size_t tag, size_t slot) const {
  return (slot / kBlockRows) * history_tags_ * kBlockRows + tag * kBlockRows + slot % kBlockRows;
}

int64_t StatusModel::HistoryCapacity() const {
  std::lock_guard lock(mutex_);
  return capacity_;
}

bool StatusModel::Write(const Row& row) {
  // Only this thread changes tags_ and the mapping, so they are read here
  // without the lock; the new vector is built before it is published.
  auto tags = std::make_shared<std::vector<TagCell>>(*tags_);
  const size_t columns = std::min(row.cells.size(), tag_of_column_.size());
  for (size_t c = 0; c < columns; ++c) {
    const RowCell& cell = row.cells[c];
    if (cell.state == CellState::kAbsent || tag_of_column_[c] == kNoTag) continue;
    TagCell& tag = (*tags)[tag_of_column_[c]];
    tag.state = cell.state;
    tag.value = cell.state == CellState::kValue ? cell.value.ToDouble() : 0;
    tag.time = row.time;
  }

  std::lock_guard lock(mutex_);
  tags_ = tags;
  if (capacity_ == 0) return true;
  const auto slot = static_cast<size_t>(head_);
  row_unix_millis_[slot] = row.time.unix_ms;
  for (size_t tag = 0; tag < history_tags_; ++tag) states_[Cell(tag, slot)] = CellState::kAbsent;
  for (size_t c = 0; c < columns; ++c) {
    const RowCell& cell = row.cells[c];
    const size_t tag = tag_of_column_[c];
    if (cell.state == CellState::kAbsent || tag == kNoTag) continue;
    states_[Cell(tag, slot)] = cell.state;
    values_[Cell(tag, slot)] = (*tags)[tag].value;
  }
  head_ = (head_ + 1) % capacity_;
  count_ = std::min(count_ + 1, capacity_);
  return true;
}

void StatusModel::SetStatus(LoggerStatus status) {
  auto page = std::make_shared<PageStatus>();
  page->last_good_answers.reserve(status.controllers.size());
  for (const ControllerStatus& c : status.controllers) {
    page->last_good_answers.push_back(InstantOf(c.last_good_answer));
  }
  page->logger = std::move(status);
  std::lock_guard lock(mutex_);
  status_ = std::move(page);
}

StatusSnapshot StatusModel::Snapshot() const {
  std::lock_guard lock(mutex_);
  return {status_, tag_names_, tags_};
}

std::optional<std::vector<HistoryPoint>> StatusModel::History(const std::string& tag,
                                                              int minutes) const {
  std::lock_guard lock(mutex_);
  const auto found = std::find(tag_names_->begin(), tag_names_->end(), tag);
  if (found == tag_names_->end()) return std::nullopt;
  const auto t = static_cast<size_t>(found - tag_names_->begin());

  std::vector<HistoryPoint> points;
  if (count_ == 0) return points;
  const int64_t newest = (head_ - 1 + capacity_) % capacity_;
  const int64_t from = row_unix_millis_[static_cast<size_t>(newest)] - int64_t{minutes} * 60'000;
  points.reserve(static_cast<size_t>(count_));
  for (int64_t i = 0; i < count_; ++i) {
    const auto slot = static_cast<size_t>((head_ - count_ + i + capacity_) % capacity_);
    const CellState state = states_[Cell(t, slot)];
    if (state == CellState::kAbsent || row_unix_millis_[slot] < from) continue;
    points.push_back({row_unix_millis_[slot], state == CellState::kValue, values_[Cell(t, slot)]});
  }
  return points;
}
