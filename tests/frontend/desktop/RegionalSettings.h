#pragma once

#include "model/FormatSettings.h"

// Regional settings as two common locales give them.
inline FormatSettings German() {
  FormatSettings s;
  s.decimal_separator = ",";
  s.short_date_format = "%d.%m.%Y";
  s.long_time_format = "%T";
  return s;
}

// The longest date-times: four-digit years and a 12-hour clock.
inline FormatSettings UsTwelveHour() {
  FormatSettings s;
  s.short_date_format = "%m/%d/%Y";
  s.long_time_format = "%I:%M:%S %p";
  return s;
}
