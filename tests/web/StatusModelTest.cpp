/*
 * Drives StatusModel as a logger would: Open with the columns, then Write row by row, and reads it
 * back through Snapshot and History. The tests pin down how cells are merged into one latest value
 * per tag, what a repeated Open keeps, and which points the history holds. They also check the
 * ring's size against its memory budget and that a snapshot taken earlier does not change.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tests/web/ModelFixture.h"
#include "web/StatusModel.h"

using namespace web_test;

namespace {

// Reduces a snapshot to state and value in tag order, so that a test can compare both at once. The
// times are dropped here and read from the snapshot where needed.
std::vector<std::pair<CellState, double>> Tags(const StatusModel& model) {
  const StatusSnapshot s = model.Snapshot();
  std::vector<std::pair<CellState, double>> out;
  for (const TagCell& t : *s.tags) out.emplace_back(t.state, t.value);
  return out;
}

}  // namespace

TEST(StatusModelTest, KeepsTheLatestValueOfEveryTagAcrossRowsWhereItsGroupWasNotDue) {
  StatusModel model;
  // c1000.a stands in two groups: the page shows it once.
  const auto columns = Columns({"c1000.a", "c1000.b", "c1000.c", "c1000.a"});
  model.Open(columns);
  model.Write(MakeRow(columns, 0, {Value(1.5), Int(7), Unread(), Absent()}));
  // Only the second column of c1000.a has a value now. It must replace the 1.5 from the first
  // column, and the absent cells must not wipe what b and c had.
  model.Write(MakeRow(columns, 1, {Absent(), Absent(), Absent(), Value(2.5)}));

  const StatusSnapshot s = model.Snapshot();
  ASSERT_EQ(*s.tag_names, (std::vector<std::string>{"c1000.a", "c1000.b", "c1000.c"}));
  const auto tags = Tags(model);
  EXPECT_EQ(tags[0], std::make_pair(CellState::kValue, 2.5));
  EXPECT_EQ(tags[1], std::make_pair(CellState::kValue, 7.0));
  EXPECT_EQ(tags[2].first, CellState::kUnread);
  EXPECT_EQ((*s.tags)[0].time, At(1));
  // b keeps the time of the row that gave its 7, not that of the newest row.
  EXPECT_EQ((*s.tags)[1].time, At(0));
}

TEST(StatusModelTest, TagWhoseTextDidNotParseIsLeftOutAsTheDataFileLeavesItOut) {
  StatusModel model;
  // Columns() returns a pointer to const, so a copy is made that can be changed.
  auto columns = std::make_shared<RowColumns>(*Columns({"c1000.a", "c1000.b"}));
  // The logger's column for a tag text that did not parse: no name, no element.
  RowColumn broken;
  broken.label = "c0.";
  // Inserted in the middle, so that cell and tag indexes drift apart: cell 2 belongs to tag 1, and
  // its value 2 must arrive there.
  columns->insert(columns->begin() + 1, broken);
  model.Open(columns);
  model.Write(MakeRow(columns, 0, {Value(1), Unread(), Value(2)}));

  const StatusSnapshot s = model.Snapshot();
  ASSERT_EQ(*s.tag_names, (std::vector<std::string>{"c1000.a", "c1000.b"}));
  const auto tags = Tags(model);
  EXPECT_EQ(tags[0], std::make_pair(CellState::kValue, 1.0));
  EXPECT_EQ(tags[1], std::make_pair(CellState::kValue, 2.0));
  EXPECT_EQ(model.History("c0.", 60), std::nullopt);
}

TEST(StatusModelTest, reload_with_the_same_tags_keeps_values_and_history_another_starts_afresh) {
  StatusModel model;
  model.Open(Columns({"c1000.a"}));
  // The row brings its own column object with equal labels, not the one given to Open.
  model.Write(MakeRow(Columns({"c1000.a"}), 0, {Value(1)}));

  model.Open(Columns({"c1000.a"}));
  EXPECT_EQ(Tags(model)[0].first, CellState::kValue);
  EXPECT_EQ(model.History("c1000.a", 60)->size(), 1u);

  // One more tag is enough to make it another set; even c1000.a, which is in both, loses its value
  // and history.
  model.Open(Columns({"c1000.a", "c1000.z"}));
  EXPECT_EQ(Tags(model)[0].first, CellState::kAbsent);
  EXPECT_TRUE(model.History("c1000.a", 60)->empty());
  // An unknown tag gives no history at all, unlike a known tag that has no points yet.
  EXPECT_FALSE(model.History("c1000.gone", 60).has_value());
}

TEST(StatusModelTest, HistoryHoldsTheTagsPointsOfTheLastMinutesOldestFirst) {
  StatusModel model;
  const auto columns = Columns({"c1000.a", "c1000.b"});
  model.Open(columns);
  model.Write(MakeRow(columns, 0, {Value(1), Value(10)}));
  model.Write(MakeRow(columns, 60, {Unread(), Absent()}));  // b's group not due
  model.Write(MakeRow(columns, 120, {Value(3), Value(30)}));

  const auto a = *model.History("c1000.a", 60);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_TRUE(a[0].read);
  EXPECT_EQ(a[0].value, 1);
  EXPECT_FALSE(a[1].read);  // "?" stays a gap in the plot
  EXPECT_EQ(a[2].value, 3);
  // Row times lie 120 seconds apart, and the gap between them does not shift the points.
  EXPECT_EQ(a[2].unix_millis - a[0].unix_millis, 120'000);

  const auto b = *model.History("c1000.b", 60);
  ASSERT_EQ(b.size(), 2u);  // a row without b is no point of b
  EXPECT_EQ(b[1].value, 30);

  // The window counts back from the newest row.
  EXPECT_EQ(model.History("c1000.a", 1)->size(), 2u);
}

TEST(StatusModelTest, HistoryIsARingOfAtMostAnHoursRowsAndABoundedBudget) {
  StatusModel model;
  const auto columns = Columns({"c1000.a"});
  model.Open(columns);
  EXPECT_EQ(model.HistoryCapacity(), StatusModel::kHistoryRows);
  // Writes the values 0 to 3609 into 3600 places, so the ten oldest, 0 to 9, are pushed out and 10
  // is the first left.
  for (int i = 0; i < StatusModel::kHistoryRows + 10; ++i) {
    model.Write(MakeRow(columns, i, {Value(i)}));
  }
  const auto points = *model.History("c1000.a", 60);
  // Rows a second apart: an hour holds 3601 of them, the ring keeps 3600.
  ASSERT_EQ(points.size(), static_cast<size_t>(StatusModel::kHistoryRows));
  EXPECT_EQ(points.front().value, 10);
  EXPECT_EQ(points.back().value, StatusModel::kHistoryRows + 9);

  // 1,000 tags keep the full hour (about 32 MB); 10,000 keep what fits the budget.
  std::vector<std::string> many;
  for (int i = 0; i < 10'000; ++i) many.push_back("c1000.t" + std::to_string(i));
  // Cuts the list back to 1,000 names for the first check; the loop further down fills it up to
  // 10,000 again.
  many.resize(1000);
  model.Open(Columns(many));
  EXPECT_EQ(model.HistoryCapacity(), StatusModel::kHistoryRows);
  EXPECT_LE(StatusModel::RowCost(1000) * model.HistoryCapacity(), StatusModel::kHistoryBudget);
  for (int i = 1000; i < 10'000; ++i) many.push_back("c1000.t" + std::to_string(i));
  model.Open(Columns(many));
  // Here the budget sets the limit, so the capacity must fall below the full hour.
  EXPECT_LT(model.HistoryCapacity(), StatusModel::kHistoryRows);
  EXPECT_LE(StatusModel::RowCost(10'000) * model.HistoryCapacity(), StatusModel::kHistoryBudget);
}

TEST(StatusModelTest, snapshot_stays_as_it_was_while_the_logger_writes_on) {
  StatusModel model;
  const auto columns = Columns({"c1000.a"});
  model.Open(columns);
  model.Write(MakeRow(columns, 0, {Value(1)}));
  // Taken between two writes; the later row and the later status must both leave it untouched.
  const StatusSnapshot before = model.Snapshot();
  model.Write(MakeRow(columns, 1, {Value(2)}));
  LoggerStatus status;
  status.controllers = {Controller(1000, ControllerState::kUnknown)};
  model.SetStatus(status);
  EXPECT_EQ((*before.tags)[0].value, 1);
  EXPECT_TRUE(before.status->logger.controllers.empty());
  // A fresh snapshot does see the second row.
  EXPECT_EQ((*model.Snapshot().tags)[0].value, 2);
}
