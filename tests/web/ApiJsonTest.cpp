/*
 * Compares the JSON text of ValuesJson, StatusJson and HistoryJson with literals. Fed() puts one
 * hand-made row and the status of FedStatus() into a StatusModel, and the first two tests render
 * its snapshot. Values are compared as a whole text, the status by fragments, so member order
 * counts within a fragment. History needs no model, as its points are passed in directly.
 */
#include <gtest/gtest.h>

#include <limits>

#include "tests/common/TimeZone.h"
#include "tests/web/ModelFixture.h"
#include "web/ApiJson.h"

using namespace web_test;

namespace {

// The two controllers differ in what is known. The second keeps the -1 counters that Controller()
// sets and gets no last good answer, so its JSON needs nulls.
LoggerStatus FedStatus() {
  LoggerStatus status;
  status.version = "1.2.4";
  status.config_file = "/opt/plant/VemtaNiloLogger.ini";
  status.data_file = "/opt/plant/VemtaNiloLogger.txt";
  status.running = true;
  status.rows_written = 12;
  status.read_cycles = 30;
  status.read_errors = 2;
  status.last_row_time = At(0);
  status.data_file_bytes = 4096;
  ControllerStatus up = Controller(1000, ControllerState::kRunning);
  up.last_good_answer = Moment(At(0));
  up.round_trip_us = 1200;
  up.reads = 30;
  up.exchanges = 95;
  // Replaces the -1 from Controller(): a known zero is written as 0, an unknown count as null.
  up.skipped_jobs = 0;
  ControllerStatus down = Controller(1001, ControllerState::kDown);
  down.last_error = "PLC not found";
  down.read_errors = 4;
  status.controllers = {up, down};
  return status;
}

// Every kind of cell the pages meet, under names that need escaping.
StatusModel& Fed(StatusModel& model) {
  const auto columns = Columns(
      {"c1000.a", "c1000.b", "c1000.c", "c1000.\"<x>\"", "c1000.nan", "c1000.never", "c1000.r"});
  model.Open(columns);
  // Cells match the columns by position. NaN has no JSON form and becomes null. 0.1f widened to
  // double is 0.10000000149011612, which the expected text shows with 15 significant digits.
  model.Write(MakeRow(
      columns, 0,
      {Value(21.5), Int(-7), Unread(), Int(3), Value(std::numeric_limits<double>::quiet_NaN()),
       Absent(), Value(static_cast<double>(0.1f))}));
  model.SetStatus(FedStatus());
  return model;
}

}  // namespace

TEST(ApiJsonTest, ValuesNameTagsAsTheDataFileAndGiveNullForWhatWasNotRead) {
  StatusModel model;
  EXPECT_EQ(ValuesJson(Fed(model).Snapshot()),
            "{\"time\":\"2026-12-14 10:00:00\",\"values\":{\"c1000.a\":21.5,\"c1000.b\":-7,"
            "\"c1000.c\":null,\"c1000.\\\"\\u003cx\\u003e\\\"\":3,\"c1000.nan\":null,"
            "\"c1000.never\":null,\"c1000.r\":0.100000001490116}}");
}

TEST(ApiJsonTest, StatusHoldsLoggerControllersAndTagsAndTheBrokerOnlyWhenThereIsOne) {
  // A poller keeps its last good answer as a moment of the system clock; the page
  // reads it on the machine's clock.
  const ScopedTimeZone zone(ScopedTimeZone::kCentralEurope);
  StatusModel model;
  const std::string json = StatusJson(Fed(model).Snapshot());
  EXPECT_NE(json.find("{\"logger\":{\"version\":\"1.2.4\",\"config_file\":\"/opt/plant/"
                      "VemtaNiloLogger.ini\",\"data_file\":\"/opt/plant/VemtaNiloLogger.txt\","
                      "\"running\":true,\"in_error\":false,\"rows_written\":12,\"read_cycles\":30,"
                      "\"read_errors\":2,\"last_row_time\":\"2026-12-14 10:00:00\","
                      "\"data_file_bytes\":4096}"),
            std::string::npos)
      << json;
  // 1200 microseconds become 0.0012 seconds.
  EXPECT_NE(json.find("{\"nad\":1000,\"state\":\"running\",\"up\":true,\"last_error\":\"\","
                      "\"last_good_answer\":\"2026-12-14 10:00:00\",\"round_trip_seconds\":0.0012,"
                      "\"reads\":30,\"read_errors\":0,\"exchanges\":95,\"skipped_jobs\":0}"),
            std::string::npos)
      << json;
  // kDown is spelled "failed" in the JSON, and the read_errors of 4 stay a number beside the
  // nulls.
  EXPECT_NE(json.find("{\"nad\":1001,\"state\":\"failed\",\"up\":false,\"last_error\":\"PLC not "
                      "found\",\"last_good_answer\":null,\"round_trip_seconds\":null,\"reads\":0,"
                      "\"read_errors\":4,\"exchanges\":null,\"skipped_jobs\":null}"),
            std::string::npos)
      << json;
  // A failed read still carries the time of its row, while a tag that was absent so far has
  // neither value nor time.
  EXPECT_NE(json.find("{\"name\":\"c1000.c\",\"state\":\"unread\",\"value\":null,"
                      "\"time\":\"2026-12-14 10:00:00\"}"),
            std::string::npos);
  EXPECT_NE(json.find("{\"name\":\"c1000.never\",\"state\":\"none\",\"value\":null,\"time\":null}"),
            std::string::npos);
  EXPECT_EQ(json.find("\"mqtt\""), std::string::npos);

  // Only the status is replaced; the rows_sent and rows_dropped of 0 are not set by Mqtt().
  LoggerStatus with_broker = FedStatus();
  with_broker.mqtt = Mqtt(true, "127.0.0.1:1883", 3, 300);
  model.SetStatus(with_broker);
  EXPECT_NE(StatusJson(model.Snapshot())
                .find(",\"mqtt\":{\"connected\":true,\"broker\":\"127.0.0.1:1883\","
                      "\"spool_rows\":3,\"spool_bytes\":300,\"rows_sent\":0,\"rows_dropped\":0}"),
            std::string::npos);
}

TEST(ApiJsonTest, HistoryGivesUnixMillisecondsAndNullForUnreadPoints) {
  // The second point's 0 must not appear, because its read flag is false.
  const std::vector<HistoryPoint> points = {{1000, true, 1.5}, {2000, false, 0}};
  EXPECT_EQ(HistoryJson("c1000.a", 60, points),
            "{\"tag\":\"c1000.a\",\"minutes\":60,\"points\":[[1000,1.5],[2000,null]]}");
  EXPECT_EQ(HistoryJson("c1000.a", 5, {}), "{\"tag\":\"c1000.a\",\"minutes\":5,\"points\":[]}");
}
