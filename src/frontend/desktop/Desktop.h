#pragma once

#include <memory>
#include <string>

#include "model/FormatSettings.h"
#include "polling/ControllerPool.h"

class InstanceGuard;

struct DesktopOptions {
  // The configuration file; the data file and program log lie beside it.
  std::string ini_file;
  // Empty, or where the data file and program log go instead (OutputBaseName).
  std::string output_base_name;
  FormatSettings settings;
  // The controllers the logger reads through.
  std::unique_ptr<ControllerPool> pool;
  // The counted guard of this copy, whose show requests bring the window
  // forward; none means no such requests are heard.
  InstanceGuard* guard = nullptr;
};

// Runs the logger with its window and tray icon until Exit is chosen; returns
// the program's exit code. Qt takes its own options out of argc/argv, so the
// caller reads its command line afterwards or before, not during.
int RunDesktop(int& argc, char** argv, DesktopOptions options);

// True when a window can be opened: an X display or Wayland compositor that is
// there to be reached, or a Qt platform that needs none (offscreen). Qt ends
// the process when it cannot reach its display, so ask this first.
bool DesktopAvailable();
