#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "frontend/headless/ServiceNotifier.h"
#include "frontend/headless/ServiceStatusLine.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// What the service line tells, as a table row: the failed controllers come
// first, the others answer.
struct ServiceFacts {
  struct Failed {
    int32_t nad = 0;
    std::string error;
  };
  bool running = false;
  int controllers = 0;
  std::vector<Failed> failed;
  int64_t rows = 0;
};

LoggerStatus StatusOf(const ServiceFacts& facts) {
  LoggerStatus s;
  s.running = facts.running;
  s.rows_written = facts.rows;
  for (const ServiceFacts::Failed& f : facts.failed) {
    ControllerStatus c;
    c.nad = f.nad;
    c.state = ControllerState::kDown;
    c.last_error = f.error;
    s.controllers.push_back(c);
  }
  while (static_cast<int>(s.controllers.size()) < facts.controllers) {
    ControllerStatus c;
    c.nad = 1000 + static_cast<int32_t>(s.controllers.size());
    c.state = ControllerState::kRunning;
    s.controllers.push_back(c);
  }
  return s;
}

// A notifier on a clock the test moves; every message is kept with its time.
class ServiceNotifierTest : public testing::Test {
 protected:
  std::unique_ptr<ServiceNotifier> Make(int64_t watchdog_ms, int64_t cycle_period_ms = 200) {
    return std::make_unique<ServiceNotifier>(
        [this](const std::string& m) {
          sent_.push_back({now_, m});
        },
        [this] { return now_; }, watchdog_ms, cycle_period_ms);
  }
  std::vector<int64_t> PingTimes() const {
    std::vector<int64_t> t;
    for (const auto& [at, m] : sent_) {
      if (m == "WATCHDOG=1") t.push_back(at);
    }
    return t;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> m;
    for (const auto& s : sent_) m.push_back(s.second);
    return m;
  }

  int64_t now_ = 1000;
  std::vector<std::pair<int64_t, std::string>> sent_;
};

// A reload that failed half-way never said it had loaded; once no reload is in
// progress the manager hears ready all the same.
TEST_F(ServiceNotifierTest, ReloadThatNeverLoadedEndsReadyAllTheSame) {
  auto n = Make(0);
  n->Loaded();
  n->ReloadOver();
  n->Reloading();
  n->ReloadOver();
  n->ReloadOver();
  ASSERT_EQ(Messages().size(), 3u);
  EXPECT_EQ(Messages()[0], "READY=1");
  EXPECT_TRUE(Messages()[1].starts_with("RELOADING=1\n"));
  EXPECT_EQ(Messages()[2], "READY=1");
}

TEST_F(ServiceNotifierTest, ReadyReloadingAndStoppingInTheirOrder) {
  auto n = Make(0);
  // The first load is the start: no reload before it.
  n->Reloading();
  n->Loaded();
  n->Reloading();
  n->Loaded();
  n->ReloadOver();
  n->Stopping();
  n->Stopping();
  // Nothing after the stop: a reload that still ends must not say ready again.
  n->Loaded();
  n->SetStatus({});
  ASSERT_EQ(sent_.size(), 4u);
  EXPECT_EQ(sent_[0].second, "READY=1");
  EXPECT_EQ(sent_[2].second, "READY=1");
  EXPECT_EQ(sent_[3].second, "STOPPING=1");

  // The reload carries the monotonic time in microseconds, as the manager's
  // reload request does.
  const std::string& reloading = sent_[1].second;
  const std::string prefix = "RELOADING=1\nMONOTONIC_USEC=";
  ASSERT_TRUE(reloading.starts_with(prefix)) << reloading;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t usec = std::stoull(reloading.substr(prefix.size()));
  const uint64_t after = static_cast<uint64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  EXPECT_LE(usec, after);
  EXPECT_GT(usec + 5000000, after);
}

// Each step moves the clock, then the loop turns with the cycle count given.
struct WatchdogCase {
  const char* name;
  int64_t watchdog_ms;
  std::vector<std::pair<int64_t, int64_t>> steps;  // ms to advance, completed cycles
  std::vector<int64_t> pings;                      // times, ms after the start
};

