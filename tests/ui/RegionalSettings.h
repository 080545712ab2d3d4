#pragma once

#include "model/FormatSettings.h"

// Regional settings as two common locales give them.
inline FormatSettings German() {
  FormatSettings s;
  s.DecimalSeparator = ",";
  s.ShortDateFormat = "%d.%m.%Y";
  s.LongTimeFormat = "%T";
  return s;
}

// The longest date-times: four-digit years and a 12-hour clock.
inline FormatSettings UsTwelveHour() {
  FormatSettings s;
  s.ShortDateFormat = "%m/%d/%Y";
  s.LongTimeFormat = "%I:%M:%S %p";
  return s;
}
