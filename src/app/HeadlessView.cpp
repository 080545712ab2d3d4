#include "HeadlessView.h"

void THeadlessView::Line(const std::string& AText, const TRunCounters& ACounters) {
  // Flushed at once: stdout is mostly a pipe or a journal here.
  fOut << AText << " (read cycles " << ACounters.ReadCycles << ", read errors "
       << ACounters.ReadErrors << ")" << std::endl;
}

void THeadlessView::ConfigurationLoaded(const TLoadSummary& S) {
  std::string text;
  if (!fLoadedBefore) {
    text = fCaption + " started: configuration " + S.IniFile + ", data file " + S.DataFile +
           ", program log " + S.LogFile;
  } else {
    text = "configuration reloaded: data file " + S.DataFile;
  }
  fLoadedBefore = true;
  if (!S.IniFileFound) text += ", configuration file not found";
  text += "; " + std::to_string(S.Tags) + " tags, " + std::to_string(S.TriggerTags) +
          " triggers, " + std::to_string(S.Connections) + " controllers";
  Line(text, {});
}

void THeadlessView::LoggingStarted(const TRunCounters& C) {
  Line("logging started", C);
}
void THeadlessView::LoggingStopped(const TRunCounters& C) {
  Line("logging stopped", C);
}

void THeadlessView::ErrorStateChanged(bool AInError, const TRunCounters& C) {
  Line(AInError ? "error state entered" : "error state left", C);
}

void THeadlessView::Exiting(const TRunCounters& C) {
  Line(fCaption + " exits", C);
}
