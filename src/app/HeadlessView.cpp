/*
 * Writes the logger's events as single text lines to one stream. The event methods choose wording
 * and severity, Line adds the run's counters, and Print puts the optional priority prefix in front
 * and flushes; program log lines go straight to Print, without counters. The only state carried
 * from one event to the next is the caption and whether a configuration was loaded before.
 */
#include "app/HeadlessView.h"

#include "app/JournalStream.h"

void HeadlessView::Print(Severity severity, const std::string& text) {
  if (priority_prefixes_) out_ << JournalPrefix(severity);
  // Flushed at once: stdout is mostly a pipe or a journal here.
  out_ << text << std::endl;
}

void HeadlessView::Line(const std::string& text, const RunCounters& counters, Severity severity) {
  Print(severity, text + " (read cycles " + std::to_string(counters.ReadCycles) + ", read errors " +
                      std::to_string(counters.ReadErrors) + ")");
}

void HeadlessView::ProgramLogWritten(Severity severity, const std::string& text) {
  Print(severity, text);
}

void HeadlessView::ConfigurationLoaded(const LoadSummary& S) {
  std::string text;
  // Only the first load names the program, the configuration and the program log; later ones give
  // just the data file, which may have changed.
  if (!loaded_before_) {
    text = caption_ + " started: configuration " + S.IniFile + ", data file " + S.DataFile +
           ", program log " + S.LogFile;
  } else {
    text = "configuration reloaded: data file " + S.DataFile;
  }
  loaded_before_ = true;
  // A missing file does not stop the line: the counts still follow, and the severity rises to
  // warning.
  if (!S.IniFileFound) text += ", configuration file not found";
  text += "; " + std::to_string(S.Tags) + " tags, " + std::to_string(S.TriggerTags) +
          " triggers, " + std::to_string(S.Connections) + " controllers";
  Line(text, {}, S.IniFileFound ? Severity::kInfo : Severity::kWarning);
}

void HeadlessView::LoggingStarted(const RunCounters& C) {
  Line("logging started", C);
}
void HeadlessView::LoggingStopped(const RunCounters& C) {
  Line("logging stopped", C);
}

void HeadlessView::ErrorStateChanged(bool in_error, const RunCounters& C) {
  Line(in_error ? "error state entered" : "error state left", C,
       in_error ? Severity::kWarning : Severity::kInfo);
}

void HeadlessView::Exiting(const RunCounters& C) {
  Line(caption_ + " exits", C);
}
