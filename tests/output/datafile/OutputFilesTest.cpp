#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "output/datafile/OutputFiles.h"
#include "tests/common/TempDir.h"

namespace {

// A file of the given size without writing its bytes, but for the line end
// that a data file ends in (else the next line would start with one).
void MakeFileOfSize(const std::string& path, int64_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  if (size > 0) {
    ASSERT_EQ(pwrite(fd, "\n", 1, size - 1), 1);
  }
  close(fd);
}

}  // namespace

TEST(OutputFiles, AppendAddsCrLfAndCreatesAMissingFile) {
  TempDir dir;
  AppendToFile(dir.File("x.txt"), "first", 4);
  AppendToFile(dir.File("x.txt"), "a;b\r\nc;d", 4);
  EXPECT_EQ(dir.Read("x.txt"), "first\r\na;b\r\nc;d\r\n");
}

TEST(OutputFiles, RotatedNameReplacesTheExtensionWithThreeDigitsOrMore) {
  EXPECT_EQ(RotatedFileName("/x/VemtaNiloLogger.txt", 0), "/x/VemtaNiloLogger000");
  EXPECT_EQ(RotatedFileName("/x/VemtaNiloLogger.csv", 7), "/x/VemtaNiloLogger007");
  EXPECT_EQ(RotatedFileName("/x/VemtaNiloLogger.log", 1000), "/x/VemtaNiloLogger1000");
  EXPECT_EQ(RotatedFileName("/x.d/Logger", 1), "/x.d/Logger001");
}

TEST(OutputFiles, RotatesOnlyAboveTheLimit) {
  const struct {
    int64_t size;  // -1: no file
    int32_t max_log_size;
    bool rotated;
  } cases[] = {
      {4194304, 4, false},       // exactly 4 MiB stays
      {4194305, 4, true},        // one byte more moves away
      {0, 0, false},             // limit 0: an empty file stays
      {1, 0, true},              // limit 0: every non-empty file moves
      {0, -1, true},             // a negative limit moves even an empty file
      {-1, -1, false},           // a missing file is never rotated
      {1, 2048, false},          // 2048 MiB is 2^31 bytes, not a negative 32-bit number
      {1, 4096, false},          // 4096 MiB would wrap to 0 in 32 bits
      {2147483649, 2048, true},  // and the 64-bit limit is really applied
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.size >= 0) MakeFileOfSize(dir.File("d.txt"), c.size);
    AppendToFile(dir.File("d.txt"), "row", c.max_log_size);
    SCOPED_TRACE(testing::Message() << "size " << c.size << " limit " << c.max_log_size);
    EXPECT_EQ(dir.Exists("d000"), c.rotated);
    if (c.rotated) {
      EXPECT_EQ(FileSizeOf(dir.File("d000")), c.size);
      EXPECT_EQ(dir.Read("d.txt"), "row\r\n");
    } else {
      EXPECT_EQ(FileSizeOf(dir.File("d.txt")), std::max<int64_t>(c.size, 0) + 5);
    }
  }
}

TEST(OutputFiles, RotationTakesTheLowestFreeNumber) {
  TempDir dir;
  dir.Write("d000", "old0");
  dir.Write("d001", "old1");
  dir.Write("d.txt", "full");
  AppendToFile(dir.File("d.txt"), "new", 0);
  EXPECT_EQ(dir.Read("d002"), "full");
  EXPECT_EQ(dir.Read("d000"), "old0");
  EXPECT_EQ(dir.Read("d.txt"), "new\r\n");

  // A gap is filled before higher numbers.
  std::filesystem::remove(dir.File("d001"));
  AppendToFile(dir.File("d.txt"), "newer", 0);
  EXPECT_EQ(dir.Read("d001"), "new\r\n");
}

TEST(OutputFiles, After999ComesA4DigitNumber) {
  TempDir dir;
  for (int n = 0; n <= 999; ++n) dir.Write(RotatedFileName("d.txt", n), "");
  dir.Write("d.txt", "full");
  AppendToFile(dir.File("d.txt"), "new", 0);
  EXPECT_EQ(dir.Read("d1000"), "full");
}

