#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <sstream>
#include <thread>

#include "frontend/headless/HeadlessFrontEnd.h"
#include "frontend/headless/ServiceNotifier.h"
#include "logger/Logger.h"
#include "loop/EventLoop.h"
#include "output/datafile/DataFileOutput.h"
#include "tests/common/TempDir.h"
#include "tests/logger/FakePool.h"

namespace {

// Notes whether the logger was in a cycle whenever the controllers were dropped,
// which only a load does, and runs a hook for every job posted.
class ClearWatchingServer : public FakePool {
 public:
  void Clear() override {
    if (logger != nullptr && logger->CycleRunning()) ++clears_in_cycle;
    FakePool::Clear();
    if (on_clear && clears > 1) on_clear();
  }
  void Post(int32_t nad, const ControllerJob& job) override {
    FakePool::Post(nad, job);
    if (on_post) on_post();
  }
  const Logger* logger = nullptr;
  int clears_in_cycle = 0;
  std::function<void()> on_post;
  std::function<void()> on_clear;  // from the second load on
};

// The front end with signals fed through a pipe, one byte per signal number, and
// a logger clock that runs five times faster than the loop's, so every read tick
// reaches a new second and reads the 1 s group.
class HeadlessFrontEndTest : public testing::Test {
 protected:
  HeadlessFrontEndTest() {
    EXPECT_EQ(pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0);
    dir_.Write("VemtaNiloLogger.ini", "[1s]\nVar1=c1000.a\n");
    front_end_ = std::make_unique<HeadlessFrontEnd>(
        out_, loop_, EventSource{fds_[0], [this] { return TakeByte(); }}, EventSource{});
    MakeLogger(5);
  }
  // The logger clock runs Speed times as fast as the loop's.
  void MakeLogger(int speed) {
    logger_.reset();
    auto s = std::make_unique<ClearWatchingServer>();
    pool_ = s.get();
    pool_->AddVar(1000, "a", 5);
    const int64_t start = loop_.Now();
    const Instant base = InstantFromLocalDateTime(EncodeDateTime(2024, 1, 15, 10, 0, 0), 3600);
    logger_ = std::make_unique<Logger>(dir_.File("VemtaNiloLogger.ini"), std::move(s), *front_end_,
                                       loop_, FormatSettings{}, [this, start, base, speed] {
                                         const int64_t ms = (loop_.Now() - start) * speed;
                                         return Instant{base.unix_ms + ms, base.utc_offset_seconds};
                                       });
    logger_->Outputs().Add(std::make_unique<DataFileOutput>(
        logger_->Log(), logger_->OutputBaseName(), FormatSettings{}));
    pool_->logger = logger_.get();
  }
  ~HeadlessFrontEndTest() override {
    close(fds_[0]);
    close(fds_[1]);
  }

  int TakeByte() {
    char c = 0;
    return read(fds_[0], &c, 1) == 1 ? c : 0;
  }
  void Send(int signal) {
    const char c = static_cast<char>(signal);
    ASSERT_EQ(write(fds_[1], &c, 1), 1);
  }
  int DataRows() const {
    const std::string data = dir_.Read("VemtaNiloLogger.txt");
    return static_cast<int>(std::count(data.begin(), data.end(), '\n'));
  }

