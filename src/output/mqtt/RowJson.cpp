#include "output/mqtt/RowJson.h"

#include <charconv>
#include <cmath>
#include <ctime>

#include "model/ValueText.h"

namespace {

constexpr int64_t kMsPerDay = 86400000;
// 1899-12-30 counted from 1970-01-01.
constexpr int64_t kEpochShift = 25569;

void AppendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  const auto n = static_cast<int>(r.ptr - buf);
  if (n < width) out.append(static_cast<size_t>(width - n), '0');
  out.append(buf, r.ptr);
}

// H. Hinnant's days-to-civil, days since 1970-01-01.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// Seconds east of UTC that the local zone has at this wall-clock time. mktime
// is slow; offsets change on whole hours, so the last hour's answer is kept.
int64_t UtcOffsetSeconds(int64_t local_seconds, int64_t y, int m, int d, int hh, int mm, int ss) {
  thread_local int64_t cached_hour = INT64_MIN;
  thread_local int64_t cached_offset = 0;
  const int64_t hour = local_seconds >= 0 ? local_seconds / 3600 : (local_seconds - 3599) / 3600;
  if (hour == cached_hour) return cached_offset;
  std::tm tm{};
  tm.tm_year = static_cast<int>(y - 1900);
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  tm.tm_isdst = -1;
  const time_t t = mktime(&tm);
  cached_offset = t == static_cast<time_t>(-1) ? 0 : local_seconds - static_cast<int64_t>(t);
  cached_hour = hour;
  return cached_offset;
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

void AppendIsoLocalTime(std::string& out, double local_date_time) {
  const auto total_ms = std::llround(local_date_time * static_cast<double>(kMsPerDay));
  int64_t days = total_ms / kMsPerDay;
  int64_t ms = total_ms % kMsPerDay;
  if (ms < 0) {
    ms += kMsPerDay;
    --days;
  }
  days -= kEpochShift;
  int64_t y = 0;
  int m = 0;
  int d = 0;
  CivilFromDays(days, y, m, d);
  const int hh = static_cast<int>(ms / 3600000);
  const int mm = static_cast<int>(ms / 60000 % 60);
  const int ss = static_cast<int>(ms / 1000 % 60);
  const int64_t local_seconds = days * 86400 + ms / 1000;
  const int64_t offset = UtcOffsetSeconds(local_seconds, y, m, d, hh, mm, ss);

  AppendDigits(out, y, 4);
  out += '-';
  AppendDigits(out, m, 2);
  out += '-';
  AppendDigits(out, d, 2);
  out += 'T';
  AppendDigits(out, hh, 2);
  out += ':';
  AppendDigits(out, mm, 2);
  out += ':';
  AppendDigits(out, ss, 2);
  out += offset < 0 ? '-' : '+';
  const int64_t abs_minutes = (offset < 0 ? -offset : offset) / 60;
  AppendDigits(out, abs_minutes / 60, 2);
  out += ':';
  AppendDigits(out, abs_minutes % 60, 2);
}

void AppendRowJson(std::string& out, const Row& row, uint64_t seq) {
  out += "{\"time\":\"";
  AppendIsoLocalTime(out, row.time);
  out += "\",\"seq\":";
  AppendDigits(out, static_cast<int64_t>(seq), 1);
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
      AppendDigits(out, cell.value.ToInt32(), 1);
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
