#pragma once

#include <cstdint>
#include <string>

#include "logger/LoggerStatus.h"
#include "logger/ProgramLog.h"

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
  // action_pictures_: 0 stopped, 1 running, 2 reading, 3 error, 4 reading while in error.
  virtual void SetActionImage(int index) = 0;
  // tray_icons_: 0 stopped, 1 running, 2 error.
  virtual void SetTrayImage(int index) = 0;
  // "stopped" or "running".
  virtual void SetStatusText(const std::string& text) = 0;
  // "Open txt file" or "Open csv file".
  virtual void SetDataFileCaption(const std::string& caption) = 0;
  // (Re)starts the 150 ms read-flash timer, which calls Logger::OnShowReadTimer.
  virtual void StartShowReadTimer() = 0;
  virtual void StopShowReadTimer() = 0;
  // A cycle waits for controller answers: Logger::OnDeadlineTimer is to run
  // after milliseconds (the answers themselves come through ResultHandle).
  virtual void StartDeadlineTimer(int /*milliseconds*/) {}
  virtual void ShowWindow() = 0;
  // Ends the event loop once the handler now running has returned.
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
