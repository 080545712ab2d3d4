/*
 * Stands in for the main view in the logger's tests: setters keep the last value, some calls are
 * counted, and loads, events and log lines pile up in order for a test to check afterwards.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "logger/MainView.h"

// Records what the logger shows.
class FakeView : public MainView {
 public:
  void SetCaption(const std::string& c) override { caption = c; }
  void ShowStatus(const LoggerStatus& v) override {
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
  void LoggingStarted(const LoggerStatus&) override { events.push_back("started"); }
  void LoggingStopped(const LoggerStatus&) override { events.push_back("stopped"); }
  void ErrorStateChanged(const LoggerStatus& s) override {
    events.push_back(s.in_error ? "error" : "no error");
  }

  void ProgramLogWritten(Severity, const std::string& text) override { log_lines.push_back(text); }

  std::string caption, status_text, data_file_caption;
  LoggerStatus status;
  int status_calls = 0;
  // Empty until the logger first sets a state, so a state never set compares unequal to every
  // RunState.
  std::optional<RunState> run_state, tray_state;
  int shown = 0;
  bool terminated = false;
  std::vector<LoadSummary> loads;
  // Loads, starts, stops and error changes share this list, so a test can check their order, such
  // as loaded, started, error, no error.
  std::vector<std::string> events;
  std::vector<std::string> log_lines;
};
