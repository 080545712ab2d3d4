/*
 * Pins down the exact JSON text that AppendRowJson builds from a row, because subscribers parse
 * it. Rows are put together by hand from a shared column list and a list of cells matched to it by
 * position; the column's label becomes the key and the cell's state decides between a value, null
 * and no entry.
 */
#include <gtest/gtest.h>

#include <limits>

#include "output/mqtt/RowJson.h"

namespace {

// 2026-12-14 16:05:41 in central Europe.
constexpr Instant kWinterAfternoon{1797260741000, 3600};

}  // namespace

TEST(RowJsonTest, MessageHasTheContractsShape) {
  auto columns = std::make_shared<RowColumns>();
  // The third field is the array element, with -1 for a plain variable; the label already carries
  // the [2].
  columns->push_back({1000, "tank_level", -1, "c1000.tank_level"});
  columns->push_back({1000, "flow", -1, "c1000.flow"});
  columns->push_back({1000, "idle", -1, "c1000.idle"});
  columns->push_back({1000, "arr", 2, "c1000.arr[2]"});
  columns->push_back({2000, "x", -1, "c2000.x"});
  Row row;
  row.time = kWinterAfternoon;
  row.columns = columns;
  row.cells = {{CellState::kValue, Variant(int16_t{5})},
               // a controller real, widened from single precision
               {CellState::kValue, Variant(static_cast<double>(0.1914f))},
               {CellState::kAbsent, Variant()},  // its group was not due: left out
               {CellState::kValue, Variant(uint16_t{7})},
               {CellState::kUnread, Variant()}};
  std::string json;
  AppendRowJson(json, row, 1234);
  // 1797260741000 ms is 15:05:41 UTC, and the offset of 3600 s makes it 16:05:41+01:00. The
  // widened real is about 0.19140000641345978; at 15 significant digits that rounds to
  // 0.191400006413460, and the final zero is dropped. The absent "idle" has no key at all, while
  // the unread "x" is null.
  EXPECT_EQ(json,
            "{\"time\":\"2026-12-14T16:05:41+01:00\",\"seq\":1234,\"values\":{"
            "\"c1000.tank_level\":5,\"c1000.flow\":0.19140000641346,\"c1000.arr[2]\":7,"
            "\"c2000.x\":null}}");
  // The mark goes in before the closing brace, so a stored message can be marked without building
  // it again from its row.
  EXPECT_EQ(MarkReplayed(json), json.substr(0, json.size() - 1) + ",\"replayed\":true}");
}

TEST(RowJsonTest, NumbersUseDataFileDigitsWithPointAndNullForNonFinite) {
  // 123456789012345678.0 shows the limit of 15 digits, ending in ...346E17. JSON has no notation
  // for NaN or infinity, hence null.
  const struct {
    Variant value;
    std::string text;
  } cases[] = {
      {Variant(-2.5), "-2.5"},
      {Variant(1e20), "1E20"},
      {Variant(1.5e-7), "1.5E-7"},
      {Variant(123456789012345678.0), "1.23456789012346E17"},
      {Variant(int32_t{-2147483647 - 1}), "-2147483648"},
      {Variant(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Variant(-std::numeric_limits<double>::infinity()), "null"},
  };
  auto columns = std::make_shared<RowColumns>();
  columns->push_back({1, "v", -1, "c1.v"});
  for (const auto& c : cases) {
    Row row;
    row.time = kWinterAfternoon;
    row.columns = columns;
    row.cells = {{CellState::kValue, c.value}};
    std::string json;
    AppendRowJson(json, row, 1);
    // The closing brace is part of the search, so extra digits after the expected number would
    // fail the test.
    EXPECT_NE(json.find("\"c1.v\":" + c.text + "}"), std::string::npos) << json;
  }
}

TEST(RowJsonTest, LabelsAreEscaped) {
  auto columns = std::make_shared<RowColumns>();
  columns->push_back({1, "odd", -1, "c1.a\"b\\c\td"});
  Row row;
  row.columns = columns;
  row.cells = {{CellState::kUnread, Variant()}};
  std::string json;
  AppendRowJson(json, row, 1);
  EXPECT_NE(json.find("\"c1.a\\\"b\\\\c\\u0009d\":null"), std::string::npos) << json;
}
