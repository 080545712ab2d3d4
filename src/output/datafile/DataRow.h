#pragma once

#include <cstdint>
#include <string>

#include "model/FormatSettings.h"
#include "model/Time.h"
#include "output/Row.h"

// The layouts of the data file.
struct DataRowLayout {
  bool csv = false;
  // csv only: 0 one line per value, above 0 one table row with the time stamp
  // first, below 0 one table row without it.
  int32_t csv_table_format = 0;
};

// Builds the output of one cycle into Out (emptied first) from the row: a cell
// of a group not read in this cycle is absent, an unread one prints "?".
// Returns false when no cell was filled, that is when nothing is to be written.
bool FormatDataRow(std::string& out, const Row& row, const DataRowLayout& layout,
                   const FormatSettings& settings);

// The column of a tag as the data file names it.
RowColumn MakeRowColumn(int32_t nad, const std::string& name, int32_t array_index);
