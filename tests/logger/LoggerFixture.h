#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "logger/Logger.h"
#include "output/datafile/DataFileOutput.h"
#include "tests/common/TempDir.h"
#include "tests/logger/FakePool.h"
#include "tests/logger/FakeView.h"

// A logger beside a temporary configuration, with a clock the test sets (the
// cycle's deadline runs on it too), fake controllers and the data file as its
// one output.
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

  void At(int h, int m, int s, int ms = 0) { now_ = EncodeDateTime(2024, 1, 15, h, m, s, ms); }
  void Create(FormatSettings settings = {}) {
    auto s = std::make_unique<FakePool>();
    pool_ = s.get();
    logger_ = std::make_unique<Logger>(
        Ini(), std::move(s), view_, settings, [this] { return now_; },
        [this] { return static_cast<int64_t>(now_ * 86400000.0 + 0.5); });
    auto data_file = std::make_unique<DataFileOutput>(logger_->Log(), logger_->OutputBaseName(), settings);
    data_file_ = data_file.get();
    logger_->Outputs().Add(std::move(data_file));
    logger_->Initialize();
  }
  // One read tick at the given clock time.
  void TickAt(int h, int m, int s, int ms = 0) {
    At(h, m, s, ms);
    logger_->OnReadTimer();
  }
  const TagGroup& Fixed(int i) const { return *logger_->FixedGroups().GetItem(i); }
  const TagGroup& Custom(int i) const { return *logger_->CustomGroups().GetItem(i); }
  // How often the group's (first) tag was read.
  int Reads(const TagGroup& group) const {
    return group.Count() > 0 ? pool_->ReadsOf(group.GetItem(0)->FullName()) : 0;
  }

  TempDir dir_;
  DateTime now_ = EncodeDateTime(2024, 1, 15, 10, 5, 30);
  FakeView view_;
  FakePool* pool_ = nullptr;
  std::unique_ptr<Logger> logger_;
  DataFileOutput* data_file_ = nullptr;
};
