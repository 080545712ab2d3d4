/*
 * Plain setters keep the last value they were given, while loading, starting, stopping and error
 * changes are appended to one event list, so a test can check their order across different calls.
 */
#pragma once

#include <string>
#include <vector>

#include "app/MainView.h"

// Records what the logger shows.
class FakeView : public MainView {
 public:
  void SetCaption(const std::string& c) override { caption = c; }
  void ShowStatus(const StatusValues& v) override {
    status = v;
    ++statusCalls;
  }
  void SetActionImage(int i) override { actionImage = i; }
  void SetTrayImage(int i) override { trayImage = i; }
  void SetStatusText(const std::string& t) override { statusText = t; }
  void SetDataFileCaption(const std::string& c) override { dataFileCaption = c; }
  void StartShowReadTimer() override { flashing = true; }
  void StopShowReadTimer() override { flashing = false; }
  void ShowWindow() override { ++shown; }
  void Terminate() override { terminated = true; }
  void ConfigurationLoaded(const LoadSummary& s) override {
    // The summary goes to its own list; the event list holds just the word, so the n-th "loaded"
    // belongs to the n-th summary.
    loads.push_back(s);
    events.push_back("loaded");
  }
  void LoggingStarted(const RunCounters&) override { events.push_back("started"); }
  void LoggingStopped(const RunCounters&) override { events.push_back("stopped"); }
  void ErrorStateChanged(bool inError, const RunCounters&) override {
    events.push_back(inError ? "error" : "no error");
  }

  std::string caption, statusText, dataFileCaption;
  StatusValues status;
  int statusCalls = 0;
  // An image of -1 means none has been set yet, which tells it apart from image 0.
  int actionImage = -1, trayImage = -1, shown = 0;
  bool flashing = false, terminated = false;
  std::vector<LoadSummary> loads;
  std::vector<std::string> events;
};
