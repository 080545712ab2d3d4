// Controllers served side by side: a silent, late or vanishing controller costs a
// healthy one nothing; its rows come every second with fresh values.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <set>
#include <thread>

#include "tests/e2e/E2ESupport.h"

namespace e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Counts the long "l" of a controller up, 20 times a second, so that every fresh read
// shows a new value.
class Feeder {
 public:
  explicit Feeder(SimController& c)
      : thread_([this, &c] {
          for (int32_t n = 1; !stop_; ++n) {
            c.SetValue("l", n);
            std::this_thread::sleep_for(milliseconds(50));
          }
        }) {}
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Seconds of the day of a row's time stamp.
int SecondOfDay(const std::string& row) {
  return std::stoi(row.substr(11, 2)) * 3600 + std::stoi(row.substr(14, 2)) * 60 +
         std::stoi(row.substr(17, 2));
}

// The value after Key ("c1000.l=") up to the next blank or the end.
std::string ValueOf(const std::string& row, const std::string& key) {
  const size_t at = row.find(" " + key);
  if (at == std::string::npos) return {};
  const size_t start = at + 1 + key.size();
  return row.substr(start, row.find(' ', start) - start);
}

class SideBySideE2E : public E2ETest {
 protected:
  // Every row one second after the one before, and controller 1000's counter read
  // afresh in each.
  void ExpectHealthyRowsEverySecond(const std::vector<std::string>& rows) {
    long previous = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      ASSERT_TRUE(StartsWithTimeStamp(rows[i])) << rows[i];
      if (i > 0) {
        EXPECT_EQ((SecondOfDay(rows[i]) - SecondOfDay(rows[i - 1]) + 86400) % 86400, 1)
            << "gap before " << rows[i];
      }
      const std::string l = ValueOf(rows[i], "c1000.l=");
      ASSERT_FALSE(l.empty() || l == "?") << rows[i];
      EXPECT_GT(std::stol(l), previous) << "stale value in " << rows[i];
      previous = std::stol(l);
    }
  }
};

TEST_F(SideBySideE2E, SilentControllerCostsTheHealthyOneNothing) {
  SimController& healthy = AddController(1000);
  AddController(2000).SetFaults({.silent = true});
  StartSim();
  WriteIni("[1s]\nVar1=c1000.l\nVar2=c2000.w\n");
  const Feeder feeder(healthy);
  auto logger = StartLogger();
  ASSERT_TRUE(WaitForLines("VemtaNiloLogger.txt", 1, kStartTimeoutMs)) << logger->Out();
  std::this_thread::sleep_for(seconds(20));
  StopLogger(*logger);

  const std::vector<std::string> rows = Lines("VemtaNiloLogger.txt");
  ASSERT_GE(rows.size(), 19u);
  ExpectHealthyRowsEverySecond(rows);
  for (const std::string& row : rows) EXPECT_EQ(ValueOf(row, "c2000.w="), "?") << row;
  EXPECT_TRUE(WaitForLineWith("VemtaNiloLogger.log", "c2000: PLC not responding!", 0));
}

TEST_F(SideBySideE2E, ControllerFallingSilentAndComingBack) {
  SimController& healthy = AddController(1000);
  SimController& other = AddController(2000);
  StartSim();
  WriteIni("[1s]\nVar1=c1000.l\nVar2=c2000.w\n");
  const Feeder feeder(healthy);
  auto logger = StartLogger();
  ASSERT_TRUE(WaitForLineWith("VemtaNiloLogger.txt", " c2000.w=65535", kStartTimeoutMs))
      << logger->Out();
  std::this_thread::sleep_for(seconds(3));
  other.SetFaults({.silent = true});
  std::this_thread::sleep_for(seconds(8));
  const size_t silent_rows = Lines("VemtaNiloLogger.txt").size();
  auto answered = [this] {
    const std::string text = ReadFile(File("VemtaNiloLogger.txt"));
    size_t n = 0;
    for (size_t at = text.find("c2000.w=65535"); at != std::string::npos;
         at = text.find("c2000.w=65535", at + 1)) {
      ++n;
    }
    return n;
  };
  const size_t answered_before = answered();
  other.ClearFaults();
  // Back to logging within 5 s of answering again.
  ASSERT_TRUE(WaitUntil([&] { return answered() > answered_before; }, 5000));
  StopLogger(*logger);

  const std::vector<std::string> rows = Lines("VemtaNiloLogger.txt");
  ExpectHealthyRowsEverySecond(rows);
  // While it was silent its tag was "?".
  size_t unread = 0;
  for (size_t i = 0; i < silent_rows && i < rows.size(); ++i) {
    unread += ValueOf(rows[i], "c2000.w=") == "?" ? 1 : 0;
  }
  EXPECT_GE(unread, 6u);
}

