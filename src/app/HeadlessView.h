#pragma once

#include <ostream>
#include <string>

#include "app/MainView.h"

// The display without a window: nothing to show, one line per event worth
// knowing on the given stream (stdout in the program), each with the counters,
// and the lines of the program log. With APriorityPrefixes (stdout is the
// journal) each line starts with its syslog priority.
class THeadlessView : public TMainView {
 public:
  explicit THeadlessView(std::ostream& AOut, bool APriorityPrefixes = false)
      : fOut(AOut), fPriorityPrefixes(APriorityPrefixes) {}

  void SetCaption(const std::string& ACaption) override { fCaption = ACaption; }
  void ShowStatus(const TStatusValues&) override {}
  void SetActionImage(int) override {}
  void SetTrayImage(int) override {}
  void SetStatusText(const std::string&) override {}
  void SetDataFileCaption(const std::string&) override {}
  void StartShowReadTimer() override {}
  void StopShowReadTimer() override {}
  void ShowWindow() override {}
  void Terminate() override {}

  void ConfigurationLoaded(const TLoadSummary& ASummary) override;
  void LoggingStarted(const TRunCounters& ACounters) override;
  void LoggingStopped(const TRunCounters& ACounters) override;
  void ErrorStateChanged(bool AInError, const TRunCounters& ACounters) override;
  void ProgramLogWritten(Severity ASeverity, const std::string& AText) override;
  // The program's last line.
  void Exiting(const TRunCounters& ACounters);

 private:
  void Line(const std::string& AText, const TRunCounters& ACounters,
            Severity ASeverity = Severity::kInfo);
  void Print(Severity ASeverity, const std::string& AText);

  std::ostream& fOut;
  const bool fPriorityPrefixes;
  std::string fCaption;
  bool fLoadedBefore = false;
};
