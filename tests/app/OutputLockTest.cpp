/*
 * Checks the lock that keeps two copies from using the same output files: who gets it, what a
 * refused copy learns about the holder, and when it becomes free again. One test holds it from a
 * second process to cover a crash; the others compete within this process.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "app/OutputLock.h"
#include "tests/common/TempDir.h"

namespace {

using Outcome = OutputLock::Outcome;

// A lock held by another process, as a running copy holds it; ended with
// SIGKILL, as a crash ends it.
class HolderProcess {
 public:
  // Returns after the child has reported its result, so a test can try the lock at once without a
  // race.
  explicit HolderProcess(const std::string& base_name) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid_ = fork();
    if (pid_ == 0) {
      OutputLock lock(base_name);
      const char taken =
          lock.Take("process holder, configuration /x/holder.ini") == Outcome::kTaken ? 'y' : 'n';
      [[maybe_unused]] const ssize_t n = write(ready[1], &taken, 1);
      // Keeps the child, and with it the lock, alive until Kill.
      pause();
      _exit(0);
    }
    // With the parent's write end closed, a child that dies early ends the read below instead of
    // leaving it blocked.
    close(ready[1]);
    char taken = 0;
    EXPECT_EQ(read(ready[0], &taken, 1), 1);
    EXPECT_EQ(taken, 'y');
    close(ready[0]);
  }
  ~HolderProcess() { Kill(); }
  // May be called again, as the destructor does after a test's own call. Waiting for the child
  // makes sure its lock is gone before the caller goes on.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace

TEST(OutputLock, SecondCopyOfTheSameFilesIsRefusedUntilTheFirstEnds) {
  TempDir dir;
  const std::string base = dir.File("VemtaNiloLogger");
  HolderProcess holder(base);
  OutputLock second(base);
  EXPECT_EQ(second.Take("process second"), Outcome::kHeldByAnother);
  // The refused copy gets back the text the holder passed to Take, without the line end that the
  // file has after it.
  EXPECT_EQ(second.Holder(), "process holder, configuration /x/holder.ini");
  EXPECT_EQ(second.FileName(), base + ".lock");

  holder.Kill();
  OutputLock after(base);
  EXPECT_EQ(after.Take("process after"), Outcome::kTaken);
  EXPECT_EQ(dir.Read("VemtaNiloLogger.lock"), "process after\n");
}

// The lock goes by the folder itself: another path to it meets the same lock;
// another base name in the same folder, or the same one elsewhere, does not.
TEST(OutputLock, SameFolderByAnotherPathIsTheSameLock) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("data"));
  std::filesystem::create_directory(dir.File("other"));
  std::filesystem::create_directory_symlink(dir.File("data"), dir.File("link"));
  OutputLock first(dir.File("data/VemtaNiloLogger"));
  ASSERT_EQ(first.Take("process first"), Outcome::kTaken);
  const struct {
    const char* base;
    Outcome outcome;
  } cases[] = {
      {"link/VemtaNiloLogger", Outcome::kHeldByAnother},
      {"data/../data/VemtaNiloLogger", Outcome::kHeldByAnother},
      {"data/Other", Outcome::kTaken},
      {"other/VemtaNiloLogger", Outcome::kTaken},
  };
  // The first lock stays held throughout, while each one made here ends with its pass, so the
  // cases do not affect each other.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    OutputLock lock(dir.File(c.base));
    EXPECT_EQ(lock.Take("process " + std::string(c.base)), c.outcome);
  }
}

// A missing folder is told apart from a lock held by another copy, and the system's own error text
// is kept.
TEST(OutputLock, FolderWithoutRoomForTheLockFileIsUnavailable) {
  TempDir dir;
  OutputLock lock(dir.File("missing/VemtaNiloLogger"));
  EXPECT_EQ(lock.Take("process x"), Outcome::kUnavailable);
  EXPECT_EQ(lock.Error(), "No such file or directory");
}
