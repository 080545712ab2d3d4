/*
 * Runs tables of texts through the integer and decimal parsers and compares the result with an
 * expected value or with nullopt for a text outside the grammar. A refused text returns false and
 * must leave the output argument as it was. Range is handled differently by each parser: the
 * integer one refuses what does not fit 32 bits, the double one returns infinity, and the single
 * one throws OverflowError.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "model/NumberText.h"
#include "model/Variant.h"

namespace {

struct IntegerCase {
  const char* text;
  std::optional<int32_t> value;  // nullopt: not an integer text
};

TEST(IntegerText, FollowsTheGrammar) {
  // Decimal digits must fit the signed range, but hexadecimal digits are taken as a 32-bit pattern
  // and the sign is applied afterwards. So $FFFFFFFF is -1 and -$FFFFFFFF is 1, while negating
  // $80000000 wraps round to the same value. Leading spaces are skipped before the sign; trailing
  // spaces, tabs and a space after the sign are refused.
  const IntegerCase cases[] = {
      {"0", 0},
      {"123", 123},
      {"+123", 123},
      {"-123", -123},
      {"   42", 42},
      {"  -42", -42},
      {"007", 7},
      {"00000000000000000000000001", 1},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"+2147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      // Hexadecimal prefixes, digits of either case.
      {"$10", 16},
      {"x10", 16},
      {"X10", 16},
      {"0x10", 16},
      {"0X10", 16},
      {"$aBcD", 0xABCD},
      {"$7FFFFFFF", 2147483647},
      {"$80000000", -2147483647 - 1},
      {"$FFFFFFFF", -1},
      {"$00000000FFFFFFFF", -1},     // leading zeros are not significant
      {"$100000000", std::nullopt},  // 33 significant bits
      {"-$10", -16},
      {"+$10", 16},
      {"-$FFFFFFFF", 1},
      {"-$80000000", -2147483647 - 1},
      {" $1F", 31},
      {"-0x1", -1},
      // Not integer texts.
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"$", std::nullopt},
      {"x", std::nullopt},
      {"X", std::nullopt},
      {"0x", std::nullopt},
      {"-0X", std::nullopt},
      {"-$", std::nullopt},
      {"12 ", std::nullopt},
      {"12a", std::nullopt},
      {"$1G", std::nullopt},
      {"- 5", std::nullopt},
      {"+-5", std::nullopt},
      {"\t5", std::nullopt},
      {"5\t", std::nullopt},
      {"0x-5", std::nullopt},
      {"$$1", std::nullopt},
      {"00x1", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"h10", std::nullopt},
  };
  for (const auto& c : cases) {
    // A marker that no case expects, so a write to the output on failure shows up below.
    int32_t v = 12345;
    const bool ok = TryParseIntegerText(c.text, v);
    EXPECT_EQ(ok, c.value.has_value()) << '"' << c.text << '"';
    if (c.value) {
      EXPECT_EQ(v, *c.value) << '"' << c.text << '"';
    } else {
      EXPECT_EQ(v, 12345) << "value touched for \"" << c.text << '"';
    }
  }
}

struct DecimalCase {
  const char* text;
  std::optional<double> value;
};

TEST(DecimalText, FollowsTheGrammar) {
  // Digits may be missing on either side of the point, and even "." alone reads as 0, but an
  // exponent needs a digit before the "e" and another after it.
  const DecimalCase cases[] = {
      {"0", 0.0},
      {"5", 5.0},
      {"-2.5e3", -2500.0},
      {"1.5", 1.5},
      {"+1.5", 1.5},
      {"1.", 1.0},
      {".5", 0.5},
      {"-.5", -0.5},
      {".", 0.0},
      {"+.", 0.0},
      {" 5", 5.0},
      {"   -7.25", -7.25},
      {"1E3", 1000.0},
      {"1e+3", 1000.0},
      {"1e-3", 0.001},
      {"1.e2", 100.0},
      {".5E1", 5.0},
      {"0.1", 0.1},
      {"1e39", 1e39},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1,5", std::nullopt},  // "." is the only decimal point
      {"5 ", std::nullopt},
      {"1.2.3", std::nullopt},
      {"abc", std::nullopt},
      {"=5", std::nullopt},
      {"0x10", std::nullopt},
      {"$10", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1e5.0", std::nullopt},
      {"\t1", std::nullopt},
      {"- 1", std::nullopt},
  };
  for (const auto& c : cases) {
    double v = 12345.0;
    const bool ok = TryParseDecimalText(c.text, v);
    EXPECT_EQ(ok, c.value.has_value()) << '"' << c.text << '"';
    if (c.value) {
      // The comparison has no tolerance: "0.1" must give the very double the compiler makes of
      // 0.1.
      EXPECT_EQ(v, *c.value) << '"' << c.text << '"';
    } else {
      EXPECT_EQ(v, 12345.0) << "value touched for \"" << c.text << '"';
    }
  }
}

TEST(DecimalText, OverflowingTextReadsAsInfinity) {
  double v = 0;
  ASSERT_TRUE(TryParseDecimalText("1e400", v));
  EXPECT_TRUE(std::isinf(v) && v > 0);
  // This exponent does not fit a 64-bit integer, so it must saturate while being read; wrapping
  // round could turn a huge number into a tiny one.
  ASSERT_TRUE(TryParseDecimalText("-1e99999999999999999999", v));
  EXPECT_TRUE(std::isinf(v) && v < 0);
  ASSERT_TRUE(TryParseDecimalText("1e-99999999999999999999", v));
  EXPECT_EQ(v, 0.0);
}

TEST(DecimalTextAsSingle, RoundsAndRaisesOverflowBeyondSingleRange) {
  float f = 0;
  ASSERT_TRUE(TryParseDecimalTextAsSingle("0.1", f));
  EXPECT_EQ(f, 0.1f);
  // Just inside the single range, which ends near 3.4028e38.
  ASSERT_TRUE(TryParseDecimalTextAsSingle("3.402e38", f));
  EXPECT_EQ(f, 3.402e38f);
  // A grammar error is reported by the return value, while a well-formed number that is too large
  // throws, so callers have to handle both.
  EXPECT_FALSE(TryParseDecimalTextAsSingle("1,5", f));
  EXPECT_THROW(TryParseDecimalTextAsSingle("1e39", f), OverflowError);
  EXPECT_THROW(TryParseDecimalTextAsSingle("-1e39", f), OverflowError);
  // Already infinite as a double, and still reported as overflow instead of being stored as an
  // infinite single.
  EXPECT_THROW(TryParseDecimalTextAsSingle("1e400", f), OverflowError);
}

}  // namespace
