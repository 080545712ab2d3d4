#include "app/HeadlessView.h"

#include "app/JournalStream.h"

void THeadlessView::Print(Severity ASeverity, const std::string& AText) {
  if (fPriorityPrefixes) fOut << JournalPrefix(ASeverity);
  // Flushed at once: stdout is mostly a pipe or a journal here.
  fOut << AText << std::endl;
}

void THeadlessView::Line(const std::string& AText, const TRunCounters& ACounters,
                         Severity ASeverity) {
  Print(ASeverity, AText + " (read cycles " + std::to_string(ACounters.ReadCycles) +
                       ", read errors " + std::to_string(ACounters.ReadErrors) + ")");
}

void THeadlessView::ProgramLogWritten(Severity ASeverity, const std::string& AText) {
  Print(ASeverity, AText);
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
  Line(text, {}, S.IniFileFound ? Severity::kInfo : Severity::kWarning);
}

void THeadlessView::LoggingStarted(const TRunCounters& C) {
  Line("logging started", C);
}
void THeadlessView::LoggingStopped(const TRunCounters& C) {
  Line("logging stopped", C);
}

void THeadlessView::ErrorStateChanged(bool AInError, const TRunCounters& C) {
  Line(AInError ? "error state entered" : "error state left", C,
       AInError ? Severity::kWarning : Severity::kInfo);
}

void THeadlessView::Exiting(const TRunCounters& C) {
  Line(fCaption + " exits", C);
}
