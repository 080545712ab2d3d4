#pragma once

#include <optional>
#include <string>
#include <vector>

#include "logger/MainView.h"

// Records what the logger shows.
class FakeView : public MainView {
 public:
  void SetCaption(const std::string& c) override { caption = c; }
  void ShowStatus(const StatusValues& v) override {
    status = v;
    ++status_calls;
  }
  void SetRunState(RunState s) override { run_state = s; }
  void SetTrayState(RunState s) override { tray_state = s; }
  void SetStatusText(const std::string& t) override { status_text = t; }
  void SetDataFileCaption(const std::string& c) override { data_file_caption = c; }
  void ShowWindow() override { ++shown; }
  void Terminate() override { terminated = true; }
  void ConfigurationLoaded(const LoadSummary& s) override {
    loads.push_back(s);
    events.push_back("loaded");
  }
  void LoggingStarted(const RunCounters&) override { events.push_back("started"); }
  void LoggingStopped(const RunCounters&) override { events.push_back("stopped"); }
  void ErrorStateChanged(bool in_error, const RunCounters&) override {
    events.push_back(in_error ? "error" : "no error");
  }

  std::string caption, status_text, data_file_caption;
  StatusValues status;
  int status_calls = 0;
  std::optional<RunState> run_state, tray_state;
  int shown = 0;
  bool terminated = false;
  std::vector<LoadSummary> loads;
  std::vector<std::string> events;
};
