/*
 * Drives a HeadlessView through a run's events by hand, with no logger or event loop behind it,
 * and compares the text it leaves in a string stream. The caption is set before the first load,
 * because the start and exit lines begin with it. Each test compares the entire stream at the end,
 * so a missing, extra or reordered line fails it, as does a changed newline.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "frontend/headless/HeadlessView.h"

namespace {

// Fields not named here keep the defaults of LoggerStatus, so expected lines may depend only on
// these three.
LoggerStatus Counters(int64_t read_cycles, int64_t read_errors, bool in_error = false) {
  LoggerStatus s;
  s.read_cycles = read_cycles;
  s.read_errors = read_errors;
  s.in_error = in_error;
  return s;
}

}  // namespace

TEST(HeadlessView, OneLinePerEventWithTheCounters) {
  std::ostringstream out;
  HeadlessView view(out);
  view.SetCaption("VemtaNiloLogger v1.2.4");
  LoadSummary load{"/c/L.ini", "/c/L.csv", "/c/L.log", true, 3, 1, 2};
  view.ConfigurationLoaded(load);
  view.LoggingStarted(Counters(0, 0));
  view.ErrorStateChanged(Counters(5, 1, true));
  view.ErrorStateChanged(Counters(6, 1, false));
  // The second load on the same view must read "reloaded" and name only the data file; the cleared
  // flag adds "configuration file not found". Its counters are expected as 0 and 0 although the
  // event before it reported 6 and 1: a load line does not carry over earlier counts.
  load.ini_file_found = false;
  view.ConfigurationLoaded(load);
  view.LoggingStopped(Counters(7, 1));
  view.Exiting(Counters(7, 1));
  EXPECT_EQ(out.str(),
            "VemtaNiloLogger v1.2.4 started: configuration /c/L.ini, data file /c/L.csv, program "
            "log /c/L.log; 3 tags, 1 triggers, 2 controllers (read cycles 0, read errors 0)\n"
            "logging started (read cycles 0, read errors 0)\n"
            "error state entered (read cycles 5, read errors 1)\n"
            "error state left (read cycles 6, read errors 1)\n"
            "configuration reloaded: data file /c/L.csv, configuration file not found; 3 tags, 1 "
            "triggers, 2 controllers (read cycles 0, read errors 0)\n"
            "logging stopped (read cycles 7, read errors 1)\n"
            "VemtaNiloLogger v1.2.4 exits (read cycles 7, read errors 1)\n");
}

// For the journal every line carries its priority, and the program log's lines
// come along, so journalctl -p warning finds the failures.
TEST(HeadlessView, PriorityPrefixesForTheJournal) {
  // Both passes expect the same lines in the same order; only the prefixes differ.
  for (const bool prefixes : {false, true}) {
    std::ostringstream out;
    HeadlessView view(out, prefixes);
    view.SetCaption("L");
    view.ConfigurationLoaded({"/c/L.ini", "/c/L.txt", "/c/L.log", true, 1, 0, 1});
    view.ProgramLogWritten(Severity::kWarning, "c2000: PLC not responding!");
    view.ErrorStateChanged(Counters(1, 1, true));
    view.ProgramLogWritten(Severity::kError, "Cannot open /c/L.txt: Permission denied");
    view.ProgramLogWritten(Severity::kInfo, "c2000: PLC running again");
    view.ErrorStateChanged(Counters(2, 1, false));
    // A missing configuration file raises the reload line from <6> to <4>, while the first load,
    // with its file found, stays at <6>.
    view.ConfigurationLoaded({"/c/L.ini", "/c/L.txt", "/c/L.log", false, 0, 0, 0});
    view.Exiting(Counters(2, 1));
    // These must be std::string, not const char*, since the expected text is joined with + between
    // them and literals.
    const std::string i = prefixes ? "<6>" : "", w = prefixes ? "<4>" : "",
                      e = prefixes ? "<3>" : "";
    EXPECT_EQ(out.str(), i +
                             "L started: configuration /c/L.ini, data file /c/L.txt, program log "
                             "/c/L.log; 1 tags, 0 triggers, 1 controllers (read cycles 0, read "
                             "errors 0)\n" +
                             w + "c2000: PLC not responding!\n" + w +
                             "error state entered (read cycles 1, read errors 1)\n" + e +
                             "Cannot open /c/L.txt: Permission denied\n" + i +
                             "c2000: PLC running again\n" + i +
                             "error state left (read cycles 2, read errors 1)\n" + w +
                             "configuration reloaded: data file /c/L.txt, configuration file not "
                             "found; 0 tags, 0 triggers, 0 controllers (read cycles 0, read "
                             "errors 0)\n" +
                             i + "L exits (read cycles 2, read errors 1)\n");
  }
}
