/*
 * Builds the JSON answer texts by appending to one string from left to right, with no state kept
 * between calls. StatusJson, ValuesJson and HistoryJson write the outer structure and the commas,
 * and the local helpers append one value or object at the current end, so the order of calls is
 * the order of the keys. Names and values sit in parallel lists matched by position: each
 * controller needs an entry in last_good_answers, and each tag name one in tags.
 */
#include "web/ApiJson.h"

#include "output/JsonText.h"

namespace {

// The data file's time stamp; null for never.
void AppendTime(std::string& out, const std::optional<Instant>& time) {
  if (!time) {
    out += "null";
    return;
  }
  out += '"';
  AppendTimeStamp(out, *time, ":");
  out += '"';
}

// A negative count means not known and becomes null, while 0 stays a real 0.
void AppendCount(std::string& out, int64_t count) {
  if (count < 0) {
    out += "null";
  } else {
    AppendJsonInt(out, count);
  }
}

void AppendBool(std::string& out, bool value) {
  out += value ? "true" : "false";
}

// Unread and absent tags both give null here; only the state text in StatusJson tells them apart.
void AppendTagValue(std::string& out, const TagCell& tag) {
  if (tag.state == CellState::kValue) {
    AppendJsonNumber(out, tag.value);
  } else {
    out += "null";
  }
}

// The texts are plain words without quotes or backslashes, which lets StatusJson put them between
// quotes without escaping.
const char* StateText(CellState state) {
  switch (state) {
    case CellState::kValue:
      return "value";
    case CellState::kUnread:
      return "unread";
    case CellState::kAbsent:
      break;
  }
  return "none";
}

void AppendLogger(std::string& out, const LoggerStatus& l) {
  out += "{\"version\":";
  AppendJsonString(out, l.version);
  out += ",\"config_file\":";
  AppendJsonString(out, l.config_file);
  out += ",\"data_file\":";
  AppendJsonString(out, l.data_file);
  out += ",\"running\":";
  AppendBool(out, l.running);
  out += ",\"in_error\":";
  AppendBool(out, l.in_error);
  out += ",\"rows_written\":";
  AppendJsonInt(out, l.rows_written);
  out += ",\"read_cycles\":";
  AppendJsonInt(out, l.read_cycles);
  out += ",\"read_errors\":";
  AppendJsonInt(out, l.read_errors);
  out += ",\"last_row_time\":";
  AppendTime(out, l.last_row_time);
  out += ",\"data_file_bytes\":";
  AppendCount(out, l.data_file_bytes);
  out += '}';
}

const char* StateText(ControllerState state) {
  switch (state) {
    case ControllerState::kRunning:
      return "running";
    case ControllerState::kDown:
      return "failed";
    case ControllerState::kUnknown:
      break;
  }
  return "not asked yet";
}

// The time of the last good answer comes in separately because the page status keeps it in its own
// list, beside the controllers.
void AppendController(std::string& out, const ControllerStatus& c,
                      const std::optional<Instant>& last_good_answer) {
  out += "{\"nad\":";
  AppendJsonInt(out, c.nad);
  out += ",\"state\":";
  AppendJsonString(out, StateText(c.state));
  out += ",\"up\":";
  // False for a failed controller and also for one not asked yet; "state" separates the two.
  AppendBool(out, c.state == ControllerState::kRunning);
  out += ",\"last_error\":";
  AppendJsonString(out, c.last_error);
  out += ",\"last_good_answer\":";
  AppendTime(out, last_good_answer);
  out += ",\"round_trip_seconds\":";
  if (c.round_trip_us < 0) {
    out += "null";
  } else {
    // Microseconds to seconds, divided as double to keep the fraction: 12500 gives 0.0125.
    AppendJsonNumber(out, static_cast<double>(c.round_trip_us) / 1e6);
  }
  out += ",\"reads\":";
  AppendJsonInt(out, c.reads);
  out += ",\"read_errors\":";
  AppendJsonInt(out, c.read_errors);
  out += ",\"exchanges\":";
  AppendCount(out, c.exchanges);
  out += ",\"skipped_jobs\":";
  AppendCount(out, c.skipped_jobs);
  out += '}';
}

void AppendMqtt(std::string& out, const MqttStatus& m) {
  out += "{\"connected\":";
  AppendBool(out, m.connected);
  out += ",\"broker\":";
  AppendJsonString(out, m.broker);
  out += ",\"spool_rows\":";
  AppendJsonInt(out, m.spool_rows);
  out += ",\"spool_bytes\":";
  AppendJsonInt(out, m.spool_bytes);
  out += ",\"rows_sent\":";
  AppendJsonInt(out, m.rows_sent);
  out += ",\"rows_dropped\":";
  AppendJsonInt(out, m.rows_dropped);
  out += '}';
}

}  // namespace

