#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/Time.h"
#include "model/Variant.h"

// One column of the rows a configuration produces: a tag as the data file names
// it. The columns are fixed from one load of the configuration to the next.
struct RowColumn {
  int32_t nad = 0;
  std::string name;
  int32_t array_index = -1;  // -1: not an array element
  // "c1000.level" or "c1000.levels[2]", as the data file prints it.
  std::string label;
};

using RowColumns = std::vector<RowColumn>;

// Whether the column's tag text parsed; the outputs leave out a column that did
// not, as the data file does.
inline bool HasNameText(const RowColumn& column) {
  return !column.name.empty() || column.array_index > -1;
}

// What one cell of a row holds: nothing (its group was not due in this cycle),
// an unread tag ("?" in the data file), or a value.
enum class CellState : uint8_t { kAbsent, kUnread, kValue };

struct RowCell {
  CellState state = CellState::kAbsent;
  Variant value;  // meaningful only with kValue
};

// One row as the cycle hands it to the outputs: a snapshot that shares nothing
// that another thread changes. time is the moment of the tick that made the row due.
struct Row {
  Instant time;
  std::shared_ptr<const RowColumns> columns;
  std::vector<RowCell> cells;  // one per column, in column order
};
