/*
 * Compares the whole text that FormatDataRow makes of one row, as plain text and as CSV, with the
 * expected string. A test fills tags_ with slots made from tag texts; the fixture splits them into
 * a column list and the cells of one row at a fixed time, then formats it. The state of a cell
 * decides what shows: its value, a question mark when unread, and nothing or empty fields when
 * absent. The bool result lands in written_, which the next call overwrites.
 */
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <vector>

#include "model/ControllerVariable.h"
#include "model/Tag.h"
#include "output/datafile/DataRow.h"

namespace {

ControllerVariablePtr RealVar(double value) {
  auto var = std::make_shared<ControllerVariable>("v", 0, 4, 1, 0, 0, kScopeGlobal, kTypeReal,
                                                  kVisibilityUser, kReadWrite, "", Variant(value));
  var->SetValue(Variant(value));
  return var;
}

// The raw number goes in through SetControllerValue, so the variable's type decides how it reads:
// 0xFFFF comes out as 65535 for kTypeWord and as -1 for kTypeInt.
ControllerVariablePtr IntVar(VariableType typ, int32_t raw) {
  auto var = std::make_shared<ControllerVariable>(
      "v", 0, 4, 1, 0, 0, kScopeGlobal, typ, kVisibilityUser, kReadWrite, "", Variant(int32_t{0}));
  var->SetControllerValue(raw);
  return var;
}

// One column of a row: the tag as its text names it, read (with the value the
// variable gives) or unread.
struct Slot {
  RowColumn column;
  RowCell cell;
};

Slot TagFrom(const std::string& text, ControllerVariablePtr var = nullptr) {
  const Tag tag(text);
  Slot slot{MakeRowColumn(tag.NAD(), tag.Name(), tag.ArrayIndex()), {CellState::kUnread, {}}};
  if (var) slot.cell = {CellState::kValue, var->Value()};
  return slot;
}

// A column whose group was not read in this cycle.
Slot Absent(const std::string& text) {
  Slot slot = TagFrom(text);
  slot.cell.state = CellState::kAbsent;
  return slot;
}

class DataRowTest : public testing::Test {
 protected:
  // The method hides the struct of the same name, hence ::Row in its body. Columns and cells are
  // filled in one loop, because a cell belongs to the column at the same index.
  std::string Row(const DataRowLayout& layout, const FormatSettings& settings = {}) {
    auto columns = std::make_shared<RowColumns>();
    ::Row row;
    row.time = now_;
    for (const Slot& t : tags_) {
      columns->push_back(t.column);
      row.cells.push_back(t.cell);
    }
    row.columns = columns;
    // Old content must be replaced, not appended to, even when nothing is written.
    std::string out = "stale";
    written_ = FormatDataRow(out, row, layout, settings);
    return out;
  }

  // 7200 seconds ahead of UTC: the instant is 10:00:10 UTC, but the rows must show the local
  // 12:00:10.
  Instant now_ = InstantFromLocalDateTime(EncodeDateTime(2019, 5, 1, 12, 0, 10), 7200);
  std::vector<Slot> tags_;
  bool written_ = false;
};

}  // namespace

