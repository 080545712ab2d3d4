/*
 * Checks the number type Variant and the single-precision helpers that go with it. A Variant
 * remembers the kind of number it was built from, converts to int32 with ties going to the even
 * neighbour, and throws RangeError for what does not fit. ToSingle narrows a double and throws
 * OverflowError for a finite one that is too large, while SingleBits and SingleFromBits move
 * between a float and its 32-bit pattern.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "model/Variant.h"

namespace {

struct IntCase {
  double in;
  int32_t out;
};

TEST(Variant, ToInt32RoundsHalfToEven) {
  const IntCase cases[] = {
      {2.5, 2},
      {3.5, 4},
      {-2.5, -2},
      {0.5, 0},
      {1.5, 2},
      {-0.5, 0},
      {-1.5, -2},
      {2.4999999, 2},
      {2147483647.4, 2147483647},
      {-2147483648.5, -2147483648},  // -2147483648 is even
      {-2147483647.5, -2147483648},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Variant(c.in).ToInt32(), c.out) << c.in;
  }
}

TEST(Variant, ToInt32RaisesRangeErrorOutside32Bits) {
  // The range applies to the rounded number: 2147483647.5 is a tie that goes to the even
  // 2147483648, one past the largest int32, and -2147483648.6 rounds to -2147483649.
  const double cases[] = {2147483647.5,
                          2147483648.0,
                          -2147483648.6,
                          -2147483649.0,
                          1e10,
                          std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
  for (double d : cases) {
    EXPECT_THROW(Variant(d).ToInt32(), RangeError) << d;
  }
}

TEST(Variant, KeepsItsKindAndConvertsIntegersExactly) {
  // The exact argument type picks the kind, so the braces with a named type matter here.
  EXPECT_EQ(Variant(uint8_t{255}).Kind(), kVariantByte);
  EXPECT_EQ(Variant(uint16_t{65535}).Kind(), kVariantWord);
  EXPECT_EQ(Variant(int16_t{-32768}).Kind(), kVariantSmallInt);
  EXPECT_EQ(Variant(int32_t{-7}).Kind(), kVariantInteger);
  EXPECT_EQ(Variant(1.0).Kind(), kVariantDouble);
  EXPECT_EQ(Variant().Kind(), kVariantByte);

  EXPECT_EQ(Variant(uint16_t{65535}).ToInt32(), 65535);
  EXPECT_EQ(Variant(int16_t{-32768}).ToDouble(), -32768.0);
  EXPECT_EQ(Variant(int32_t{-2147483647 - 1}).ToDouble(), -2147483648.0);
  // Same number, different kind: not the same value.
  EXPECT_FALSE(Variant(uint8_t{1}) == Variant(int32_t{1}));
  EXPECT_TRUE(Variant(int16_t{-1}) == Variant(int16_t{-1}));
}

TEST(ToSingle, RaisesOverflowOnlyForFiniteValuesBeyondSingleRange) {
  EXPECT_THROW(ToSingle(1e39), OverflowError);
  EXPECT_THROW(ToSingle(-1e39), OverflowError);
  // From the midpoint between FLT_MAX and 2^128 on, rounding gives infinity.
  EXPECT_THROW(ToSingle(0x1.ffffffp127), OverflowError);
  // nextafter gives the last double below the midpoint, so these two checks pin the limit to a
  // single step.
  EXPECT_EQ(ToSingle(std::nextafter(0x1.ffffffp127, 0.0)), FLT_MAX);
  EXPECT_EQ(ToSingle(3.4e38), 3.4e38f);
  EXPECT_TRUE(std::isinf(ToSingle(std::numeric_limits<double>::infinity())));
  EXPECT_TRUE(std::isnan(ToSingle(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(ToSingle(1e-50), 0.0f);  // underflow is quiet
  EXPECT_EQ(ToSingle(0.1), 0.1f);
}

TEST(SingleBits, RoundTripsPatterns) {
  EXPECT_EQ(SingleBits(1.0f), 0x3F800000);
  EXPECT_EQ(SingleBits(0.1f), 1036831949);
  EXPECT_EQ(SingleFromBits(0x3F800000), 1.0f);
  // This pattern has the sign bit set, so it covers negative values of int32_t.
  EXPECT_EQ(SingleBits(SingleFromBits(static_cast<int32_t>(0xC0490FDB))),
            static_cast<int32_t>(0xC0490FDB));
}

}  // namespace
