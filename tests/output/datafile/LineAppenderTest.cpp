#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "output/datafile/LineAppender.h"

namespace {

class LineAppenderTest : public testing::Test {
 protected:
  LineAppenderTest() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vnl-out-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    file_ = dir_ + "/data.txt";
  }
  ~LineAppenderTest() override { std::filesystem::remove_all(dir_); }

  std::string Content() const {
    std::ifstream in(file_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void SetContent(const std::string& bytes) const {
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << bytes;
  }

  // A disk that takes `room` more bytes and then reports itself full, the way
  // a short write and then ENOSPC come from a full file system.
  static FileCalls DiskWithRoomFor(size_t room, bool truncate_works = true) {
    FileCalls calls = FileCalls::System();
    auto left = std::make_shared<size_t>(room);
    calls.write = [left](int fd, const void* data, size_t size) -> ssize_t {
      if (*left == 0) {
        errno = ENOSPC;
        return -1;
      }
      const ssize_t n = ::write(fd, data, std::min(size, *left));
      if (n > 0) *left -= static_cast<size_t>(n);
      return n;
    };
    if (!truncate_works) {
      calls.truncate = [](int, off_t) {
        errno = EIO;
        return -1;
      };
    }
    return calls;
  }

  std::string dir_;
  std::string file_;
};

TEST_F(LineAppenderTest, AppendsTheLineWithCrLfAndCreatesTheFile) {
  const LineAppender appender;
  EXPECT_TRUE(appender.Append(file_, "first").Ok());
  EXPECT_TRUE(appender.Append(file_, "a;b\r\nc;d").Ok());
  EXPECT_EQ(Content(), "first\r\na;b\r\nc;d\r\n");
}

// Wherever the disk fills up inside the line, even between CR and LF, the file
// is left as it was before the line.
TEST_F(LineAppenderTest, LineThatDoesNotFitIsCutBackWhole) {
  const std::string before = "2026-12-14 16:37:40 c1000.cnt=1073\r\n";
  const std::string row = "2026-12-14 16:37:41 c1000.cnt=1074";
  for (size_t room : {size_t{0}, size_t{1}, size_t{19}, row.size(), row.size() + 1}) {
    SCOPED_TRACE(room);
    SetContent(before);
    const AppendResult r = LineAppender(DiskWithRoomFor(room)).Append(file_, row);
    EXPECT_EQ(r.error, ENOSPC);
    EXPECT_STREQ(r.step, "write");
    EXPECT_TRUE(r.cut_back);
    EXPECT_EQ(Content(), before);
  }
}

// The fault as users met it: the first row after space returned was appended
// to the fragment, under the fragment's time stamp. When the fragment cannot
// be cut away, the next line starts on its own.
TEST_F(LineAppenderTest, FragmentThatStaysNeverJoinsTheNextLine) {
  SetContent("row 1\r\n");
  const AppendResult r = LineAppender(DiskWithRoomFor(5, false)).Append(file_, "row 2 long");
  EXPECT_FALSE(r.Ok());
  EXPECT_FALSE(r.cut_back);
  EXPECT_EQ(Content(), "row 1\r\nrow 2");

  ASSERT_TRUE(LineAppender().Append(file_, "row 3").Ok());
  EXPECT_EQ(Content(), "row 1\r\nrow 2\r\nrow 3\r\n");

  // A fragment ending in CR alone (the disk filled between CR and LF) gets a
  // line end too, and so does a tail that a crash left.
  SetContent("row 1\r\nrow 2\r");
  ASSERT_TRUE(LineAppender().Append(file_, "row 3").Ok());
  EXPECT_EQ(Content(), "row 1\r\nrow 2\r\r\nrow 3\r\n");
}

TEST_F(LineAppenderTest, FileThatCannotBeOpenedIsReportedAsSuch) {
  const AppendResult r = LineAppender().Append(dir_ + "/missing/data.txt", "row");
  EXPECT_EQ(r.error, ENOENT);
  EXPECT_STREQ(r.step, "open");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing"));
}

}  // namespace
