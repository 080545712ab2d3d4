/*
 * Checks that IsJournalStream accepts a descriptor only for the text "device:inode" in decimal,
 * with a temporary file standing in for the journal.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frontend/headless/JournalStream.h"
#include "tests/common/TempDir.h"

namespace {

TEST(JournalStream, OnlyTheStreamNamedByDeviceAndInode) {
  TempDir dir;
  dir.Write("journal", "");
  dir.Write("other", "");
  const int fd = open(dir.File("journal").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  struct stat other {};
  // Both files exist at once in one directory, so their inodes differ and the second case is wrong
  // in the inode alone.
  ASSERT_EQ(stat(dir.File("other").c_str(), &other), 0);

  const struct {
    std::string value;
    bool journal;
  } cases[] = {
      {dev + ":" + ino, true},
      {dev + ":" + std::to_string(other.st_ino), false},
      {std::to_string(st.st_dev + 1) + ":" + ino, false},
      {dev + ":" + ino + "x", false},
      {dev + ino, false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsJournalStream(fd, c.value.c_str()), c.journal) << c.value;
  EXPECT_FALSE(IsJournalStream(fd, nullptr));
  // The text is the matching one, so only the bad descriptor can make the answer false.
  EXPECT_FALSE(IsJournalStream(-1, (dev + ":" + ino).c_str()));
  close(fd);
}

}  // namespace
