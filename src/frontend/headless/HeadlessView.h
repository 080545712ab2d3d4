#pragma once

#include <ostream>
#include <string>

#include "logger/MainView.h"

// The display without a window: nothing to show, one line per event worth
// knowing on the given stream (stdout in the program), each with the counters,
// and the lines of the program log. With priority_prefixes (stdout is the
// journal) each line starts with its syslog priority.
class HeadlessView : public MainView {
 public:
  explicit HeadlessView(std::ostream& out, bool priority_prefixes = false)
      : out_(out), priority_prefixes_(priority_prefixes) {}

  void SetCaption(const std::string& caption) override { caption_ = caption; }
  void ShowStatus(const LoggerStatus&) override {}
  void SetRunState(RunState) override {}
  void SetTrayState(RunState) override {}
  void SetStatusText(const std::string&) override {}
  void SetDataFileCaption(const std::string&) override {}
  void ShowWindow() override {}
  void Terminate() override {}

  void ConfigurationLoaded(const LoadSummary& summary) override;
  void LoggingStarted(const LoggerStatus& status) override;
  void LoggingStopped(const LoggerStatus& status) override;
  void ErrorStateChanged(const LoggerStatus& status) override;
  void ProgramLogWritten(Severity severity, const std::string& text) override;
  // The program's last line.
  void Exiting(const LoggerStatus& status);

 private:
  void Line(const std::string& text, const LoggerStatus& status,
            Severity severity = Severity::kInfo);
  void Print(Severity severity, const std::string& text);

  std::ostream& out_;
  const bool priority_prefixes_;
  std::string caption_;
  bool loaded_before_ = false;
};
