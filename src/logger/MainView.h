#pragma once

#include <cstdint>
#include <string>

#include "logger/LoggerStatus.h"
#include "logger/ProgramLog.h"

// What the logger is doing, as its pictures show it. The two reading states last
// as long as the flash after a read.
enum class RunState : uint8_t { kStopped, kRunning, kReading, kError, kReadingInError };

// What a load of the configuration produced.
struct LoadSummary {
  std::string ini_file;
  std::string data_file;
  std::string log_file;
  bool ini_file_found = false;
  int64_t tags = 0;  // tags of all groups, trigger tags not included
  int64_t trigger_tags = 0;
  int64_t connections = 0;
};

// The display side of the logger: the window and tray on a desktop, a few lines
// on stdout without one. Everything is called on the main thread.
class MainView {
 public:
  virtual ~MainView() = default;

  virtual void SetCaption(const std::string& caption) = 0;
  virtual void ShowStatus(const LoggerStatus& status) = 0;
  // The state picture; each view picks its own picture for a state.
  virtual void SetRunState(RunState state) = 0;
  // The tray's state: stopped, running or error, never a reading state.
  virtual void SetTrayState(RunState state) = 0;
  // "stopped" or "running".
  virtual void SetStatusText(const std::string& text) = 0;
  // "Open txt file" or "Open csv file".
  virtual void SetDataFileCaption(const std::string& caption) = 0;
  virtual void ShowWindow() = 0;
  // Ends the event loop once the callback now running has returned.
  virtual void Terminate() = 0;

  // Events worth a line where there is no window; a window may ignore them.
  // A load of the configuration begins (the first one at start-up, too).
  virtual void ConfigurationLoading() {}
  virtual void ConfigurationLoaded(const LoadSummary&) {}
  virtual void LoggingStarted(const LoggerStatus&) {}
  virtual void LoggingStopped(const LoggerStatus&) {}
  // status.in_error tells which way.
  virtual void ErrorStateChanged(const LoggerStatus&) {}
  // A line went to the program log (or would have, had it been writable).
  virtual void ProgramLogWritten(Severity, const std::string&) {}
};
