#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>

#include "logger/Logger.h"
#include "loop/EventLoop.h"
#include "output/datafile/DataFileOutput.h"
#include "tests/common/TempDir.h"
#include "tests/logger/FakePool.h"
#include "tests/logger/FakeView.h"

// A logger beside a temporary configuration, with fake controllers, the data
// file as its one output and two clocks the test sets: the time of day and,
// apart from it, the monotonic clock of the loop that runs the logger's timers
// (and measures the cycle's deadline).
class LoggerFixture : public testing::Test {
 protected:
  std::string Ini() const { return dir_.File("VemtaNiloLogger.ini"); }
  void WriteIni(const std::string& text, int64_t mtime_seconds = 1700000000) {
    dir_.Write("VemtaNiloLogger.ini", text);
    SetIniTime(mtime_seconds);
  }
  void SetIniTime(int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Ini().c_str(), times, 0), 0);
  }

  // The local clock an hour ahead of UTC, so that a clock part taken from UTC
  // instead shows.
  static Instant Local(DateTime local) { return InstantFromLocalDateTime(local, 3600); }
  void At(int h, int m, int s, int ms = 0) {
    now_ = Local(EncodeDateTime(2024, 1, 15, h, m, s, ms));
  }
  void Create(FormatSettings settings = {}) {
    auto s = std::make_unique<FakePool>();
    pool_ = s.get();
    logger_ = std::make_unique<Logger>(Ini(), std::move(s), view_, loop_, settings,
                                       [this] { return now_; });
    auto data_file =
        std::make_unique<DataFileOutput>(logger_->Log(), logger_->OutputBaseName(), settings);
    data_file_ = data_file.get();
    logger_->Outputs().Add(std::move(data_file));
    created_at_ = ticks_;
    logger_->Initialize();
    // A running program's read ticks drift off its reload checks; here they are
    // put 100 ms off them (one late tick that falls behind), so that a test can
    // have a reload check alone.
    ticks_ += 2 * Logger::kReadInterval + Logger::kReadInterval / 2;
    loop_.Dispatch();
  }
  // The loop's clock runs on by ms; every timer due on the way runs at its time.
  void Advance(int64_t ms) {
    const int64_t end = ticks_ + ms;
    for (int64_t next = loop_.MillisecondsToNextTimer(); next >= 0 && ticks_ + next <= end;
         next = loop_.MillisecondsToNextTimer()) {
      ticks_ += next;
      loop_.Dispatch();
    }
    // A load that lets events in may have run the clock on already.
    ticks_ = std::max(ticks_, end);
    loop_.Dispatch();
  }
  // The loop's clock runs on to the next read tick, at the given time of day;
  // what falls due before it (the end of a read flash, a deadline) runs first.
  void TickAt(int h, int m, int s, int ms = 0) {
    At(h, m, s, ms);
    NextReadTick();
  }
  void NextReadTick() {
    const int64_t passes = logger_->ReadTimerPasses();
    for (int64_t waited = 0; logger_->ReadTimerPasses() == passes;) {
      const int64_t next = loop_.MillisecondsToNextTimer();
      ASSERT_TRUE(next >= 0 && waited + next <= Logger::kReadInterval) << "no read tick";
      ticks_ += next;
      waited += next;
      loop_.Dispatch();
    }
  }
  // Milliseconds of the loop's clock to the next check of the configuration
  // file of a logger made by Create.
  int64_t MsToReloadCheck() const {
    const int64_t since = ticks_ - created_at_;
    return (since / Logger::kReloadInterval + 1) * Logger::kReloadInterval - since;
  }
  // The loop's clock runs on to the next check of the configuration file, with
  // the read ticks before it.
  void ReloadTick() { Advance(MsToReloadCheck()); }
  // The same, the check at the given time of day; the read ticks before it see
  // the time of day as it was.
  void ReloadTickAt(int h, int m, int s) {
    Advance(MsToReloadCheck() - 1);
    At(h, m, s);
    Advance(1);
  }
  // The controllers' answers that are ready are announced to the loop.
  void AnswersArrive() {
    pool_->Announce();
    loop_.Dispatch();
  }
  const TagGroup& Fixed(int i) const { return *logger_->FixedGroups().GetItem(i); }
  const TagGroup& Custom(int i) const { return *logger_->CustomGroups().GetItem(i); }
  // How often the group's (first) tag was read.
  int Reads(const TagGroup& group) const {
    return group.Count() > 0 ? pool_->ReadsOf(group.GetItem(0)->FullName()) : 0;
  }

  TempDir dir_;
  Instant now_ = Local(EncodeDateTime(2024, 1, 15, 10, 5, 30));
  int64_t ticks_ = 0;
  int64_t created_at_ = 0;
  EventLoop loop_{[this] { return ticks_; }};
  FakeView view_;
  FakePool* pool_ = nullptr;
  std::unique_ptr<Logger> logger_;
  DataFileOutput* data_file_ = nullptr;
};
