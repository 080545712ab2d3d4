#include "output/mqtt/RowJson.h"

#include <charconv>
#include <cmath>

#include "model/ValueText.h"

namespace {

void AppendDigits(std::string& out, int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

bool NeedsEscape(std::string_view s) {
  for (const char c : s) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  if (!NeedsEscape(s)) {
    out.append(s);
    out += '"';
    return;
  }
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  out += '"';
}

const FormatSettings& JsonNumberSettings() {
  static const FormatSettings kSettings;  // "." whatever the user's region
  return kSettings;
}

}  // namespace

void AppendRowJson(std::string& out, const Row& row, uint64_t seq) {
  out += "{\"time\":\"";
  AppendIsoTime(out, row.time);
  out += "\",\"seq\":";
  AppendDigits(out, static_cast<int64_t>(seq));
  out += ",\"values\":{";
  bool first = true;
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
      AppendDigits(out, cell.value.ToInt32());
    } else if (const double v = cell.value.ToDouble(); std::isfinite(v)) {
      AppendValueText(out, v, JsonNumberSettings());
    } else {
      out += "null";
    }
  }
  out += "}}";
}

std::string MarkReplayed(std::string_view json) {
  std::string out;
  if (json.empty() || json.back() != '}') return std::string(json);
  out.reserve(json.size() + 16);
  out.append(json.substr(0, json.size() - 1));
  out += ",\"replayed\":true}";
  return out;
}
