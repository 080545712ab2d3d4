/*
 * Turns the locale's radix character and its time and date patterns into format settings. The
 * reader fetches the three strings from the environment's locale and passes them to the converter,
 * which scans the time pattern for the separator.
 */
#include "app/LocaleSettings.h"

#include <langinfo.h>
#include <locale.h>

#include <string>

namespace {

// The composite conversions that stand for hours and minutes with ":" between.
bool IsColonComposite(char c) {
  return c == 'T' || c == 'R' || c == 'r' || c == 'X';
}

std::string TimeSeparatorOf(std::string_view time_format) {
  for (size_t i = 0; i + 1 < time_format.size(); ++i) {
    if (time_format[i] != '%') continue;
    size_t conv = i + 1;
    // Flags and modifiers such as %-H, %OH or %EH.
    while (conv < time_format.size() &&
           std::string_view("-_0^#EO").find(time_format[conv]) != std::string_view::npos) {
      ++conv;
    }
    if (conv >= time_format.size()) break;
    const char c = time_format[conv];
    if (IsColonComposite(c)) return ":";
    if (c == 'H' || c == 'I' || c == 'k' || c == 'l') {
      const size_t start = conv + 1;
      const size_t next = time_format.find('%', start);
      // Takes all text up to the next conversion, so "%H.%M" gives "." and a longer separator
      // stays whole. With nothing between, as in "%H%M", the scan goes on.
      std::string sep(
          time_format.substr(start, next == std::string_view::npos ? next : next - start));
      if (!sep.empty()) return sep;
    }
    // Resumes after the conversion character, so the second percent sign of "%%H" does not start
    // an hour.
    i = conv;
  }
  return ":";
}

}  // namespace

FormatSettings FormatSettingsFromLangInfo(std::string_view radix, std::string_view time_format,
                                          std::string_view date_format) {
  FormatSettings s;
  // An empty string leaves the default of FormatSettings in place.
  if (!radix.empty()) s.decimal_separator = std::string(radix);
  s.time_separator = TimeSeparatorOf(time_format);
  if (!time_format.empty()) s.long_time_format = std::string(time_format);
  if (!date_format.empty()) s.short_date_format = std::string(date_format);
  return s;
}

FormatSettings ReadLocaleFormatSettings() {
  locale_t loc = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr)) return FormatSettings{};
  const FormatSettings s = FormatSettingsFromLangInfo(
      nl_langinfo_l(RADIXCHAR, loc), nl_langinfo_l(T_FMT, loc), nl_langinfo_l(D_FMT, loc));
  // Freed only after the settings are built, since the nl_langinfo_l strings belong to the locale.
  freelocale(loc);
  return s;
}
