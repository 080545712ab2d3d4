/*
 * Checks how decimal and time separators are derived from the locale's patterns, first with fixed
 * patterns and then with the process's own locale.
 */
#include <gtest/gtest.h>

#include "app/LocaleSettings.h"

// The time separator is the text between the hour and what follows: "%-H.%M" gives "." and
// "%Hh%Mmin%Ss" gives "h". Patterns that spell out no hour, such as "%T" or "%r", give ":".
TEST(LocaleSettings, SeparatorsComeFromTheLocalePatterns) {
  const struct {
    const char* radix;
    const char* time_format;
    const char* date_format;
    const char* decimal;
    const char* time;
  } cases[] = {
      {".", "%H:%M:%S", "%m/%d/%y", ".", ":"},  // C
      {",", "%T", "%d.%m.%Y", ",", ":"},        // de_DE
      {",", "%H.%M.%S", "%d.%m.%Y", ",", "."},  // fi_FI
      {".", "%r", "%m/%d/%Y", ".", ":"},        // en_US: %I:%M:%S %p
      {".", "%-H.%M", "%d/%m/%Y", ".", "."},    // flags before the hour
      {",", "%Hh%Mmin%Ss", "%Y-%m-%d", ",", "h"},
      {",", "%OH時%OM分", "%Y年%m月%d日", ",", "時"},
      {"", "", "", ".", ":"},  // nothing known: the C settings
  };
  for (const auto& c : cases) {
    const FormatSettings s = FormatSettingsFromLangInfo(c.radix, c.time_format, c.date_format);
    EXPECT_EQ(s.decimal_separator, c.decimal) << c.time_format;
    EXPECT_EQ(s.time_separator, c.time) << c.time_format;
  }
  const FormatSettings de = FormatSettingsFromLangInfo(",", "%T", "%d.%m.%Y");
  EXPECT_EQ(de.short_date_format, "%d.%m.%Y");
  EXPECT_EQ(de.long_time_format, "%T");
}

TEST(LocaleSettings, ProcessLocaleCIsRead) {
  // LC_ALL overrides LANG and the other LC_ variables, so the result does not depend on the
  // machine's settings.
  setenv("LC_ALL", "C", 1);
  const FormatSettings s = ReadLocaleFormatSettings();
  unsetenv("LC_ALL");
  EXPECT_EQ(s.decimal_separator, ".");
  EXPECT_EQ(s.time_separator, ":");
}
