#pragma once

#include <string>

// The regional settings that shape texts shown to the user. The program reads
// them once from the process locale and passes them explicitly, so tests can
// use any separator. The defaults are those of the "C" locale.
struct FormatSettings {
  std::string decimal_separator = ".";
  std::string time_separator = ":";
  // strftime patterns, as nl_langinfo(D_FMT) and nl_langinfo(T_FMT) give them.
  std::string short_date_format = "%m/%d/%y";
  std::string long_time_format = "%H:%M:%S";
};
