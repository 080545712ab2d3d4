#pragma once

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
  void SetActionImage(int i) override { action_image = i; }
  void SetTrayImage(int i) override { tray_image = i; }
  void SetStatusText(const std::string& t) override { status_text = t; }
  void SetDataFileCaption(const std::string& c) override { data_file_caption = c; }
  void StartShowReadTimer() override { flashing = true; }
  void StopShowReadTimer() override { flashing = false; }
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
  int action_image = -1, tray_image = -1, shown = 0;
  bool flashing = false, terminated = false;
  std::vector<LoadSummary> loads;
  std::vector<std::string> events;
};
