/*
 * Drives the headless view through a whole run, from first load to exit, and compares the complete
 * text it wrote to the stream.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "HeadlessView.h"

TEST(HeadlessView, OneLinePerEventWithTheCounters) {
  std::ostringstream out;
  THeadlessView view(out);
  // Prints nothing by itself; the caption turns up in the first and last lines.
  view.SetCaption("VemtaNiloLogger v1.2.4");
  TLoadSummary load{"/c/L.ini", "/c/L.csv", "/c/L.log", true, 3, 1, 2};
  view.ConfigurationLoaded(load);
  view.LoggingStarted({0, 0});
  view.ErrorStateChanged(true, {5, 1});
  view.ErrorStateChanged(false, {6, 1});
  // A second load is worded "reloaded" and names the missing file; its counters read 0 although
  // the line before showed 6 cycles.
  load.IniFileFound = false;
  view.ConfigurationLoaded(load);
  view.LoggingStopped({7, 1});
  view.Exiting({7, 1});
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
