#include "app/LocaleSettings.h"

#include <langinfo.h>
#include <locale.h>

#include <string>

namespace {

// The composite conversions that stand for hours and minutes with ":" between.
bool IsColonComposite(char c) {
  return c == 'T' || c == 'R' || c == 'r' || c == 'X';
}

std::string TimeSeparatorOf(std::string_view TimeFormat) {
  for (size_t i = 0; i + 1 < TimeFormat.size(); ++i) {
    if (TimeFormat[i] != '%') continue;
    size_t conv = i + 1;
    // Flags and modifiers such as %-H, %OH or %EH.
    while (conv < TimeFormat.size() &&
           std::string_view("-_0^#EO").find(TimeFormat[conv]) != std::string_view::npos) {
      ++conv;
    }
    if (conv >= TimeFormat.size()) break;
    const char c = TimeFormat[conv];
    if (IsColonComposite(c)) return ":";
    if (c == 'H' || c == 'I' || c == 'k' || c == 'l') {
      const size_t start = conv + 1;
      const size_t next = TimeFormat.find('%', start);
      std::string sep(
          TimeFormat.substr(start, next == std::string_view::npos ? next : next - start));
      if (!sep.empty()) return sep;
    }
    i = conv;
  }
  return ":";
}

}  // namespace

FormatSettings FormatSettingsFromLangInfo(std::string_view Radix, std::string_view TimeFormat,
                                          std::string_view DateFormat) {
  FormatSettings s;
  if (!Radix.empty()) s.DecimalSeparator = std::string(Radix);
  s.TimeSeparator = TimeSeparatorOf(TimeFormat);
  if (!TimeFormat.empty()) s.LongTimeFormat = std::string(TimeFormat);
  if (!DateFormat.empty()) s.ShortDateFormat = std::string(DateFormat);
  return s;
}

FormatSettings ReadLocaleFormatSettings() {
  locale_t loc = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr)) return FormatSettings{};
  const FormatSettings s = FormatSettingsFromLangInfo(
      nl_langinfo_l(RADIXCHAR, loc), nl_langinfo_l(T_FMT, loc), nl_langinfo_l(D_FMT, loc));
  freelocale(loc);
  return s;
}