TEST_F(DataRowTest, FourLayoutsOfTheSameCycle) {
  // Two tags read in this cycle, the third (controller 2000) in a group not read.
  tags_ = {TagFrom("c1000.temperature", RealVar(21.5)), TagFrom("c1000.level[2]", RealVar(3)),
           Absent("c2000.x")};
  const std::string t = "2019-05-01 12:00:10";
  // Without csv the table format changes nothing. With csv, 0 gives each tag its own line and
  // skips the absent one; 1 and 7 put all tags on one line, where the absent tag keeps its place
  // as three empty fields; -1 does the same with an empty time.
  const struct {
    DataRowLayout layout;
    std::string expected;
  } cases[] = {
      {{false, 0}, t + " c1000.temperature=21.5 c1000.level[2]=3"},
      {{false, 1}, t + " c1000.temperature=21.5 c1000.level[2]=3"},
      {{true, 0}, t + ";c1000;temperature;21.5\r\n" + t + ";c1000;level[2];3"},
      {{true, 1}, t + ";c1000;temperature;21.5;c1000;level[2];3;;;"},
      {{true, 7}, t + ";c1000;temperature;21.5;c1000;level[2];3;;;"},
      {{true, -1}, ";c1000;temperature;21.5;c1000;level[2];3;;;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Row(c.layout), c.expected) << c.layout.csv << " " << c.layout.csv_table_format;
    EXPECT_TRUE(written_);
  }
}

TEST_F(DataRowTest, UnreadTagsShowAQuestionMark) {
  tags_ = {TagFrom("c1000.temperature"), TagFrom("c1000.level[2]", RealVar(3))};
  EXPECT_EQ(Row({false, 0}), "2019-05-01 12:00:10 c1000.temperature=? c1000.level[2]=3");
  EXPECT_EQ(Row({true, -1}), ";c1000;temperature;?;c1000;level[2];3");
}

TEST_F(DataRowTest, RegionalSeparatorsShapeTimeAndValue) {
  FormatSettings settings;
  settings.decimal_separator = ",";
  settings.time_separator = ".";
  // The second value is 2 to the power -18, which a float holds exactly, so its digits show no
  // rounding; the exponent form takes the decimal comma too.
  tags_ = {TagFrom("c1000.temperature", RealVar(21.5)),
           TagFrom("c7.tiny", RealVar(0.000003814697265625))};
  EXPECT_EQ(Row({false, 0}, settings),
            "2019-05-01 12.00.10 c1000.temperature=21,5 c7.tiny=3,814697265625E-6");
  EXPECT_EQ(Row({true, 1}, settings),
            "2019-05-01 12.00.10;c1000;temperature;21,5;c7;tiny;3,814697265625E-6");
}

TEST_F(DataRowTest, TagsWithoutNameTextAreLeftOutExceptFromTables) {
  // "c1000." names nothing; a text that does not parse keeps NAD 0 and the
  // element index 0, so it still has the name text [0].
  tags_ = {TagFrom("c1000."), TagFrom("not a tag"), TagFrom("c1000.a", RealVar(1))};
  EXPECT_EQ(Row({false, 0}), "2019-05-01 12:00:10 c0.[0]=? c1000.a=1");
  EXPECT_EQ(Row({true, 0}), "2019-05-01 12:00:10;c0;[0];?\r\n2019-05-01 12:00:10;c1000;a;1");
  // The nameless tag stays in a table with an empty name, so the tags after it keep their
  // positions.
  EXPECT_EQ(Row({true, -1}), ";c1000;;?;c0;[0];?;c1000;a;1");
}

TEST_F(DataRowTest, NothingIsWrittenWithoutAFilledSlot) {
  tags_ = {Absent("c1000.a"), Absent("c1000.b")};
  // The text is not empty although the result is false: the time and two groups of three empty
  // fields. Only the result tells that no tag was filled.
  EXPECT_EQ(Row({true, 1}), "2019-05-01 12:00:10;;;;;;");
  EXPECT_FALSE(written_);
  EXPECT_EQ(Row({true, 0}), "");
  EXPECT_FALSE(written_);
}

TEST_F(DataRowTest, IntegerVariablesShowTheirSignedValue) {
  tags_ = {
      TagFrom("c1.bit", IntVar(kTypeBit, 1)),      TagFrom("c1.word", IntVar(kTypeWord, 0xFFFF)),
      TagFrom("c1.int", IntVar(kTypeInt, 0xFFFF)), TagFrom("c1.long", IntVar(kTypeLong, INT32_MIN)),
      TagFrom("c1.timer", IntVar(kTypeTimer, -7)), TagFrom("c1.real", RealVar(0.1))};
  // 0.1 passes through single precision, and 15 significant digits make the difference visible.
  EXPECT_EQ(Row({true, -1}),
            ";c1;bit;1;c1;word;65535;c1;int;-1;c1;long;-2147483648;c1;timer;-7;c1;real;"
            "0.100000001490116");
}
