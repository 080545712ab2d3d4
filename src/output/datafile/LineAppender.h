#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

// The system calls an append makes. A test replaces them to fail where it
// wants: a write that stops after k bytes, a truncate that is refused.
struct FileCalls {
  std::function<ssize_t(int fd, const void* data, size_t size)> write;
  std::function<int(int fd, off_t length)> truncate;

  static FileCalls System();
};

// How one append ended.
struct AppendResult {
  int error = 0;          // errno of the step that failed; 0 when the line is in
  const char* step = "";  // "open", "write" or "close"
  bool cut_back = true;   // false: a part of the line may have stayed in the file
  bool Ok() const { return error == 0; }
};

// Appends a line (text and CR LF) to a text file whole or not at all. A write
// that stops short (a full disk) is undone by cutting the file back to its
// length before the line. Where even that fails, the fragment stays, and the
// next append to that file sees a last byte other than LF and starts with
// CR LF, so a fragment never runs into a good line; the same holds for a tail
// left by a crash that the start could not cut off (CutPartialLastLine). The
// file is opened for each append and closed right after.
class LineAppender {
 public:
  explicit LineAppender(FileCalls calls = FileCalls::System());

  // Creates the file when it is missing.
  AppendResult Append(const std::string& file_name, std::string_view text) const;

 private:
  FileCalls calls_;
};
