/*
 * Renders snapshots of hand-filled StatusModels with MetricsText and looks for whole lines in the
 * result. Samples that must be missing are searched for as substrings instead, so that no value of
 * theirs can slip through. The first test covers names, labels and the optional MQTT family, the
 * second the conversion of times.
 */
#include <gtest/gtest.h>

#include "tests/web/ModelFixture.h"
#include "web/Metrics.h"

using namespace web_test;

namespace {

// Pads the text with a newline in front, so that its first line can match too. A line must match
// from end to end: "vnl_running 1" is not found in "vnl_running 12".
bool HasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

}  // namespace

TEST(MetricsTest, WritesTheLoggerAndEveryControllerInPrometheusTextFormat) {
  StatusModel model;
  LoggerStatus status;
  // The quotes show that label values are escaped.
  status.version = "1.2.\"4\"";
  status.running = true;
  status.rows_written = 12;
  status.read_cycles = 30;
  status.read_errors = 2;
  status.data_file_bytes = 4096;
  ControllerStatus up = Controller(1000, ControllerState::kRunning);
  up.round_trip_us = 1200;
  up.reads = 30;
  up.exchanges = 95;
  up.skipped_jobs = 1;
  ControllerStatus down = Controller(1001, ControllerState::kDown);
  down.read_errors = 4;
  status.controllers = {up, down};
  model.SetStatus(status);
  const std::string text = MetricsText(model.Snapshot());

  for (const char* line : {
           "vnl_build_info{version=\"1.2.\\\"4\\\"\"} 1",
           "# TYPE vnl_rows_written_total counter",
           "vnl_rows_written_total 12",
           "vnl_read_cycles_total 30",
           "vnl_read_errors_total 2",
           "vnl_running 1",
           "vnl_data_file_size_bytes 4096",
           "# TYPE vnl_controller_up gauge",
           "vnl_controller_up{nad=\"1000\"} 1",
           "vnl_controller_up{nad=\"1001\"} 0",
           "vnl_controller_round_trip_seconds{nad=\"1000\"} 0.0012",
           "vnl_controller_exchanges_total{nad=\"1000\"} 95",
           "vnl_controller_skipped_jobs_total{nad=\"1000\"} 1",
           "vnl_controller_read_errors_total{nad=\"1001\"} 4",
       }) {
    EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
  }
  // What the second controller's poller does not know is not made up.
  EXPECT_EQ(text.find("vnl_controller_round_trip_seconds{nad=\"1001\"}"), std::string::npos);
  // Controller() left exchanges at -1, which means not counted; the sample is dropped rather than
  // written as -1 or 0.
  EXPECT_EQ(text.find("vnl_controller_exchanges_total{nad=\"1001\"}"), std::string::npos);
  // No last_row_time was set, so there is no timestamp to give.
  EXPECT_EQ(text.find("vnl_last_row_timestamp_seconds"), std::string::npos);
  EXPECT_EQ(text.find("vnl_mqtt"), std::string::npos);
  // Every family is announced once, before its samples.
  EXPECT_EQ(text.find("# TYPE vnl_controller_up gauge"),
            text.rfind("# TYPE vnl_controller_up gauge"));
  // Compares the first positions of both; the brace keeps the search from hitting the TYPE line
  // itself.
  EXPECT_LT(text.find("# TYPE vnl_controller_up gauge"), text.find("vnl_controller_up{"));

  // A broker that is not connected still has its family, with 0 for connected and its spool
  // counts.
  status.mqtt = Mqtt(false, "", 3, 300);
  model.SetStatus(status);
  const std::string with_mqtt = MetricsText(model.Snapshot());
  EXPECT_TRUE(HasLine(with_mqtt, "vnl_mqtt_connected 0"));
  EXPECT_TRUE(HasLine(with_mqtt, "vnl_mqtt_spool_rows 3"));
  EXPECT_TRUE(HasLine(with_mqtt, "vnl_mqtt_spool_bytes 300"));
}

TEST(MetricsTest, TimesAreUnixSecondsWhateverTheLocalClockReads) {
  StatusModel model;
  LoggerStatus status;
  status.last_row_time = At(1);  // 2026-12-14 10:00:01 at UTC+1, 09:00:01 UTC
  ControllerStatus up = Controller(1000, ControllerState::kRunning);
  // Half a second more, to show that fractions survive: 1797238800000 ms plus 500 ms gives
  // 1797238800.5.
  up.last_good_answer = Moment(At(0)) + std::chrono::milliseconds(500);
  status.controllers = {up, Controller(1001, ControllerState::kDown)};
  model.SetStatus(status);
  const std::string text = MetricsText(model.Snapshot());
  // At(1) has an offset of 3600 seconds, which must not be added: 1797238801000 ms is simply
  // divided by 1000.
  EXPECT_TRUE(HasLine(text, "vnl_last_row_timestamp_seconds 1797238801")) << text;
  EXPECT_TRUE(HasLine(text,
                      "vnl_controller_last_good_answer_timestamp_seconds{nad=\"1000\"} "
                      "1797238800.5"))
      << text;
  EXPECT_EQ(text.find("vnl_controller_last_good_answer_timestamp_seconds{nad=\"1001\"}"),
            std::string::npos);
}
