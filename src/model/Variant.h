#pragma once

#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>

// Conversions of controller values never lose a number silently; these are
// what they raise instead.
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value that does not fit a signed 32-bit integer (or is not a number).
class RangeError : public ConversionError {
 public:
  RangeError() : ConversionError("Range check error") {}
};

// A finite value beyond the single-precision range.
class OverflowError : public ConversionError {
 public:
  OverflowError() : ConversionError("Floating point overflow") {}
};

enum VariantKind : uint8_t {
  kVariantByte,
  kVariantWord,
  kVariantSmallInt,
  kVariantInteger,
  kVariantDouble
};

// The typed value of a controller variable. It keeps which of the five kinds
// it holds, because the kind decides how a value is shown and compared.
class Variant {
 public:
  constexpr Variant() : kind_(kVariantByte), int_value(0) {}
  constexpr Variant(uint8_t v) : kind_(kVariantByte), int_value(v) {}
  constexpr Variant(uint16_t v) : kind_(kVariantWord), int_value(v) {}
  constexpr Variant(int16_t v) : kind_(kVariantSmallInt), int_value(v) {}
  constexpr Variant(int32_t v) : kind_(kVariantInteger), int_value(v) {}
  constexpr Variant(double v) : kind_(kVariantDouble), double_value(v) {}

  VariantKind Kind() const { return kind_; }
  bool IsFloat() const { return kind_ == kVariantDouble; }

  // Rounds half to even; raises RangeError outside the 32-bit range or for NaN.
  int32_t ToInt32() const;
  // Exact for every kind.
  double ToDouble() const {
    return kind_ == kVariantDouble ? double_value : static_cast<double>(int_value);
  }

  // Same kind and same number (NaN equals nothing, as a double).
  friend bool operator==(const Variant& a, const Variant& b) {
    if (a.kind_ != b.kind_) return false;
    return a.kind_ == kVariantDouble ? a.double_value == b.double_value
                                     : a.int_value == b.int_value;
  }

 private:
  VariantKind kind_;
  union {
    int32_t int_value;
    double double_value;
  };
};

// Rounds half to even; raises RangeError outside -2147483648..2147483647 or for NaN.
int32_t DoubleToInt32(double v);

// Rounds to the nearest single-precision number. A finite value whose rounding
// would leave the single range raises OverflowError; infinities and NaN pass as they are.
float ToSingle(double v);

// The IEEE 754 binary32 pattern of f as a signed 32-bit number, and back.
int32_t SingleBits(float f);
float SingleFromBits(int32_t bits);

std::ostream& operator<<(std::ostream& os, const Variant& v);
std::string KindName(VariantKind k);
