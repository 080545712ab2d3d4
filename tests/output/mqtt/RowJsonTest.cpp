#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <ctime>
#include <limits>

#include "output/mqtt/RowJson.h"

namespace {

// Days since 1899-12-30 of a wall-clock time (the row's local date-time).
double LocalDateTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  const time_t as_utc = timegm(&tm);
  return 25569.0 + static_cast<double>(as_utc) / 86400.0;
}

class RowJsonTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    saved_tz_ = tz ? tz : "";
    had_tz_ = tz != nullptr;
    // Central European time without the zone database: +1, +2 in summer.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_tz_;
  bool had_tz_ = false;
};

}  // namespace

TEST_F(RowJsonTest, MessageHasTheContractsShape) {
  auto columns = std::make_shared<RowColumns>();
  columns->push_back({1000, "tank_level", -1, "c1000.tank_level"});
  columns->push_back({1000, "flow", -1, "c1000.flow"});
  columns->push_back({1000, "idle", -1, "c1000.idle"});
  columns->push_back({1000, "arr", 2, "c1000.arr[2]"});
  columns->push_back({2000, "x", -1, "c2000.x"});
  Row row;
  row.time = LocalDateTime(2026, 12, 14, 16, 5, 41);
  row.columns = columns;
  row.cells = {{CellState::kValue, Variant(int16_t{5})},
               // a controller real, widened from single precision
               {CellState::kValue, Variant(static_cast<double>(0.1914f))},
               {CellState::kAbsent, Variant()},  // its group was not due: left out
               {CellState::kValue, Variant(uint16_t{7})},
               {CellState::kUnread, Variant()}};
  std::string json;
  AppendRowJson(json, row, 1234);
  EXPECT_EQ(json,
            "{\"time\":\"2026-12-14T16:05:41+01:00\",\"seq\":1234,\"values\":{"
            "\"c1000.tank_level\":5,\"c1000.flow\":0.19140000641346,\"c1000.arr[2]\":7,"
            "\"c2000.x\":null}}");
  EXPECT_EQ(MarkReplayed(json), json.substr(0, json.size() - 1) + ",\"replayed\":true}");
}

TEST_F(RowJsonTest, NumbersUseDataFileDigitsWithPointAndNullForNonFinite) {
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
    row.time = LocalDateTime(2026, 1, 2, 3, 4, 5);
    row.columns = columns;
    row.cells = {{CellState::kValue, c.value}};
    std::string json;
    AppendRowJson(json, row, 1);
    EXPECT_NE(json.find("\"c1.v\":" + c.text + "}"), std::string::npos) << json;
  }
}

TEST_F(RowJsonTest, LabelsAreEscaped) {
  auto columns = std::make_shared<RowColumns>();
  columns->push_back({1, "odd", -1, "c1.a\"b\\c\td"});
  Row row;
  row.columns = columns;
  row.cells = {{CellState::kUnread, Variant()}};
  std::string json;
  AppendRowJson(json, row, 1);
  EXPECT_NE(json.find("\"c1.a\\\"b\\\\c\\u0009d\":null"), std::string::npos) << json;
}

TEST_F(RowJsonTest, TimeCarriesTheOffsetOfItsOwnDate) {
  const struct {
    double time;
    std::string text;
  } cases[] = {
      {LocalDateTime(2026, 7, 1, 12, 0, 0), "2026-07-01T12:00:00+02:00"},
      {LocalDateTime(2026, 3, 29, 1, 59, 59), "2026-03-29T01:59:59+01:00"},
      {LocalDateTime(2026, 3, 29, 3, 0, 0), "2026-03-29T03:00:00+02:00"},
      {LocalDateTime(2026, 12, 31, 23, 59, 59), "2026-12-31T23:59:59+01:00"},
      // 0.4 ms before midnight rounds to midnight, as the data file's time stamp does.
      {LocalDateTime(2026, 1, 1, 0, 0, 0) - 0.4 / 86400000.0, "2026-01-01T00:00:00+01:00"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendIsoLocalTime(out, c.time);
    EXPECT_EQ(out, c.text);
  }
}
