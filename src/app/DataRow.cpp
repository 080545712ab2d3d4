/*
 * Formats one cycle's cells as text for the data file and builds the column descriptors the text
 * is taken from. FormatDataRow makes the time stamp once, then walks columns and cells in step and
 * hands the filled ones to AppendEntry, which writes controller, name and value with the
 * separators of the layout. Everything appends to the caller's string, so a row grows in place.
 */
#include "app/DataRow.h"

#include <charconv>

#include "model/ValueText.h"

namespace {

// Twelve bytes hold the longest case, the 11 characters of -2147483648, so the conversion cannot
// run out of room. to_chars writes no terminating zero, hence the append up to r.ptr.
void AppendInt(std::string& Out, int32_t v) {
  char buf[12];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  Out.append(buf, r.ptr);
}

// Name, with the element index of an array element: level[2].
void AppendNameText(std::string& Out, const RowColumn& Column) {
  Out += Column.name;
  // A negative index marks a column that is not an array element.
  if (Column.array_index > -1) {
    Out += '[';
    AppendInt(Out, Column.array_index);
    Out += ']';
  }
}

bool HasNameText(const RowColumn& Column) {
  return !Column.name.empty() || Column.array_index > -1;
}

void AppendValue(std::string& Out, const RowCell& Cell, const FormatSettings& Settings) {
  if (Cell.state == CellState::kValue) {
    // A 32-bit integer's value text is its plain digits; the general formatter
    // is only needed for reals, and it is the costly part of a row.
    if (Cell.value.IsFloat()) {
      AppendValueText(Out, Cell.value.ToDouble(), Settings);
    } else {
      AppendInt(Out, Cell.value.ToInt32());
    }
  } else {
    // A cell that was asked for but holds no value; FormatDataRow filters out the absent ones
    // before it gets here.
    Out += '?';
  }
}

// sep c1000 sep2 name = value, as " c1000.name=value" or ";c1000;name;value".
void AppendEntry(std::string& Out, const RowColumn& Column, const RowCell& Cell, bool Csv,
                 const FormatSettings& Settings) {
  Out += Csv ? ';' : ' ';
  Out += 'c';
  AppendInt(Out, Column.nad);
  Out += Csv ? ';' : '.';
  AppendNameText(Out, Column);
  Out += Csv ? ';' : '=';
  AppendValue(Out, Cell, Settings);
}

}  // namespace

RowColumn MakeRowColumn(int32_t nad, const std::string& name, int32_t array_index) {
  RowColumn column;
  column.nad = nad;
  column.name = name;
  column.array_index = array_index;
  // For nad 1000, name level and index 2 the label becomes c1000.level[2], the same text a non-csv
  // row shows before the equals sign.
  column.label = "c";
  AppendInt(column.label, nad);
  column.label += '.';
  AppendNameText(column.label, column);
  return column;
}

bool FormatDataRow(std::string& Out, const Row& row, const DataRowLayout& Layout,
                   const FormatSettings& Settings) {
  Out.clear();
  std::string stamp;
  AppendTimeStamp(stamp, row.time, Settings.TimeSeparator);

  const bool linePerValue = Layout.Csv && Layout.CsvTableFormat == 0;
  if (!Layout.Csv || Layout.CsvTableFormat > 0) Out += stamp;
  bool anyFilled = false;
  // Null columns give no entries, and the shorter of the two lists bounds the loop.
  const size_t count = row.columns ? std::min(row.columns->size(), row.cells.size()) : 0;
  for (size_t i = 0; i < count; ++i) {
    const RowColumn& column = (*row.columns)[i];
    const RowCell& cell = row.cells[i];
    const bool filled = cell.state != CellState::kAbsent;
    if (filled) anyFilled = true;
    if (linePerValue) {
      if (!filled || !HasNameText(column)) continue;
      // The line break goes before an entry, not after it, so Out never ends in one.
      if (!Out.empty()) Out += "\r\n";
      Out += stamp;
      AppendEntry(Out, column, cell, true, Settings);
    } else if (Layout.Csv) {
      if (!filled) {
        // As many separators as a filled entry such as ;c1000;name;5 has, so the columns after an
        // absent cell keep their place.
        Out += ";;;";
      } else {
        AppendEntry(Out, column, cell, true, Settings);
      }
    } else if (filled && HasNameText(column)) {
      AppendEntry(Out, column, cell, false, Settings);
    }
  }
  // Out can hold a bare time stamp when this is false, so the caller has to go by the result and
  // not by the text.
  return anyFilled;
}