std::string StatusJson(const StatusSnapshot& s) {
  std::string out;
  const PageStatus& page = *s.status;
  const std::vector<ControllerStatus>& controllers = page.logger.controllers;
  // Only a size estimate that saves regrowth: 2 controllers and 100 tags reserve 512 + 512 + 8000
  // = 9024 bytes, and a longer text still fits because the string grows.
  out.reserve(512 + controllers.size() * 256 + s.tag_names->size() * 80);
  out += "{\"logger\":";
  AppendLogger(out, page.logger);
  out += ",\"controllers\":[";
  for (size_t i = 0; i < controllers.size(); ++i) {
    if (i > 0) out += ',';
    AppendController(out, controllers[i], page.last_good_answers[i]);
  }
  out += ']';
  // Without a broker the key is left out altogether, not written as null.
  if (page.logger.mqtt) {
    out += ",\"mqtt\":";
    AppendMqtt(out, *page.logger.mqtt);
  }
  out += ",\"tags\":[";
  for (size_t i = 0; i < s.tag_names->size(); ++i) {
    const TagCell& tag = (*s.tags)[i];
    if (i > 0) out += ',';
    out += "{\"name\":";
    AppendJsonString(out, (*s.tag_names)[i]);
    out += ",\"state\":\"";
    out += StateText(tag.state);
    out += "\",\"value\":";
    AppendTagValue(out, tag);
    out += ",\"time\":";
    // An unread tag keeps its time although its value is null; only an absent one has no time.
    AppendTime(out, tag.state == CellState::kAbsent ? std::nullopt : std::optional(tag.time));
    out += '}';
  }
  out += "]}";
  return out;
}

// One time, that of the last row, stands for all values.
std::string ValuesJson(const StatusSnapshot& s) {
  std::string out;
  out.reserve(64 + s.tag_names->size() * 40);
  out += "{\"time\":";
  AppendTime(out, s.status->logger.last_row_time);
  out += ",\"values\":{";
  for (size_t i = 0; i < s.tag_names->size(); ++i) {
    if (i > 0) out += ',';
    AppendJsonString(out, (*s.tag_names)[i]);
    out += ':';
    AppendTagValue(out, (*s.tags)[i]);
  }
  out += "}}";
  return out;
}

// The minutes are only echoed; the points are written as given, neither filtered nor sorted.
std::string HistoryJson(const std::string& tag, int minutes,
                        const std::vector<HistoryPoint>& points) {
  std::string out;
  out.reserve(64 + points.size() * 28);
  out += "{\"tag\":";
  AppendJsonString(out, tag);
  out += ",\"minutes\":";
  AppendJsonInt(out, minutes);
  out += ",\"points\":[";
  for (size_t i = 0; i < points.size(); ++i) {
    if (i > 0) out += ',';
    out += '[';
    AppendJsonInt(out, points[i].unix_millis);
    out += ',';
    // An unread point keeps its place and time, as in [1000,null].
    if (points[i].read) {
      AppendJsonNumber(out, points[i].value);
    } else {
      out += "null";
    }
    out += ']';
  }
  out += "]}";
  return out;
}
