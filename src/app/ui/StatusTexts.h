#pragma once

#include <string>
#include <vector>

#include "app/LocalDateTime.h"
#include "model/FormatSettings.h"
#include "server/ControllerPool.h"

// The texts of the main window's value labels, in the user's regional formats.

constexpr const char* NoValueText = "---";

// "2 days, 3:04:05": the whole days since AStart, then the time of day of the
// rest in the long time format. A clock set back before AStart counts as no time.
std::string RunTimeText(TDateTime AStart, TDateTime ANow, const FormatSettings& ASettings);

// Short date, a blank and long time; "---" for never.
std::string DateTimeText(TDateTime AValue, const FormatSettings& ASettings);

// The tray icon's tooltip: the window caption, the run state, and per
// controller its NAD and how its last update went (its error text after a
// failure). Long controller lists are cut after a few lines.
std::string TrayToolTipText(const std::string& ACaption, bool ARunning, bool AInError,
                            const std::vector<ControllerStatus>& AConnections);
