#pragma once

#include <string>
#include <vector>

#include "model/FormatSettings.h"
#include "model/Time.h"
#include "polling/ControllerPool.h"

// The texts of the main window's value labels, in the user's regional formats.

constexpr const char* kNoValueText = "---";

// "2 days, 3:04:05": the whole days since start, then the time of day of the
// rest in the long time format. A clock set back before start counts as no time.
std::string RunTimeText(DateTime start, DateTime now, const FormatSettings& settings);

// Short date, a blank and long time; "---" for never.
std::string DateTimeText(DateTime value, const FormatSettings& settings);

// The tray icon's tooltip: the window caption, the run state, and per
// controller its NAD and how its last update went (its error text after a
// failure). Long controller lists are cut after a few lines.
std::string TrayToolTipText(const std::string& caption, bool running, bool in_error,
                            const std::vector<ControllerStatus>& connections);
