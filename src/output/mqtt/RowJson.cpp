/*
 * Builds a row's JSON text by appending to the caller's string, and marks a stored message as
 * replayed by editing its end, so that nothing has to be parsed again.
 */
#include "output/mqtt/RowJson.h"

#include <algorithm>

#include "output/JsonText.h"

void AppendRowJson(std::string& out, const Row& row, uint64_t seq) {
  out += "{\"time\":\"";
  AppendIsoTime(out, row.time);
  out += "\",\"seq\":";
  AppendJsonInt(out, static_cast<int64_t>(seq));
  out += ",\"values\":{";
  bool first = true;
  // Without columns n is 0 and values becomes an empty object.
  const size_t n = row.columns ? std::min(row.columns->size(), row.cells.size()) : 0;
  for (size_t i = 0; i < n; ++i) {
    const RowCell& cell = row.cells[i];
    if (cell.state == CellState::kAbsent) continue;
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, (*row.columns)[i].label);
    out += ':';
    if (cell.state == CellState::kUnread) {
      out += "null";
    } else if (!cell.value.IsFloat()) {
      AppendJsonInt(out, cell.value.ToInt32());
    } else {
      AppendJsonNumber(out, cell.value.ToDouble());
    }
  }
  out += "}}";
}

std::string MarkReplayed(std::string_view json) {
  std::string out;
  if (json.empty() || json.back() != '}') return std::string(json);
  // Dropping the last brace and adding 17 characters makes the text exactly 16 longer.
  out.reserve(json.size() + 16);
  out.append(json.substr(0, json.size() - 1));
  out += ",\"replayed\":true}";
  return out;
}
