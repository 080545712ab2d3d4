#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "app/InstanceGuard.h"
#include "tests/app/TempDir.h"

namespace {

struct Record {
  int32_t lastAppHandle;
  int32_t instanceCount;
};

class InstanceGuardTest : public testing::Test {
 protected:
  std::string Key(const std::string& name = "VemtaNiloLogger.ini") const { return dir.File(name); }
  Record ReadRecord(const InstanceGuard& guard) const {
    const std::string raw = dir.Read(guard.InstanceMappingName() + ".lock");
    EXPECT_EQ(raw.size(), 8u);
    auto le32 = [&](size_t at) {
      uint32_t u = 0;
      for (size_t i = 0; i < 4; ++i) u |= uint32_t(uint8_t(raw[at + i])) << (8 * i);
      return int32_t(u);
    };
    return {le32(0), le32(4)};
  }

  TempDir dir;
};

}  // namespace

TEST_F(InstanceGuardTest, SecondStartIsRefusedAndWakesTheRunningCopy) {
  InstanceGuard first(Key(), dir.Path());
  ASSERT_FALSE(first.CheckPreviousInstance(100, 1));
  EXPECT_TRUE(first.InstanceCounted());
  EXPECT_GE(first.ShowRequestHandle(), 0);
  EXPECT_FALSE(first.TakeShowRequest());
  auto r = ReadRecord(first);
  EXPECT_EQ(r.lastAppHandle, 100);
  EXPECT_EQ(r.instanceCount, 1);

  InstanceGuard second(Key(), dir.Path());
  EXPECT_TRUE(second.CheckPreviousInstance(200, 1));
  EXPECT_FALSE(second.InstanceCounted());
  EXPECT_EQ(second.ShowRequestHandle(), -1);
  EXPECT_TRUE(first.TakeShowRequest());
  EXPECT_FALSE(first.TakeShowRequest());
  // The refused start leaves the record as it was.
  r = ReadRecord(first);
  EXPECT_EQ(r.lastAppHandle, 100);
  EXPECT_EQ(r.instanceCount, 1);
}

TEST_F(InstanceGuardTest, OtherConfigurationPathsRunAlongside) {
  InstanceGuard first(Key("a/VemtaNiloLogger.ini"), dir.Path());
  InstanceGuard other(Key("b/VemtaNiloLogger.ini"), dir.Path());
  InstanceGuard otherCase(Key("a/vemtaNiloLogger.ini"), dir.Path());
  EXPECT_FALSE(first.CheckPreviousInstance(1, 1));
  EXPECT_FALSE(other.CheckPreviousInstance(2, 1));
  EXPECT_FALSE(otherCase.CheckPreviousInstance(3, 1));
}

TEST_F(InstanceGuardTest, NextStartAfterTheOnlyCopyEndedCountsAfresh) {
  {
    InstanceGuard first(Key(), dir.Path());
    ASSERT_FALSE(first.CheckPreviousInstance(100, 1));
    first.Release();
    first.Release();  // a second release changes nothing
  }
  InstanceGuard next(Key(), dir.Path());
  ASSERT_FALSE(next.CheckPreviousInstance(300, 1));
  const auto r = ReadRecord(next);
  EXPECT_EQ(r.lastAppHandle, 300);
  EXPECT_EQ(r.instanceCount, 1);
}

TEST_F(InstanceGuardTest, HigherLimitCountsEachCopyAndTheLastOneIsWoken) {
  InstanceGuard a(Key(), dir.Path()), b(Key(), dir.Path()), c(Key(), dir.Path());
  ASSERT_FALSE(a.CheckPreviousInstance(1, 3));
  ASSERT_FALSE(b.CheckPreviousInstance(2, 3));
  ASSERT_FALSE(c.CheckPreviousInstance(3, 3));
  EXPECT_EQ(ReadRecord(a).instanceCount, 3);
  EXPECT_EQ(ReadRecord(a).lastAppHandle, 3);

  InstanceGuard refused(Key(), dir.Path());
  EXPECT_TRUE(refused.CheckPreviousInstance(4, 3));
  EXPECT_TRUE(c.TakeShowRequest());
  EXPECT_FALSE(a.TakeShowRequest());

  b.Release();
  EXPECT_EQ(ReadRecord(a).instanceCount, 2);
  InstanceGuard d(Key(), dir.Path());
  EXPECT_FALSE(d.CheckPreviousInstance(5, 3));
  EXPECT_EQ(ReadRecord(a).instanceCount, 3);
}

TEST_F(InstanceGuardTest, AKilledCopyDoesNotBlockLaterStarts) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    InstanceGuard guard(Key(), dir.Path());
    const char answer = guard.CheckPreviousInstance(getpid(), 1) ? 'n' : 'y';
    (void)!write(ready[1], &answer, 1);
    pause();
    _exit(0);
  }
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'y');

  InstanceGuard whileAlive(Key(), dir.Path());
  EXPECT_TRUE(whileAlive.CheckPreviousInstance(7, 1));

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);

  InstanceGuard afterKill(Key(), dir.Path());
  EXPECT_FALSE(afterKill.CheckPreviousInstance(8, 1));
  EXPECT_EQ(ReadRecord(afterKill).instanceCount, 1);
}

TEST_F(InstanceGuardTest, RecordThatCannotBeOpenedEndsTheStartQuietly) {
  InstanceGuard guard(Key(), dir.Path());
  std::filesystem::create_directory(dir.File(guard.InstanceMappingName() + ".lock"));
  EXPECT_TRUE(guard.CheckPreviousInstance(1, 1));
  EXPECT_FALSE(guard.InstanceCounted());
}

TEST_F(InstanceGuardTest, RecordThatCannotBeCreatedRaisesTheSystemError) {
  InstanceGuard guard(Key(), dir.File("no-such-folder"));
  EXPECT_THROW(guard.CheckPreviousInstance(1, 1), std::system_error);
}
