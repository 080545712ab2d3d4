/*
 * Checks the guard that limits how many copies run on one configuration path, through a record
 * file in a folder the test owns. CheckPreviousInstance takes the caller's handle and the limit,
 * and returns true when the start is refused; a refusal normally leaves a show request with the
 * copy counted last. The tests follow the record's two numbers through starts, releases and a
 * killed process.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "app/InstanceGuard.h"
#include "tests/common/TempDir.h"

namespace {

// The record's content as decoded from the file: the handle at byte 0, the count at byte 4.
struct Record {
  int32_t last_app_handle;
  int32_t instance_count;
};

class InstanceGuardTest : public testing::Test {
 protected:
  std::string Key(const std::string& name = "VemtaNiloLogger.ini") const { return dir_.File(name); }
  Record ReadRecord(const InstanceGuard& guard) const {
    const std::string raw = dir_.Read(guard.InstanceMappingName() + ".lock");
    EXPECT_EQ(raw.size(), 8u);
    // Puts the number together from its lowest byte up, so the result does not depend on the
    // host's byte order: bytes 100, 0, 0, 0 give 100.
    auto le32 = [&](size_t at) {
      uint32_t u = 0;
      for (size_t i = 0; i < 4; ++i) u |= uint32_t(uint8_t(raw[at + i])) << (8 * i);
      return int32_t(u);
    };
    return {le32(0), le32(4)};
  }

  TempDir dir_;
};

}  // namespace

TEST_F(InstanceGuardTest, SecondStartIsRefusedAndWakesTheRunningCopy) {
  InstanceGuard first(Key(), dir_.Path());
  ASSERT_FALSE(first.CheckPreviousInstance(100, 1));
  EXPECT_TRUE(first.InstanceCounted());
  EXPECT_GE(first.ShowRequestHandle(), 0);
  EXPECT_FALSE(first.TakeShowRequest());
  auto r = ReadRecord(first);
  EXPECT_EQ(r.last_app_handle, 100);
  EXPECT_EQ(r.instance_count, 1);

  InstanceGuard second(Key(), dir_.Path());
  EXPECT_TRUE(second.CheckPreviousInstance(200, 1));
  EXPECT_FALSE(second.InstanceCounted());
  EXPECT_EQ(second.ShowRequestHandle(), -1);
  // Taking the request also clears it, so the next call finds none.
  EXPECT_TRUE(first.TakeShowRequest());
  EXPECT_FALSE(first.TakeShowRequest());
  // The refused start leaves the record as it was.
  r = ReadRecord(first);
  EXPECT_EQ(r.last_app_handle, 100);
  EXPECT_EQ(r.instance_count, 1);
}

// The key is the full path, case included: a different folder or a single different letter gives a
// separate count, and all three start under a limit of 1.
TEST_F(InstanceGuardTest, OtherConfigurationPathsRunAlongside) {
  InstanceGuard first(Key("a/VemtaNiloLogger.ini"), dir_.Path());
  InstanceGuard other(Key("b/VemtaNiloLogger.ini"), dir_.Path());
  InstanceGuard other_case(Key("a/vemtaNiloLogger.ini"), dir_.Path());
  EXPECT_FALSE(first.CheckPreviousInstance(1, 1));
  EXPECT_FALSE(other.CheckPreviousInstance(2, 1));
  EXPECT_FALSE(other_case.CheckPreviousInstance(3, 1));
}

TEST_F(InstanceGuardTest, NextStartAfterTheOnlyCopyEndedCountsAfresh) {
  {
    InstanceGuard first(Key(), dir_.Path());
    ASSERT_FALSE(first.CheckPreviousInstance(100, 1));
    first.Release();
    first.Release();  // a second release changes nothing
  }
  InstanceGuard next(Key(), dir_.Path());
  ASSERT_FALSE(next.CheckPreviousInstance(300, 1));
  // A count of 2 here would mean the released copy was still being counted.
  const auto r = ReadRecord(next);
  EXPECT_EQ(r.last_app_handle, 300);
  EXPECT_EQ(r.instance_count, 1);
}

TEST_F(InstanceGuardTest, HigherLimitCountsEachCopyAndTheLastOneIsWoken) {
  InstanceGuard a(Key(), dir_.Path()), b(Key(), dir_.Path()), c(Key(), dir_.Path());
  ASSERT_FALSE(a.CheckPreviousInstance(1, 3));
  ASSERT_FALSE(b.CheckPreviousInstance(2, 3));
  ASSERT_FALSE(c.CheckPreviousInstance(3, 3));
  EXPECT_EQ(ReadRecord(a).instance_count, 3);
  EXPECT_EQ(ReadRecord(a).last_app_handle, 3);

  InstanceGuard refused(Key(), dir_.Path());
  EXPECT_TRUE(refused.CheckPreviousInstance(4, 3));
  // The copy with handle 3 started last, so it gets the request and the first one does not.
  EXPECT_TRUE(c.TakeShowRequest());
  EXPECT_FALSE(a.TakeShowRequest());

  // Frees one of three places: the count drops to 2, and the next start brings it back to 3.
  b.Release();
  EXPECT_EQ(ReadRecord(a).instance_count, 2);
  InstanceGuard d(Key(), dir_.Path());
  EXPECT_FALSE(d.CheckPreviousInstance(5, 3));
  EXPECT_EQ(ReadRecord(a).instance_count, 3);
}

TEST_F(InstanceGuardTest, AKilledCopyDoesNotBlockLaterStarts) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // A real process is needed, since SIGKILL must end the holder without running its destructor or
  // Release.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    InstanceGuard guard(Key(), dir_.Path());
    const char answer = guard.CheckPreviousInstance(getpid(), 1) ? 'n' : 'y';
    (void)!write(ready[1], &answer, 1);
    pause();
    _exit(0);
  }
  char answer = 0;
  // Blocks until the child has made its check, so the start below surely meets a counted copy.
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'y');

  InstanceGuard while_alive(Key(), dir_.Path());
  EXPECT_TRUE(while_alive.CheckPreviousInstance(7, 1));

  kill(child, SIGKILL);
  // Waits until the child is really gone; kill alone returns before the kernel has released what
  // the process held.
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);

  InstanceGuard after_kill(Key(), dir_.Path());
  EXPECT_FALSE(after_kill.CheckPreviousInstance(8, 1));
  EXPECT_EQ(ReadRecord(after_kill).instance_count, 1);
}

TEST_F(InstanceGuardTest, RecordThatCannotBeOpenedEndsTheStartQuietly) {
  InstanceGuard guard(Key(), dir_.Path());
  // A folder in the record's place makes opening fail for root too, which file permissions would
  // not.
  std::filesystem::create_directory(dir_.File(guard.InstanceMappingName() + ".lock"));
  EXPECT_TRUE(guard.CheckPreviousInstance(1, 1));
  EXPECT_FALSE(guard.InstanceCounted());
}

// Unlike a record that is there but cannot be opened, a missing folder is reported by an
// exception.
TEST_F(InstanceGuardTest, RecordThatCannotBeCreatedRaisesTheSystemError) {
  InstanceGuard guard(Key(), dir_.File("no-such-folder"));
  EXPECT_THROW(guard.CheckPreviousInstance(1, 1), std::system_error);
}
