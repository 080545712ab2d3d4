/*
 * Renders one status snapshot as Prometheus text. MetricsText appends everything to a single
 * string in a fixed order: build info, logger-wide figures, one group per controller metric, then
 * MQTT. Single figures go through AppendMetric, while AppendPerController runs a small function
 * over the controllers and takes a negative result as unknown. Nothing is kept between calls, and
 * the snapshot is only read.
 */
#include "web/Metrics.h"

#include <chrono>
#include <optional>

#include "output/JsonText.h"

namespace {

// The format wants these two lines once per metric, ahead of its samples. Name and help are
// written unescaped, so they must hold no line feed or backslash.
void AppendHead(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void AppendValue(std::string& out, double value) {
  // Prometheus reads Go's float syntax; to_chars writes a subset of it.
  AppendJsonNumber(out, value);
}

// Takes whole numbers only, and writes no labels; metrics with fractions or labels build their
// sample lines themselves.
void AppendSample(std::string& out, const char* name, int64_t value) {
  out += name;
  out += ' ';
  AppendJsonInt(out, value);
  out += '\n';
}

void AppendMetric(std::string& out, const char* name, const char* type, const char* help,
                  int64_t value) {
  AppendHead(out, name, type, help);
  AppendSample(out, name, value);
}

// Label values are escaped as the format asks: backslash, quote, line feed.
void AppendLabelValue(std::string& out, std::string_view text) {
  // Working byte by byte is fine for UTF-8, as no byte of a multi-byte character equals one of
  // these three.
  for (const char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// One series per controller whose `field` is known (not below 0).
template <typename Field>
void AppendPerController(std::string& out, const StatusSnapshot& s, const char* name,
                         const char* type, const char* help, Field field) {
  // The head waits for the first known value, so a metric no controller can report leaves no
  // trace. With values -1, 0 and 5, the first is skipped, the head goes out before the 0, and two
  // series follow.
  bool head = false;
  for (const ControllerStatus& c : s.status->logger.controllers) {
    const double value = field(c);
    if (value < 0) continue;
    if (!head) {
      AppendHead(out, name, type, help);
      head = true;
    }
    out += name;
    out += "{nad=\"";
    // An integer needs no escaping, so AppendLabelValue is not used here.
    AppendJsonInt(out, c.nad);
    out += "\"} ";
    AppendValue(out, value);
    out += '\n';
  }
}

// The last good answer as Unix time; -1 for never.
double UnixSeconds(const ControllerStatus& c) {
  using namespace std::chrono;
  // A default time_point is the clock's epoch and stands for never; the -1 makes
  // AppendPerController skip the controller instead of reporting 1970.
  if (c.last_good_answer == system_clock::time_point{}) return -1.0;
  const int64_t millis = duration_cast<milliseconds>(c.last_good_answer.time_since_epoch()).count();
  return static_cast<double>(millis) / 1000.0;
}

}  // namespace

std::string MetricsText(const StatusSnapshot& s) {
  std::string out;
  const LoggerStatus& l = s.status->logger;
  // A size estimate to spare reallocations while appending; the string still grows if the text
  // turns out longer.
  out.reserve(2048 + l.controllers.size() * 600);

  // The version is text, which a sample value cannot carry, so it travels as a label on a constant
  // 1.
  AppendHead(out, "vnl_build_info", "gauge", "The logger's version.");
  out += "vnl_build_info{version=\"";
  AppendLabelValue(out, l.version);
  out += "\"} 1\n";
  AppendMetric(out, "vnl_running", "gauge", "1 while the logger logs, 0 when it is stopped.",
               l.running ? 1 : 0);
  AppendMetric(out, "vnl_in_error", "gauge", "1 while the last cycle left a tag unread.",
               l.in_error ? 1 : 0);
  AppendMetric(out, "vnl_rows_written_total", "counter", "Rows written to the data file.",
               l.rows_written);
  AppendMetric(out, "vnl_read_cycles_total", "counter", "Reads of due tag groups.", l.read_cycles);
  AppendMetric(out, "vnl_read_errors_total", "counter", "Tags left unread by a cycle.",
               l.read_errors);
  // Left out until there is a row time. The sample is written by hand because AppendMetric takes
  // integers and would lose the fraction: 1500 ms must read 1.5.
  if (l.last_row_time) {
    AppendHead(out, "vnl_last_row_timestamp_seconds", "gauge",
               "Unix time of the last row written.");
    out += "vnl_last_row_timestamp_seconds ";
    AppendValue(out, static_cast<double>(l.last_row_time->unix_ms) / 1000.0);
    out += '\n';
  }
  // A negative size means unknown and drops the metric; an empty file is still reported as 0.
  if (l.data_file_bytes >= 0) {
    AppendMetric(out, "vnl_data_file_size_bytes", "gauge", "Size of the current data file.",
                 l.data_file_bytes);
  }

  // This function never returns a negative, so every controller has a series here, whatever its
  // state.
  AppendPerController(
      out, s, "vnl_controller_up", "gauge",
      "1 when the controller answered and served its tags at its last attempt.",
      [](const ControllerStatus& c) { return c.state == ControllerState::kRunning ? 1.0 : 0.0; });
  // Microseconds become seconds, so 2500 gives 0.0025; a negative round trip means none is known.
  AppendPerController(
      out, s, "vnl_controller_round_trip_seconds", "gauge",
      "Round-trip time of the controller's last exchange.", [](const ControllerStatus& c) {
        return c.round_trip_us < 0 ? -1.0 : static_cast<double>(c.round_trip_us) / 1e6;
      });
  AppendPerController(out, s, "vnl_controller_last_good_answer_timestamp_seconds", "gauge",
                      "Unix time of the controller's last good answer.", UnixSeconds);
  // This and the next three counters pass through double, which holds whole numbers exactly up to
  // 2^53. A negative count leaves the controller out of that one metric only.
  AppendPerController(out, s, "vnl_controller_reads_total", "counter",
                      "Tag group reads the controller served.",
                      [](const ControllerStatus& c) { return static_cast<double>(c.reads); });
  AppendPerController(out, s, "vnl_controller_read_errors_total", "counter",
                      "Tag group reads of the controller that failed.",
                      [](const ControllerStatus& c) { return static_cast<double>(c.read_errors); });
  AppendPerController(out, s, "vnl_controller_exchanges_total", "counter",
                      "Request and answer exchanges with the controller.",
                      [](const ControllerStatus& c) { return static_cast<double>(c.exchanges); });
  AppendPerController(
      out, s, "vnl_controller_skipped_jobs_total", "counter",
      "Reads skipped because the controller was still busy with an earlier one.",
      [](const ControllerStatus& c) { return static_cast<double>(c.skipped_jobs); });

  // Without an MQTT status the whole group is absent, so a connected value of 0 always means a
  // broker connection that is down. AppendMetric does not filter negatives as AppendPerController
  // does; these figures are written as they are.
  if (const std::optional<MqttStatus>& mqtt = l.mqtt) {
    AppendMetric(out, "vnl_mqtt_connected", "gauge", "1 while the broker connection is up.",
                 mqtt->connected ? 1 : 0);
    AppendMetric(out, "vnl_mqtt_spool_rows", "gauge", "Rows waiting in the spool for the broker.",
                 mqtt->spool_rows);
    AppendMetric(out, "vnl_mqtt_spool_bytes", "gauge", "Bytes the spool holds on disk.",
                 mqtt->spool_bytes);
    AppendMetric(out, "vnl_mqtt_rows_sent_total", "counter", "Rows the broker took.",
                 mqtt->rows_sent);
    AppendMetric(
        out, "vnl_mqtt_rows_dropped_total", "counter",
        "Rows the spool dropped: for its size limit or its disk's reserve, or not written.",
        mqtt->rows_dropped);
  }
  return out;
}
