#include "OutputFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

[[noreturn]] void RaiseIoError(const std::string& FileName, int err) {
  throw EInOutError("I/O error on " + FileName + ": " + std::strerror(err));
}

bool NameExists(const std::string& Name) {
  struct stat st {};
  return lstat(Name.c_str(), &st) == 0;
}

}  // namespace

int64_t FileSizeOf(const std::string& Name) {
  struct stat st {};
  if (stat(Name.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

std::string WithoutExtension(const std::string& FileName) {
  const size_t slash = FileName.rfind('/');
  const size_t dot = FileName.rfind('.');
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return hasExt ? FileName.substr(0, dot) : FileName;
}

std::string RotatedFileName(const std::string& FileName, int N) {
  char number[16];
  std::snprintf(number, sizeof number, "%.3d", N);
  return WithoutExtension(FileName) + number;
}

void RotateIfTooLarge(const std::string& FileName, int32_t MaxLogSizeMiB) {
  const int64_t size = FileSizeOf(FileName);
  if (size < 0 || size <= MaxLogSizeBytes(MaxLogSizeMiB)) return;
  for (int n = 0; n < INT_MAX; ++n) {
    const std::string target = RotatedFileName(FileName, n);
    if (NameExists(target)) continue;
    // A rename moves the whole content at once: nothing is lost or doubled if the
    // program ends halfway, and readers holding the file keep the old content.
    rename(FileName.c_str(), target.c_str());
    return;
  }
}

void AppendToFile(const std::string& FileName, std::string_view Line, int32_t MaxLogSizeMiB) {
  RotateIfTooLarge(FileName, MaxLogSizeMiB);
  const int fd = open(FileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) RaiseIoError(FileName, errno);
  static const char kLineEnd[] = "\r\n";
  iovec parts[2] = {{const_cast<char*>(Line.data()), Line.size()},
                    {const_cast<char*>(kLineEnd), 2}};
  int part = 0;
  while (part < 2) {
    const ssize_t n = writev(fd, parts + part, 2 - part);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      RaiseIoError(FileName, err);
    }
    auto done = static_cast<size_t>(n);
    while (part < 2 && done >= parts[part].iov_len) {
      done -= parts[part].iov_len;
      ++part;
    }
    if (part < 2) {
      parts[part].iov_base = static_cast<char*>(parts[part].iov_base) + done;
      parts[part].iov_len -= done;
    }
  }
  if (close(fd) != 0) RaiseIoError(FileName, errno);
}