TEST(OutputFiles, DataFileAndProgramLogShareOneNumbering) {
  TempDir dir;
  dir.Write("VemtaNiloLogger.csv", "data");
  dir.Write("VemtaNiloLogger.log", "log");
  AppendToFile(dir.File("VemtaNiloLogger.csv"), "row", 0);
  AppendToFile(dir.File("VemtaNiloLogger.log"), "line", 0);
  EXPECT_EQ(dir.Read("VemtaNiloLogger000"), "data");
  EXPECT_EQ(dir.Read("VemtaNiloLogger001"), "log");
}

TEST(OutputFiles, FailedWriteRaisesWithTheFileName) {
  TempDir dir;
  const std::string path = dir.File("missing-folder/d.txt");
  try {
    AppendToFile(path, "row", 4);
    FAIL() << "no error raised";
  } catch (const OutputFileError& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
  EXPECT_EQ(FileSizeOf(path), -1);
}

TEST(OutputFiles, PartialLastLineIsCutBackToTheLastLineEnd) {
  const std::string big(300000, 'x');  // longer than one read from the end
  const struct {
    const char* what;
    std::string content;  // "-": no file
    std::string left;
    int64_t cut;
  } cases[] = {
      {"missing", "-", "-", 0},
      {"empty", "", "", 0},
      {"whole lines", "a\r\nb\r\n", "a\r\nb\r\n", 0},
      {"a fragment after a line", "a\r\nb c1", "a\r\n", 4},
      {"stopped between CR and LF", "a\r\nb\r", "a\r\n", 2},
      {"one fragment, no line end at all", "2026-01-01 00:00:01 c1", "", 22},
      {"a long fragment", "a\r\n" + big, "a\r\n", 300000},
      {"a long last line", big + "\r\nb", big + "\r\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.content != "-") dir.Write("d.txt", c.content);
    const PartialLineCut cut = CutPartialLastLine(dir.File("d.txt"));
    EXPECT_EQ(cut.bytes, c.cut);
    EXPECT_EQ(cut.error, 0);
    if (c.left == "-") {
      EXPECT_FALSE(dir.Exists("d.txt"));
    } else {
      EXPECT_EQ(dir.Read("d.txt"), c.left);
    }
    EXPECT_EQ(cut.Message(dir.File("d.txt")).empty(), c.cut == 0);
  }
}

// A writer of 290 KB rows killed at random moments, as a crash or a power cut
// would stop the program, then started again: after the cut at start and the
// new run's first row, every line of the file is a whole row.
TEST(OutputFiles, RowsOfAWriterKilledMidWriteAreWholeAfterTheStartsCut) {
  TempDir dir;
  const std::string file = dir.File("d.txt");
  const std::string row(290000, 'r');
  std::mt19937 random(20261214);
  int fragments = 0;
  for (int round = 0; round < 30; ++round) {
    const int64_t size_before = std::max<int64_t>(FileSizeOf(file), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) AppendToFile(file, row, 4096);
    }
    // Killed in its first rows, wherever it is then.
    const int64_t stop_at =
        size_before + std::uniform_int_distribution<int64_t>(1, 3 * 290000)(random);
    while (FileSizeOf(file) < stop_at) std::this_thread::yield();
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    // The next start.
    const PartialLineCut cut = CutPartialLastLine(file);
    EXPECT_EQ(cut.error, 0);
    if (cut.bytes > 0) ++fragments;
    AppendToFile(file, row, 4096);
    const std::string text = dir.Read("d.txt");
    ASSERT_EQ(text.size() % (row.size() + 2), 0u) << "after kill " << round;
    for (size_t at = 0; at < text.size(); at += row.size() + 2) {
      ASSERT_EQ(text.compare(at, row.size(), row), 0) << "after kill " << round;
      ASSERT_EQ(text.compare(at + row.size(), 2, "\r\n"), 0) << "after kill " << round;
    }
    // Kept small: each round starts from one whole row.
    ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(row.size() + 2)), 0);
  }
  std::printf("%d of 30 kills left a partial row\n", fragments);
}
