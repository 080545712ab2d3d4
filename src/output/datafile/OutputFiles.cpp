#include "output/datafile/OutputFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "output/datafile/LineAppender.h"

namespace {

bool NameExists(const std::string& name) {
  struct stat st {};
  return lstat(name.c_str(), &st) == 0;
}

}  // namespace

int64_t FileSizeOf(const std::string& name) {
  struct stat st {};
  if (stat(name.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

std::string WithoutExtension(const std::string& file_name) {
  const size_t slash = file_name.rfind('/');
  const size_t dot = file_name.rfind('.');
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return has_ext ? file_name.substr(0, dot) : file_name;
}

std::string RotatedFileName(const std::string& file_name, int n) {
  char number[16];
  std::snprintf(number, sizeof number, "%.3d", n);
  return WithoutExtension(file_name) + number;
}

void RotateIfTooLarge(const std::string& file_name, int32_t max_log_size_mi_b) {
  const int64_t size = FileSizeOf(file_name);
  if (size < 0 || size <= MaxLogSizeBytes(max_log_size_mi_b)) return;
  for (int n = 0; n < INT_MAX; ++n) {
    const std::string target = RotatedFileName(file_name, n);
    if (NameExists(target)) continue;
    // A rename moves the whole content at once: nothing is lost or doubled if the
    // program ends halfway, and readers holding the file keep the old content.
    rename(file_name.c_str(), target.c_str());
    return;
  }
}

void AppendToFile(const std::string& file_name, std::string_view line, int32_t max_log_size_mi_b) {
  RotateIfTooLarge(file_name, max_log_size_mi_b);
  const AppendResult result = LineAppender().Append(file_name, line);
  if (result.Ok()) return;
  std::string text = "I/O error on " + file_name + ": " + std::strerror(result.error);
  if (!result.cut_back) text += " (a part of the line is left; the next line starts on its own)";
  throw OutputFileError(text);
}
