/*
 * Checks how FormatValueText turns a double into text: at most 15 significant digits, fixed
 * notation for middling magnitudes, an exponent form outside them and words for values that are
 * not finite. One table runs with default settings, a second test swaps the separator in
 * FormatSettings, and the last adds two values to one string through AppendValueText.
 */
#include <gtest/gtest.h>

#include <limits>

#include "model/ValueText.h"

namespace {

struct Case {
  double value;
  const char* text;
};

TEST(ValueText, GeneralFormatTable) {
  // Rounding to 15 digits shows in the last place: 2.0 / 3.0 ends in 7, and 0.1f, widened to
  // double, shows the error it carries from single precision.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-1.0, "-1"},
      {21.5, "21.5"},
      {-2500.0, "-2500"},
      {0.5, "0.5"},
      {-0.125, "-0.125"},
      {100.0, "100"},
      {1234567.25, "1234567.25"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.333333333333333"},
      {2.0 / 3.0, "0.666666666666667"},
      {static_cast<double>(0.1f), "0.100000001490116"},
      {65535.0, "65535"},
      {-2147483648.0, "-2147483648"},
      // Up to 15 digits before the separator stay fixed.
      {1e14, "100000000000000"},
      {999999999999999.0, "999999999999999"},
      {123456789012345.6, "123456789012346"},
      {1e15, "1E15"},
      {1e16, "1E16"},
      {-1e16, "-1E16"},
      {1234567890123456.0, "1.23456789012346E15"},
      {999999999999999.9, "1E15"},  // rounding to 15 digits carries over
      {1e20, "1E20"},
      {1e100, "1E100"},
      {1.5e300, "1.5E300"},
      // Down to 0.00001 fixed, below it exponent form.
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {-0.00001, "-0.00001"},
      {0.000012345, "0.000012345"},
      {0.000009, "9E-6"},
      {0.0000099999999999999999, "0.00001"},
      {1.5e-7, "1.5E-7"},
      {-1.5e-7, "-1.5E-7"},
      {1e-300, "1E-300"},
      {4.9406564584124654e-324, "4.94065645841247E-324"},
      {1.7976931348623157e308, "1.79769313486232E308"},
      {std::numeric_limits<double>::quiet_NaN(), "NAN"},
      {std::numeric_limits<double>::infinity(), "INF"},
      {-std::numeric_limits<double>::infinity(), "-INF"},
  };
  const FormatSettings fs;
  for (const auto& c : cases) {
    EXPECT_EQ(FormatValueText(c.value, fs), c.text) << c.value;
  }
}

TEST(ValueText, UsesTheRegionalDecimalSeparator) {
  FormatSettings fs;
  fs.decimal_separator = ",";
  EXPECT_EQ(FormatValueText(21.5, fs), "21,5");
  EXPECT_EQ(FormatValueText(0.00001, fs), "0,00001");
  EXPECT_EQ(FormatValueText(1.5e-7, fs), "1,5E-7");
  // Neither this text nor the next has a fraction, so the separator must not appear.
  EXPECT_EQ(FormatValueText(1e20, fs), "1E20");
  EXPECT_EQ(FormatValueText(42, fs), "42");
  fs.decimal_separator = "\xD9\xAB";  // U+066B ARABIC DECIMAL SEPARATOR, two bytes in UTF-8
  // The expected literal is split because a \x escape takes in the hex digits that follow it;
  // unsplit, the 2 and 5 would join \xAB.
  EXPECT_EQ(FormatValueText(2.25, fs),
            "2\xD9\xAB"
            "25");
}

TEST(ValueText, AppendsToARow) {
  std::string row = "x;";
  AppendValueText(row, 1.5, FormatSettings{});
  row += ';';
  AppendValueText(row, -3, FormatSettings{});
  EXPECT_EQ(row, "x;1.5;-3");
}

}  // namespace