TEST_F(ServiceNotifierTest, PingsOnlyWhileCyclesComplete) {
  const WatchdogCase cases[] = {
      {"every half watchdog time while cycles complete",
       1000,
       {{0, 0}, {200, 1}, {200, 2}, {200, 3}, {200, 4}, {200, 5}, {200, 6}},
       {0, 600, 1200}},
      // A cycle waiting for a controller that does not answer runs long, but
      // within three periods it is no hang.
      {"a slow cycle within three periods",
       1000,
       {{0, 0}, {500, 0}, {100, 0}, {500, 1}},
       {0, 500, 1100}},
      {"a cycle that never completes",
       1000,
       {{0, 0}, {500, 0}, {101, 0}, {500, 0}, {2000, 0}},
       {0, 500}},
      {"pings again as soon as a cycle completes",
       1000,
       {{0, 0}, {3000, 0}, {1, 1}, {100, 2}},
       {0, 3001}},
      {"no watchdog asked for", 0, {{0, 0}, {600, 1}, {600, 2}}, {}},
  };
  for (const WatchdogCase& c : cases) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    now_ = 1000;
    auto n = Make(c.watchdog_ms);
    for (const auto& [advance, cycles] : c.steps) {
      now_ += advance;
      n->Tick(cycles);
    }
    std::vector<int64_t> expected;
    for (int64_t t : c.pings) expected.push_back(1000 + t);
    EXPECT_EQ(PingTimes(), expected);
  }
}

TEST_F(ServiceNotifierTest, TellsTheLoopWhenTheNextPingIsDue) {
  EXPECT_EQ(Make(0)->MillisecondsToNextPing(), -1);
  auto n = Make(2000);
  EXPECT_EQ(n->MillisecondsToNextPing(), 0);
  n->Tick(0);
  EXPECT_EQ(n->MillisecondsToNextPing(), 1000);
  now_ += 400;
  n->Tick(1);
  EXPECT_EQ(n->MillisecondsToNextPing(), 600);
  now_ += 600;
  EXPECT_EQ(n->MillisecondsToNextPing(), 0);
  // A hung cycle: no busy loop, a look every period.
  now_ += 1000;
  EXPECT_EQ(n->MillisecondsToNextPing(), 200);
  n->Stopping();
  EXPECT_EQ(n->MillisecondsToNextPing(), -1);
  n->Tick(5);
  EXPECT_THAT(PingTimes(), ElementsAre(1000));
}

TEST_F(ServiceNotifierTest, StatusOnEveryChangeOfStateAndRowsNowAndThen) {
  auto n = Make(0);
  ServiceFacts s{.running = true, .controllers = 2, .failed = {}, .rows = 0};
  n->SetStatus(StatusOf(s));
  n->SetStatus(StatusOf(s));
  s.rows = 5;
  now_ += 1000;
  n->SetStatus(StatusOf(s));  // rows alone: not yet
  s.failed = {{2000, "PLC not responding!"}};
  n->SetStatus(StatusOf(s));  // a failure: at once
  s.rows = 6;
  now_ += ServiceNotifier::kRowsRefreshMs - 1;
  n->SetStatus(StatusOf(s));
  now_ += 1;
  n->SetStatus(StatusOf(s));
  EXPECT_THAT(Messages(),
              ElementsAre("STATUS=logging: 2 controllers, 0 rows",
                          "STATUS=logging: 2 controllers, 1 failed (c2000: PLC not responding!), "
                          "5 rows",
                          "STATUS=logging: 2 controllers, 1 failed (c2000: PLC not responding!), "
                          "6 rows"));
}

TEST(ServiceStatus, TextTellsStateControllersFailuresAndRows) {
  const struct {
    ServiceFacts status;
    const char* text;
  } cases[] = {
      {{}, "stopped: 0 controllers, 0 rows"},
      {{.running = true, .controllers = 1, .failed = {}, .rows = 1},
       "logging: 1 controller, 1 row"},
      {{.running = true,
        .controllers = 3,
        .failed = {{2000, "PLC not responding!"}},
        .rows = 12345},
       "logging: 3 controllers, 1 failed (c2000: PLC not responding!), 12,345 rows"},
      {{.running = true,
        .controllers = 3,
        .failed = {{2000, "PLC not responding!"}, {3000, "Wrong PLC model"}},
        .rows = 1234567},
       "logging: 3 controllers, 2 failed (c2000: PLC not responding!; c3000: Wrong PLC model), "
       "1,234,567 rows"},
  };
  for (const auto& c : cases) EXPECT_EQ(ServiceStatusLine(StatusOf(c.status)), c.text);
}

TEST(ServiceStatus, GroupedNumbers) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {100000, "100,000"},
      {1000000, "1,000,000"},
      {-1234, "-1,234"},
      {INT64_MAX, "9,223,372,036,854,775,807"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(GroupedNumber(value), text);
}

}  // namespace
