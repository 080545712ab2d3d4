// The logger's output against the simulator: values of every type in both file
// formats, the trigger with its write-back, a controller that falls silent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "protocol/QLinkCodec.h"
#include "tests/e2e/E2ESupport.h"

namespace e2e {
namespace {

class LoggingE2E : public E2ETest {
 protected:
  // The logger with a trigger section with AutoReset on c1000.trig, once it has
  // polled the trigger twice.
  std::unique_ptr<Process> StartWithTrigger(SimController& c) {
    StartSim();
    WriteIni("[c1000.trig]\nAutoReset=1\nVar1=c1000.batch\n");
    auto logger = StartLogger();
    const uint64_t reads = c.RequestCount(kReadRandom);
    EXPECT_TRUE(WaitUntil([&] { return c.RequestCount(kReadRandom) >= reads + 2; }, 5000));
    return logger;
  }
  // After the trigger's first setting, the batch of 17 is one row, and polls that
  // see the 0 log nothing; the next setting logs the batch of 18 as the second row.
  void ExpectOneRowThenTheNextSettingFires(SimController& c, Process& logger) {
    const uint64_t after = c.RequestCount(kReadRandom);
    ASSERT_TRUE(WaitUntil([&] { return c.RequestCount(kReadRandom) >= after + 2; }, 5000));
    std::vector<std::string> lines = Lines("VemtaNiloLogger.txt");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(19), " c1000.batch=17");

    c.SetValue("batch", 18);
    c.SetValue("trig", 1);
    ASSERT_TRUE(WaitForLines("VemtaNiloLogger.txt", 2, 5000));
    EXPECT_TRUE(WaitUntil([&] { return c.Value("trig") == 0.0; }, 5000));
    StopLogger(logger);
    lines = Lines("VemtaNiloLogger.txt");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].substr(19), " c1000.batch=18");
  }
};

// The row after the first: by then the 10 s group may have been read in the
// first cycle, later rows have the 1 s group alone.
TEST_F(LoggingE2E, TxtRowsCarryTheValueOfEveryType) {
  SimController& c = AddController(1000);
  StartSim();
  WriteIni(
      "[1s]\nVar1=c1000.b\nVar2=c1000.w\nVar3=c1000.i\nVar4=c1000.l\nVar5=c1000.r\n"
      "Var6=c1000.arr[3]\nVar7=c1000.ro\n");
  auto logger = StartLogger();
  ASSERT_TRUE(WaitForLines("VemtaNiloLogger.txt", 2, kStartTimeoutMs)) << logger->Out();
  const std::string row = Lines("VemtaNiloLogger.txt")[1];
  EXPECT_TRUE(StartsWithTimeStamp(row)) << row;
  EXPECT_EQ(row.substr(19),
            " c1000.b=1 c1000.w=65535 c1000.i=-5 c1000.l=-100000 c1000.r=0.100000001490116"
            " c1000.arr[3]=-3 c1000.ro=0");

  // Each cycle reads afresh.
  c.SetValue("w", 42);
  c.SetValue("arr", 1234, 3);
  EXPECT_TRUE(WaitForLineWith("VemtaNiloLogger.txt", " c1000.w=42 ", kStartTimeoutMs));
  EXPECT_TRUE(WaitForLineWith("VemtaNiloLogger.txt", " c1000.arr[3]=1234 ", kStartTimeoutMs));
  StopLogger(*logger);
  EXPECT_FALSE(WaitForLineWith("VemtaNiloLogger.log", "c1000", 0)) << "no connection change";
}

