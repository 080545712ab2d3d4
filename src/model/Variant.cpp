#include "model/Variant.h"

#include <bit>
#include <cmath>
#include <ostream>

int32_t DoubleToInt32(double v) {
  const double r = std::nearbyint(v);  // default rounding mode: half to even
  if (!(r >= -2147483648.0 && r <= 2147483647.0)) throw RangeError();
  return static_cast<int32_t>(r);
}

int32_t Variant::ToInt32() const {
  return kind_ == kVariantDouble ? DoubleToInt32(double_value) : int_value;
}

float ToSingle(double v) {
  // The midpoint between the largest single and 2^128; from there on the
  // rounding gives infinity. Checking first also keeps the cast defined.
  constexpr double kOverflowFrom = 0x1.ffffffp127;
  if (std::isfinite(v) && std::fabs(v) >= kOverflowFrom) throw OverflowError();
  return static_cast<float>(v);
}

int32_t SingleBits(float f) {
  return std::bit_cast<int32_t>(f);
}

float SingleFromBits(int32_t bits) {
  return std::bit_cast<float>(bits);
}

std::string KindName(VariantKind k) {
  switch (k) {
    case kVariantByte:
      return "Byte";
    case kVariantWord:
      return "Word";
    case kVariantSmallInt:
      return "SmallInt";
    case kVariantInteger:
      return "Integer";
    case kVariantDouble:
      return "Double";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& os, const Variant& v) {
  os << KindName(v.Kind()) << '(';
  if (v.IsFloat()) {
    const auto old = os.precision(17);
    os << v.ToDouble();
    os.precision(old);
  } else {
    os << v.ToInt32();
  }
  return os << ')';
}
