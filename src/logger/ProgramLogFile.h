#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logger/MainView.h"
#include "logger/ProgramLog.h"
#include "model/FormatSettings.h"
#include "model/Time.h"

// The program log as a file (one line per message, time-stamped in the regional
// format, rotated beyond the size limit like the data file) and the front end's
// view of it. A line from the thread that made the log is written at once; one
// from another thread (a broker's publisher, a spool) waits for that thread's
// next Flush, so the file and the view are only ever touched by one thread.
class ProgramLogFile : public ProgramLog {
 public:
  // The wall clock; a line is stamped with its local time.
  using WallClock = std::function<Instant()>;

  ProgramLogFile(MainView& view, FormatSettings settings, WallClock clock);

  // Where the lines go, and the size in MiB beyond which the file is rotated.
  void SetFile(std::string file) { file_ = std::move(file); }
  const std::string& File() const { return file_; }
  void SetMaxSize(int32_t max_size_mib) { max_size_mib_ = max_size_mib; }

  void Write(const std::string& text, Severity severity = Severity::kError) override;
  // On the thread that made the log: writes the other threads' lines, in the
  // order they came.
  void Flush();

 private:
  // A file that cannot be written is reported on stderr; the view is told anyway.
  void WriteNow(const std::string& text, Severity severity) noexcept;

  MainView& view_;
  const FormatSettings settings_;
  const WallClock clock_;
  const std::thread::id owner_ = std::this_thread::get_id();
  std::string file_;
  int32_t max_size_mib_ = 4;

  std::mutex mutex_;
  std::vector<std::pair<std::string, Severity>> waiting_;
};
