/*
 * Stamps each message, appends it to the log file and then passes it to the view. WriteNow does
 * this at once for the owner thread, while lines of other threads collect in a queue under the
 * mutex until the owner calls Flush. A line of the owner can therefore land in the file ahead of
 * one queued earlier.
 */
#include "logger/ProgramLogFile.h"

#include <cstdio>
#include <exception>

#include "output/datafile/OutputFiles.h"

ProgramLogFile::ProgramLogFile(MainView& view, FormatSettings settings, WallClock clock)
    : view_(view), settings_(std::move(settings)), clock_(std::move(clock)) {}

void ProgramLogFile::Write(const std::string& text, Severity severity) {
  if (std::this_thread::get_id() == owner_) {
    WriteNow(text, severity);
    return;
  }
  std::lock_guard lock(mutex_);
  waiting_.emplace_back(text, severity);
}

void ProgramLogFile::Flush() {
  std::vector<std::pair<std::string, Severity>> lines;
  {
    // Held for the swap alone, so other threads can go on queuing while the file is written.
    std::lock_guard lock(mutex_);
    lines.swap(waiting_);
  }
  for (const auto& [text, severity] : lines) WriteNow(text, severity);
}

void ProgramLogFile::WriteNow(const std::string& text, Severity severity) noexcept {
  try {
    std::string line;
    line.reserve(24 + text.size());
    AppendTimeStamp(line, clock_(), settings_.time_separator);
    line += settings_.time_separator;
    line += ' ';
    line += text;
    AppendToFile(file_, line, max_size_mib_);
  } catch (const std::exception& e) {
    // Nowhere else to go; the program carries on.
    std::fprintf(stderr, "VemtaNiloLogger: %s (message: %s)\n", e.what(), text.c_str());
  }
  try {
    view_.ProgramLogWritten(severity, text);
  } catch (const std::exception&) {
    // The file has the line; a display that fails changes nothing.
  }
}
