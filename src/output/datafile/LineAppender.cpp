#include "output/datafile/LineAppender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

FileCalls FileCalls::System() {
  return {[](int fd, const void* data, size_t size) { return ::write(fd, data, size); },
          [](int fd, off_t length) { return ::ftruncate(fd, length); }};
}

LineAppender::LineAppender(FileCalls calls) : calls_(std::move(calls)) {}

AppendResult LineAppender::Append(const std::string& file_name, std::string_view text) const {
  AppendResult result;
  // Read access too: the last byte tells whether the file ends in a fragment.
  const int fd = open(file_name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    result.error = errno;
    result.step = "open";
    return result;
  }
  struct stat st {};
  const off_t length_before = fstat(fd, &st) == 0 ? st.st_size : -1;

  std::string line;
  line.reserve(text.size() + 4);
  if (length_before > 0) {
    char last = '\n';
    if (pread(fd, &last, 1, length_before - 1) == 1 && last != '\n') line += "\r\n";
  }
  line += text;
  line += "\r\n";

  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = calls_.write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing and names no error would loop for ever.
      result.error = n < 0 ? errno : ENOSPC;
      result.step = "write";
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (!result.Ok() && done > 0) {
    result.cut_back = length_before >= 0 && calls_.truncate(fd, length_before) == 0;
  }
  if (close(fd) != 0 && result.Ok()) {
    // The file system reports a failed write only now (a network share): the
    // line may be in part or not at all, and the file is closed already.
    result.error = errno;
    result.step = "close";
    result.cut_back = length_before >= 0 && truncate(file_name.c_str(), length_before) == 0;
  }
  return result;
}