TEST_F(LoggingE2E, CsvRowsInEachLayout) {
  AddController(1000);
  StartSim();
  struct Case {
    int table_format;
    std::vector<std::string> expected;  // the lines of one cycle, time stamp T
  };
  const Case cases[] = {
      {0, {"T;c1000;i;-5", "T;c1000;arr[2];9"}},
      {1, {"T;c1000;i;-5;c1000;arr[2];9"}},
      {-1, {";c1000;i;-5;c1000;arr[2];9"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.table_format);
    std::filesystem::remove(File("VemtaNiloLogger.csv"));
    WriteIni("LogFormat=csv\nCsvTableFormat=" + std::to_string(k.table_format) +
             "\n[1s]\nVar1=c1000.i\nVar2=c1000.arr[2]\n");
    auto logger = StartLogger();
    EXPECT_TRUE(WaitForLines("VemtaNiloLogger.csv", 2 * k.expected.size(), kStartTimeoutMs));
    StopLogger(*logger);
    const std::vector<std::string> lines = Lines("VemtaNiloLogger.csv");
    ASSERT_GE(lines.size(), k.expected.size());
    for (size_t n = 0; n < k.expected.size(); ++n) {
      std::string line = lines[n];
      if (k.expected[n].starts_with("T")) {
        EXPECT_TRUE(StartsWithTimeStamp(line)) << line;
        line = "T" + line.substr(std::min<size_t>(19, line.size()));
      }
      EXPECT_EQ(line, k.expected[n]);
    }
    EXPECT_FALSE(std::filesystem::exists(File("VemtaNiloLogger.txt")));
  }
}

// The controller sets its trigger; the logger logs the batch once and writes 0
// back, and the next setting fires again.
TEST_F(LoggingE2E, TriggerWithAutoResetLogsOnceAndWritesZeroBack) {
  SimController& c = AddController(1000);
  auto logger = StartWithTrigger(c);
  // Polls go on while the trigger is 0; nothing is logged.
  EXPECT_FALSE(std::filesystem::exists(File("VemtaNiloLogger.txt")));

  c.SetValue("trig", 1);
  ASSERT_TRUE(WaitUntil([&] { return c.Value("trig") == 0.0; }, 5000)) << "no write-back";
  ASSERT_TRUE(WaitForLines("VemtaNiloLogger.txt", 1, 1000));
  // Two more polls see 0 and log nothing.
  ExpectOneRowThenTheNextSettingFires(c, *logger);
}

// Every attempt of a write-back is lost (datagrams gone, the controller away for
// a moment): the flag stays 1 and, firing only on a change, would never fire
// again. The next poll that finds it set writes the 0 again, the batch is logged
// once for the one setting, the program log says so once, and the next setting
// fires as before.
TEST_F(LoggingE2E, TriggerWhoseWriteBackIsLostIsResetAgain) {
  SimController& c = AddController(1000);
  auto logger = StartWithTrigger(c);

  // The write and its three retries.
  c.SetFaults({.drop_writes = 4});
  c.SetValue("trig", 1);
  ASSERT_TRUE(WaitUntil([&] { return c.Faults().drop_writes == 0; }, 10000)) << "no write-back";
  EXPECT_EQ(c.Value("trig"), 1.0);
  ASSERT_TRUE(WaitUntil([&] { return c.Value("trig") == 0.0; }, 10000)) << "0 not written again";
  ExpectOneRowThenTheNextSettingFires(c, *logger);
  std::vector<std::string> told;
  for (const std::string& line : Lines("VemtaNiloLogger.log")) {
    if (line.find("AutoReset") != std::string::npos) told.push_back(line.substr(19));
  }
  EXPECT_THAT(told, testing::ElementsAre(
                        ": trigger c1000.trig still not 0 after its AutoReset; 0 written again"));
}

// A controller silent for a few seconds, far less than its connection retries
// before it gives up, yet long enough for rows of "?": the program log tells it
// once the controller has missed two cycles in a row, with the time of its last
// answer, and once more when it answers again.
TEST_F(LoggingE2E, ShortOutageIsToldOnceEachWay) {
  SimController& c = AddController(1000);
  StartSim();
  WriteIni("[1s]\nVar1=c1000.i\n");
  auto logger = StartLogger();
  ASSERT_TRUE(WaitForLines("VemtaNiloLogger.txt", 2, kStartTimeoutMs)) << logger->Out();
  c.SetFaults({.silent = true});
  ASSERT_TRUE(WaitForLineWith("VemtaNiloLogger.txt", " c1000.i=?", 3000));
  std::this_thread::sleep_for(std::chrono::seconds(4));
  c.ClearFaults();
  ASSERT_TRUE(WaitForLineWith("VemtaNiloLogger.log", "c1000: answering again", 10000))
      << logger->Out();
  StopLogger(*logger);

  const std::vector<std::string> log = Lines("VemtaNiloLogger.log");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_THAT(log[0].substr(19),
              testing::MatchesRegex(": c1000: not answering; last answer at [0-9:]{8}"));
  EXPECT_THAT(
      log[1].substr(19),
      testing::MatchesRegex(": c1000: answering again after [0-9]+ cycles without an answer"));
}

// A controller that stops answering: its tags read "?", the other controller's
// go on, the program log and stdout tell the change once each way.
TEST_F(LoggingE2E, SilentControllerGivesQuestionMarksWhileAnotherKeepsLogging) {
  AddController(1000);
  SimController& silent = AddController(2000);
  silent.SetFaults({.silent = true});
  StartSim();
  WriteIni("[1s]\nVar1=c1000.i\nVar2=c2000.w\n");
  auto logger = StartLogger();
  // The silent controller costs the cycle nothing: its tag is "?" at once.
  ASSERT_TRUE(WaitForLineWith("VemtaNiloLogger.txt", " c1000.i=-5 c2000.w=?", 20000))
      << logger->Out();
  EXPECT_TRUE(logger->WaitForOut("error state entered", 1000)) << logger->Out();
  ASSERT_TRUE(WaitForLineWith("VemtaNiloLogger.log", "c2000: PLC not responding!", 1000));

  silent.ClearFaults();
  ASSERT_TRUE(WaitForLineWith("VemtaNiloLogger.txt", " c1000.i=-5 c2000.w=65535", 30000))
      << logger->Out();
  EXPECT_TRUE(logger->WaitForOut("error state left", 2000)) << logger->Out();
  EXPECT_TRUE(WaitForLineWith("VemtaNiloLogger.log", "c2000: PLC running again", 1000));
  StopLogger(*logger);

  const std::vector<std::string> log = Lines("VemtaNiloLogger.log");
  ASSERT_EQ(log.size(), 2u) << "one line per change, nothing per cycle";
  EXPECT_TRUE(StartsWithTimeStamp(log[0]));
  // The connection's text first, then the protocol client's reason: a controller that is
  // silent from the start is found so by a single ping.
  EXPECT_EQ(log[0].substr(19), ": c2000: PLC not responding! (no answer within 1000 ms)");
  EXPECT_EQ(log[1].substr(19), ": c2000: PLC running again");
}

}  // namespace
}  // namespace e2e
