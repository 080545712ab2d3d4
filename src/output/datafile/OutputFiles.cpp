/*
 * Appends lines to text files of limited size and mends their ends. AppendToFile first lets
 * RotateIfTooLarge move a file over the limit aside, then has LineAppender write the line,
 * creating the file again after a move, and turns a failed result into an exception.
 * CutPartialLastLine works out its cut from the size it reads at the beginning, so it has to run
 * before appends start. Nothing is remembered between calls.
 */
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
  // lstat looks at a symbolic link itself, so a link to nowhere also counts as a taken name.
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
  // A dot before the last slash belongs to a folder: "/x.d/Logger" has no extension and stays
  // whole.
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
  // The size is checked before the new line is added, and only a larger one counts: with a limit
  // of 4 MiB, a file of exactly 4194304 bytes takes one more line and is moved at the next append.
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

PartialLineCut CutPartialLastLine(const std::string& file_name) {
  PartialLineCut cut;
  const int fd = open(file_name.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    // A missing file has nothing to cut; one we cannot open is also one the
    // appends cannot write, and they say so themselves.
    return cut;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    close(fd);
    return cut;
  }
  // From the end backwards to the last LF; a row may be far longer than a block.
  char block[65536];
  off_t end = st.st_size;
  off_t keep = 0;
  bool found = false;
  while (end > 0 && !found) {
    // Blocks are taken from the tail: a file of 100000 bytes is read from 34464 to its end, then
    // from 0 to 34463.
    const off_t from = end > static_cast<off_t>(sizeof block) ? end - sizeof block : 0;
    const auto want = static_cast<size_t>(end - from);
    ssize_t n;
    do {
      n = pread(fd, block, want, from);
    } while (n < 0 && errno == EINTR);
    // A short read sets no errno, so it is told as EIO. bytes is still 0 here, which is how
    // Message tells a failed check from a failed cut.
    if (n != static_cast<ssize_t>(want)) {
      cut.error = n < 0 ? errno : EIO;
      close(fd);
      return cut;
    }
    for (size_t i = want; i > 0; --i) {
      if (block[i - 1] == '\n') {
        // The offset just past the LF: in a file of 10 bytes with its last LF at offset 6, keep is
        // 7 and 3 bytes are cut.
        keep = from + static_cast<off_t>(i);
        found = true;
        break;
      }
    }
    end = from;
  }
  cut.bytes = st.st_size - keep;
  if (cut.bytes > 0 && ftruncate(fd, keep) != 0) cut.error = errno;
  close(fd);
  return cut;
}

std::string PartialLineCut::Message(const std::string& file_name) const {
  if (error != 0 && bytes == 0) {
    return file_name + " could not be checked for a partial line left by a write cut short: " +
           std::strerror(error);
  }
  if (error != 0) {
    return file_name + " ends in a partial line of " + std::to_string(bytes) +
           " bytes, left by a write cut short, that could not be cut off: " + std::strerror(error) +
           "; the next line starts on a line of its own";
  }
  if (bytes == 0) return {};
  return file_name +
         " ended in a partial line, left by a write cut short: " + std::to_string(bytes) +
         " bytes cut off";
}
