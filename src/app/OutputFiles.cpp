/*
 * Appends lines to size-limited files, first renaming a file that has outgrown its limit to the
 * lowest free number. The size is checked before the write, so the latest line may take a file
 * past its limit until the next append. A failed append surfaces as OutputFileError.
 */
#include "app/OutputFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "output/LineAppender.h"

namespace {

bool NameExists(const std::string& Name) {
  struct stat st {};
  // lstat also counts a dangling symbolic link as a taken name.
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
  // A dot before the last slash belongs to a folder: "/a.b/log" stays whole, "/a.b/log.txt"
  // becomes "/a.b/log".
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return hasExt ? FileName.substr(0, dot) : FileName;
}

std::string RotatedFileName(const std::string& FileName, int N) {
  char number[16];
  // At least three digits: "log.txt" gives "log007" for 7, "log1000" for 1000.
  std::snprintf(number, sizeof number, "%.3d", N);
  return WithoutExtension(FileName) + number;
}

void RotateIfTooLarge(const std::string& FileName, int32_t MaxLogSizeMiB) {
  const int64_t size = FileSizeOf(FileName);
  // Size -1, as for a file not yet created, means nothing to rotate.
  if (size < 0 || size <= MaxLogSizeBytes(MaxLogSizeMiB)) return;
  for (int n = 0; n < INT_MAX; ++n) {
    const std::string target = RotatedFileName(FileName, n);
    // rename would replace an existing target, losing an earlier copy.
    if (NameExists(target)) continue;
    // A rename moves the whole content at once: nothing is lost or doubled if the
    // program ends halfway, and readers holding the file keep the old content.
    rename(FileName.c_str(), target.c_str());
    return;
  }
}

void AppendToFile(const std::string& FileName, std::string_view Line, int32_t MaxLogSizeMiB) {
  RotateIfTooLarge(FileName, MaxLogSizeMiB);
  const AppendResult result = LineAppender().Append(FileName, Line);
  if (result.Ok()) return;
  std::string text = "I/O error on " + FileName + ": " + std::strerror(result.error);
  if (!result.cut_back) text += " (a part of the line is left; the next line starts on its own)";
  throw OutputFileError(text);
}
