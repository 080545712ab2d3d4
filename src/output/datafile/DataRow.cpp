/*
 * Turns one row of cells into data file text in one of four layouts, and builds column labels from
 * the same name text. FormatDataRow walks columns and cells in step and hands filled cells to
 * AppendEntry, which adds the separators, the nad, the name and the value. It empties the buffer
 * and fills it again, so a caller can reuse it, and it leaves the last line end to the caller.
 */
#include "output/datafile/DataRow.h"

#include <charconv>

#include "model/ValueText.h"

namespace {

void AppendInt(std::string& out, int32_t v) {
  // Holds the longest int32_t, "-2147483648" with 11 characters, so the conversion has room;
  // to_chars writes no terminator, hence the append up to r.ptr.
  char buf[12];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Name, with the element index of an array element: level[2].
void AppendNameText(std::string& out, const RowColumn& column) {
  out += column.name;
  if (column.array_index > -1) {
    out += '[';
    AppendInt(out, column.array_index);
    out += ']';
  }
}

void AppendValue(std::string& out, const RowCell& cell, const FormatSettings& settings) {
  if (cell.state == CellState::kValue) {
    // A 32-bit integer's value text is its plain digits; the general formatter
    // is only needed for reals, and it is the costly part of a row.
    if (cell.value.IsFloat()) {
      AppendValueText(out, cell.value.ToDouble(), settings);
    } else {
      AppendInt(out, cell.value.ToInt32());
    }
  } else {
    out += '?';
  }
}

// sep c1000 sep2 name = value, as " c1000.name=value" or ";c1000;name;value".
void AppendEntry(std::string& out, const RowColumn& column, const RowCell& cell, bool csv,
                 const FormatSettings& settings) {
  out += csv ? ';' : ' ';
  out += 'c';
  AppendInt(out, column.nad);
  out += csv ? ';' : '.';
  AppendNameText(out, column);
  out += csv ? ';' : '=';
  AppendValue(out, cell, settings);
}

}  // namespace

RowColumn MakeRowColumn(int32_t nad, const std::string& name, int32_t array_index) {
  RowColumn column;
  column.nad = nad;
  column.name = name;
  column.array_index = array_index;
  column.label = "c";
  AppendInt(column.label, nad);
  column.label += '.';
  AppendNameText(column.label, column);
  return column;
}

bool FormatDataRow(std::string& out, const Row& row, const DataRowLayout& layout,
                   const FormatSettings& settings) {
  out.clear();
  std::string stamp;
  AppendTimeStamp(stamp, row.time, settings.time_separator);

  const bool line_per_value = layout.csv && layout.csv_table_format == 0;
  if (!layout.csv || layout.csv_table_format > 0) out += stamp;
  bool any_filled = false;
  // The shorter length bounds the loop; a row without columns gives 0, and the function then
  // returns false.
  const size_t count = row.columns ? std::min(row.columns->size(), row.cells.size()) : 0;
  for (size_t i = 0; i < count; ++i) {
    const RowColumn& column = (*row.columns)[i];
    const RowCell& cell = row.cells[i];
    const bool filled = cell.state != CellState::kAbsent;
    if (filled) any_filled = true;
    if (line_per_value) {
      if (!filled || !HasNameText(column)) continue;
      // In this layout no stamp was put in front, so out is empty until the first value and no
      // blank line leads.
      if (!out.empty()) out += "\r\n";
      out += stamp;
      AppendEntry(out, column, cell, true, settings);
    } else if (layout.csv) {
      if (!filled) {
        // As many separators as a filled entry has, so later columns keep their place.
        out += ";;;";
      } else {
        AppendEntry(out, column, cell, true, settings);
      }
    } else if (filled && HasNameText(column)) {
      AppendEntry(out, column, cell, false, settings);
    }
  }
  return any_filled;
}
