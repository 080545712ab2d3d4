#pragma once

#include <string_view>

#include "model/FormatSettings.h"

// The regional settings of the process locale (LANG, LC_ALL, LC_NUMERIC,
// LC_TIME from the environment); an unknown locale gives the "C" settings.
FormatSettings ReadLocaleFormatSettings();

// The settings for a locale's radix character and its nl_langinfo time and date
// patterns. The time separator is what stands between the hour and the minute.
FormatSettings FormatSettingsFromLangInfo(std::string_view radix, std::string_view time_format,
                                          std::string_view date_format);
