#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

// A data file or program log that cannot be opened, written or closed.
class OutputFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Size in bytes; -1 when the file's attributes cannot be read (it does not exist).
int64_t FileSizeOf(const std::string& name);

// FileName without its extension (the last "." of the last path part and what
// follows); a name without one is returned whole.
std::string WithoutExtension(const std::string& file_name);

// FileName with its extension, dot included, replaced by N written with at least
// three digits: /x/Logger.txt, 0 gives /x/Logger000; 1000 gives /x/Logger1000.
std::string RotatedFileName(const std::string& file_name, int n);

// The size limit of both output files; computed in 64 bits so that limits of
// 2048 MiB and above do not wrap.
constexpr int64_t MaxLogSizeBytes(int32_t max_log_size_mi_b) {
  return static_cast<int64_t>(max_log_size_mi_b) * 1048576;
}

// Moves FileName to the lowest free rotated name when it is larger than the
// limit. A failed move is not reported: the file is kept and grows on.
void RotateIfTooLarge(const std::string& file_name, int32_t max_log_size_mi_b);

// Appends Line and CR LF to FileName (created when missing), rotating it first
// when it is too large: whole or not at all (LineAppender). Nothing stays open
// afterwards. Raises OutputFileError when the line is not in the file.
void AppendToFile(const std::string& file_name, std::string_view line, int32_t max_log_size_mi_b);

// What CutPartialLastLine did to one file.
struct PartialLineCut {
  int64_t bytes = 0;  // of the partial line at the end: cut off unless error is set
  int error = 0;      // errno when the file could not be read or cut
  // The program-log line about it; empty when there is nothing to tell.
  std::string Message(const std::string& file_name) const;
};

// A program that ends in the middle of a write (killed, power lost) leaves a
// partial line at the end of the file; some stop at an entry and would read as
// a whole row with fewer tags. This cuts the file back to just after its last
// LF, or to nothing when it has none. A missing or empty file, or one that ends
// in LF, is left alone. Only for a file nobody writes at the time (the start).
PartialLineCut CutPartialLastLine(const std::string& file_name);
