#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "app/Logger.h"
#include "tests/app/FakePool.h"
#include "tests/app/FakeView.h"
#include "tests/app/TempDir.h"

// A logger beside a temporary configuration, with a clock the test sets (the
// cycle's deadline runs on it too) and fake controllers.
class LoggerFixture : public testing::Test {
 protected:
  std::string Ini() const { return dir.File("VemtaNiloLogger.ini"); }
  void WriteIni(const std::string& text, int64_t mtimeSeconds = 1700000000) {
    dir.Write("VemtaNiloLogger.ini", text);
    SetIniTime(mtimeSeconds);
  }
  void SetIniTime(int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Ini().c_str(), times, 0), 0);
  }

  void At(int h, int m, int s, int ms = 0) { now = EncodeDateTime(2024, 1, 15, h, m, s, ms); }
  void Create(FormatSettings settings = {}) {
    auto s = std::make_unique<FakePool>();
    server = s.get();
    fm = std::make_unique<Logger>(
        Ini(), std::move(s), view, settings, [this] { return now; },
        [this] { return static_cast<int64_t>(now * 86400000.0 + 0.5); });
    fm->Initialize();
  }
  // One read tick at the given clock time.
  void TickAt(int h, int m, int s, int ms = 0) {
    At(h, m, s, ms);
    fm->OnReadTimer();
  }
  const TagGroup& Fixed(int i) const { return *fm->DefaultTagGroupList().GetItem(i); }
  const TagGroup& Custom(int i) const { return *fm->CustomTagGroupList().GetItem(i); }
  // How often the group's (first) tag was read.
  int Reads(const TagGroup& group) const {
    return group.Count() > 0 ? server->ReadsOf(group.GetItem(0)->FullName()) : 0;
  }

  TempDir dir;
  DateTime now = EncodeDateTime(2024, 1, 15, 10, 5, 30);
  FakeView view;
  FakePool* server = nullptr;
  std::unique_ptr<Logger> fm;
};