  TempDir dir_;
  int fds_[2] = {-1, -1};
  std::ostringstream out_;
  EventLoop loop_;
  ClearWatchingServer* pool_ = nullptr;
  std::unique_ptr<HeadlessFrontEnd> front_end_;
  std::unique_ptr<Logger> logger_;
};

// A stop request right after a cycle handed out its jobs: the answers are taken,
// the row written, no further cycle starts, the counters of the last line
// include that cycle.
TEST_F(HeadlessFrontEndTest, StopSignalEndsAfterTheCycleInProgress) {
  int posts = 0;
  pool_->on_post = [&] {
    if (++posts == 1) Send(SIGTERM);
  };
  front_end_->Run(*logger_);
  EXPECT_EQ(posts, 1);
  EXPECT_EQ(DataRows(), 1);
  EXPECT_NE(dir_.Read("VemtaNiloLogger.txt").find(" c1000.a=5"), std::string::npos);
  EXPECT_TRUE(logger_->Terminating());
  const std::string lines = out_.str();
  EXPECT_NE(lines.find("logging started"), std::string::npos) << lines;
  EXPECT_NE(lines.find("exits (read cycles 1, read errors 0)\n"), std::string::npos) << lines;
}

TEST_F(HeadlessFrontEndTest, InterruptSignalEndsLikeTerminate) {
  pool_->on_post = [&] { Send(SIGINT); };
  front_end_->Run(*logger_);
  EXPECT_EQ(DataRows(), 1);
  EXPECT_NE(out_.str().find("exits (read cycles 1, read errors 0)\n"), std::string::npos);
}

// SIGHUP reloads even though the file is unchanged, never under a waiting cycle:
// that cycle writes its row first.
TEST_F(HeadlessFrontEndTest, HangupReloadsAfterTheCycleInProgress) {
  pool_->hold = true;  // the answer is still out when the signal is seen
  pool_->on_post = [&] { Send(SIGHUP); };
  pool_->on_clear = [&] {
    pool_->hold = false;
    pool_->on_post = [&] { Send(SIGTERM); };
  };
  front_end_->Run(*logger_);
  EXPECT_EQ(pool_->clears_in_cycle, 0);
  EXPECT_EQ(DataRows(), 2);
  EXPECT_NE(dir_.Read("VemtaNiloLogger.txt").find(" c1000.a=?"), std::string::npos);
  const std::string lines = out_.str();
  const size_t reloaded = lines.find("configuration reloaded");
  ASSERT_NE(reloaded, std::string::npos) << lines;
  // Logging is on again after the reload, as after every load without a window.
  EXPECT_NE(lines.find("logging started", reloaded), std::string::npos) << lines;
}

// The manager hears ready after the first load, reloading and ready around a
// SIGHUP reload, stopping at the end, and pings while the cycles complete.
TEST_F(HeadlessFrontEndTest, ServiceHearsLoadsStopAndPingsWhileCyclesComplete) {
  int64_t now = 0;
  std::vector<std::pair<int64_t, std::string>> sent;
  ServiceNotifier service(
      [&](const std::string& m) {
        sent.push_back({now, m});
      },
      [&] { return now; }, 1000, Logger::kReadInterval);
  front_end_->SetServiceNotifier(&service);
  int posts = 0;
  pool_->on_post = [&] {
    now += 300;
    ++posts;
    if (posts == 3) Send(SIGHUP);
    if (posts == 6) Send(SIGTERM);
  };
  front_end_->Run(*logger_);

  std::vector<int64_t> pings;
  std::vector<std::string> others;
  for (const auto& [at, m] : sent) {
    if (m == "WATCHDOG=1") {
      pings.push_back(at);
    } else if (!m.starts_with("STATUS=")) {
      others.push_back(m.substr(0, m.find('\n')));
    }
  }
  ASSERT_GE(pings.size(), 2u);
  EXPECT_EQ(pings[0], 0);
  EXPECT_EQ(others, (std::vector<std::string>{"READY=1", "RELOADING=1", "READY=1", "STOPPING=1"}));
  EXPECT_EQ(sent.front().second, "READY=1");
  EXPECT_EQ(sent.back().second, "STOPPING=1");
  const auto status = std::find_if(sent.begin(), sent.end(),
                                   [](const auto& s) { return s.second.starts_with("STATUS="); });
  ASSERT_NE(status, sent.end());
  EXPECT_EQ(status->second, "STATUS=logging: 1 controller, 0 rows");
}

// A controller that never answers: the loop wakes at the cycle's deadline and the
// row is written with its tag unread.
TEST_F(HeadlessFrontEndTest, RowOfASilentControllerIsWrittenAtTheDeadline) {
  MakeLogger(1);
  pool_->hold = true;
  std::thread stopper([this] {
    for (int i = 0; i < 500 && DataRows() == 0; ++i) usleep(10000);
    Send(SIGTERM);
  });
  front_end_->Run(*logger_);
  stopper.join();
  ASSERT_GE(DataRows(), 1);
  EXPECT_NE(dir_.Read("VemtaNiloLogger.txt").find(" c1000.a=?\r\n"), std::string::npos);
  ASSERT_FALSE(pool_->late.empty());
  EXPECT_EQ(pool_->late[0], 1000);
}

// A stop signal that comes while a large configuration loads ends the load:
// the program ends without having started on it.
TEST_F(HeadlessFrontEndTest, StopSignalEndsALoadInProgress) {
  std::string text = "[1s]\n";
  for (int k = 0; k < 100000; ++k) text += "Var" + std::to_string(k) + "=c1000.a\n";
  dir_.Write("VemtaNiloLogger.ini", text);
  Send(SIGTERM);
  front_end_->Run(*logger_);
  EXPECT_TRUE(logger_->Terminating());
  EXPECT_EQ(logger_->VariableCount(), 0);
  const std::string lines = out_.str();
  EXPECT_EQ(lines.find("started"), std::string::npos) << lines;
  EXPECT_NE(lines.find("exits (read cycles 0, read errors 0)\n"), std::string::npos) << lines;
}

}  // namespace
