/*
 * Keeps the count and the first and last times of a run of rows, and puts them into one line of
 * text.
 */
#include "output/UnwrittenRows.h"

void UnwrittenRows::Add(Instant row_time) {
  // Clear resets only the count, so the first row after it starts a new span here.
  if (count_ == 0) first_ = row_time;
  last_ = row_time;
  ++count_;
}

std::string UnwrittenRows::Summary(const FormatSettings& settings) const {
  const DateTimeParts a = LocalParts(first_);
  const DateTimeParts b = LocalParts(last_);
  const bool same_day = a.year == b.year && a.month == b.month && a.day == b.day;
  // The stamp is "yyyy-mm-dd hh:nn:ss"; the time alone is its last 8 characters.
  auto text = [&](const DateTimeParts& t) {
    std::string stamp;
    AppendTimeStamp(stamp, t, settings.time_separator);
    return same_day ? stamp.substr(11) : stamp;
  };
  std::string s = std::to_string(count_) + (count_ == 1 ? " row" : " rows") + " not written ";
  s += count_ == 1 ? "at " + text(a) : "between " + text(a) + " and " + text(b);
  return s;
}
