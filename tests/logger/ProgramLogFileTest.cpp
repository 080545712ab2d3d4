#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "logger/ProgramLogFile.h"
#include "tests/common/TempDir.h"
#include "tests/logger/FakeView.h"

using testing::ElementsAre;

// The file and the view belong to the thread that made the log: a line from a
// publisher's thread waits there until that thread flushes, then goes to both
// in the order the lines came.
TEST(ProgramLogFile, LinesOfOtherThreadsWaitForTheOwnersFlush) {
  TempDir dir;
  FakeView view;
  ProgramLogFile log(view, FormatSettings{}, [] {
    return InstantFromLocalDateTime(EncodeDateTime(2024, 1, 15, 10, 0, 0), 3600);
  });
  log.SetFile(dir.File("L.log"));
  log.Write("loaded", Severity::kInfo);
  std::thread([&] {
    log.Write("MQTT: connected", Severity::kInfo);
    log.Write("MQTT: connection lost", Severity::kWarning);
  }).join();
  EXPECT_EQ(dir.Read("L.log"), "2024-01-15 10:00:00: loaded\r\n");
  EXPECT_THAT(view.log_lines, ElementsAre("loaded"));

  log.Flush();
  EXPECT_EQ(dir.Read("L.log"),
            "2024-01-15 10:00:00: loaded\r\n"
            "2024-01-15 10:00:00: MQTT: connected\r\n"
            "2024-01-15 10:00:00: MQTT: connection lost\r\n");
  EXPECT_THAT(view.log_lines, ElementsAre("loaded", "MQTT: connected", "MQTT: connection lost"));
  log.Flush();
  EXPECT_EQ(view.log_lines.size(), 3u);
}
