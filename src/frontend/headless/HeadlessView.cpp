/*
 * Turns the logger's view events into single lines of text on one output stream. The event methods
 * choose wording and severity, Line appends the read counters, and Print writes and flushes the
 * result. Program log text goes straight to Print and so carries no counters.
 */
#include "frontend/headless/HeadlessView.h"

#include "frontend/headless/JournalStream.h"

void HeadlessView::Print(Severity severity, const std::string& text) {
  if (priority_prefixes_) out_ << JournalPrefix(severity);
  // Flushed at once: stdout is mostly a pipe or a journal here.
  out_ << text << std::endl;
}

void HeadlessView::Line(const std::string& text, const LoggerStatus& status, Severity severity) {
  Print(severity, text + " (read cycles " + std::to_string(status.read_cycles) + ", read errors " +
                      std::to_string(status.read_errors) + ")");
}

void HeadlessView::ProgramLogWritten(Severity severity, const std::string& text) {
  Print(severity, text);
}

void HeadlessView::ConfigurationLoaded(const LoadSummary& s) {
  std::string text;
  if (!loaded_before_) {
    text = caption_ + " started: configuration " + s.ini_file + ", data file " + s.data_file +
           ", program log " + s.log_file;
  } else {
    text = "configuration reloaded: data file " + s.data_file;
  }
  // Set even when the configuration file was not found, so the next load is still worded as a
  // reload.
  loaded_before_ = true;
  if (!s.ini_file_found) text += ", configuration file not found";
  text += "; " + std::to_string(s.tags) + " tags, " + std::to_string(s.trigger_tags) +
          " triggers, " + std::to_string(s.connections) + " controllers";
  // The counters here come from a default-made status, not from the logger's current one.
  Line(text, LoggerStatus{}, s.ini_file_found ? Severity::kInfo : Severity::kWarning);
}

void HeadlessView::LoggingStarted(const LoggerStatus& status) {
  Line("logging started", status);
}
void HeadlessView::LoggingStopped(const LoggerStatus& status) {
  Line("logging stopped", status);
}

void HeadlessView::ErrorStateChanged(const LoggerStatus& status) {
  Line(status.in_error ? "error state entered" : "error state left", status,
       status.in_error ? Severity::kWarning : Severity::kInfo);
}

// HeadlessFrontEnd::Run calls this itself once its loop has ended, so the counters are the final
// ones.
void HeadlessView::Exiting(const LoggerStatus& status) {
  Line(caption_ + " exits", status);
}
