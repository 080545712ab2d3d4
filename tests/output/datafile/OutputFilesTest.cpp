#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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