// Answers 600 ms late fit the 900 ms deadline of a 1 s group; the exchanges of the
// connection's program check every 5 s do not, and give "?" for that row only.
TEST_F(SideBySideE2E, LateControllerCostsTheHealthyOneNothing) {
  SimController& healthy = AddController(1000);
  AddController(2000).SetFaults({.delay_ms = 600});
  StartSim();
  WriteIni("[1s]\nVar1=c1000.l\nVar2=c2000.w\n");
  const Feeder feeder(healthy);
  auto logger = StartLogger();
  ASSERT_TRUE(WaitForLineWith("VemtaNiloLogger.txt", " c2000.w=65535", 30000)) << logger->Out();
  std::this_thread::sleep_for(seconds(10));
  StopLogger(*logger);

  const std::vector<std::string> rows = Lines("VemtaNiloLogger.txt");
  ExpectHealthyRowsEverySecond(rows);
  for (const std::string& row : rows) {
    const std::string w = ValueOf(row, "c2000.w=");
    EXPECT_TRUE(w == "65535" || w == "?") << row;
  }
}

// The trigger's controller reads, logs and acknowledges while another controller of
// the same group is dead: one row per setting, 0 written back each time.
TEST_F(SideBySideE2E, TriggerWithAutoResetWhileAnotherControllerIsDead) {
  SimController& c = AddController(1000);
  AddController(2000).SetFaults({.silent = true});
  StartSim();
  WriteIni("[c1000.trig]\nAutoReset=1\nVar1=c1000.batch\nVar2=c2000.w\n");
  auto logger = StartLogger();
  for (int batch : {17, 18}) {
    c.SetValue("batch", batch);
    c.SetValue("trig", 1);
    ASSERT_TRUE(WaitUntil([&] { return c.Value("trig") == 0.0; }, 5000)) << "no write-back";
    ASSERT_TRUE(
        WaitForLineWith("VemtaNiloLogger.txt", " c1000.batch=" + std::to_string(batch), 2000));
    // The next setting fires once a poll has seen the 0; polls that see it log nothing.
    std::this_thread::sleep_for(milliseconds(2500));
  }
  StopLogger(*logger);
  const std::vector<std::string> rows = Lines("VemtaNiloLogger.txt");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].substr(19), " c1000.batch=17 c2000.w=?");
  EXPECT_EQ(rows[1].substr(19), " c1000.batch=18 c2000.w=?");
}

// A poller waiting on a dead controller holds up neither a reload nor the end.
TEST_F(SideBySideE2E, ReloadAndExitDoNotWaitForADeadController) {
  AddController(1000);
  AddController(2000).SetFaults({.silent = true});
  StartSim();
  WriteIni("[1s]\nVar1=c1000.i\nVar2=c2000.w\n");
  auto logger = StartLogger();
  ASSERT_TRUE(WaitForLines("VemtaNiloLogger.txt", 2, kStartTimeoutMs)) << logger->Out();

  logger->Signal(SIGHUP);
  EXPECT_TRUE(logger->WaitForOut("configuration reloaded", 1000)) << logger->Out();
  const size_t before = Lines("VemtaNiloLogger.txt").size();
  ASSERT_TRUE(WaitForLines("VemtaNiloLogger.txt", before + 2, 5000));

  std::this_thread::sleep_for(milliseconds(300));
  const auto start = Clock::now();
  logger->Signal(SIGTERM);
  EXPECT_EQ(logger->WaitExit(1000), 0) << logger->Out() << logger->Err();
  EXPECT_LT(Clock::now() - start, milliseconds(1000));

  std::set<std::string> stamps;
  for (const std::string& row : Lines("VemtaNiloLogger.txt")) {
    EXPECT_TRUE(stamps.insert(row.substr(0, 19)).second) << "written twice: " << row;
  }
}

}  // namespace
}  // namespace e2e
