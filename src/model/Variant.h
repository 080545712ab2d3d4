#pragma once

#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>

// Conversions of controller values never lose a number silently; these are
// what they raise instead.
class EConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value that does not fit a signed 32-bit integer (or is not a number).
class ERangeError : public EConversionError {
 public:
  ERangeError() : EConversionError("Range check error") {}
};

// A finite value beyond the single-precision range.
class EOverflow : public EConversionError {
 public:
  EOverflow() : EConversionError("Floating point overflow") {}
};

enum TVariantKind : uint8_t { vkByte, vkWord, vkSmallInt, vkInteger, vkDouble };

// The typed value of a controller variable. It keeps which of the five kinds
// it holds, because the kind decides how a value is shown and compared.
class Variant {
 public:
  constexpr Variant() : fKind(vkByte), fInt(0) {}
  constexpr Variant(uint8_t v) : fKind(vkByte), fInt(v) {}
  constexpr Variant(uint16_t v) : fKind(vkWord), fInt(v) {}
  constexpr Variant(int16_t v) : fKind(vkSmallInt), fInt(v) {}
  constexpr Variant(int32_t v) : fKind(vkInteger), fInt(v) {}
  constexpr Variant(double v) : fKind(vkDouble), fDouble(v) {}

  TVariantKind Kind() const { return fKind; }
  bool IsFloat() const { return fKind == vkDouble; }

  // Rounds half to even; raises ERangeError outside the 32-bit range or for NaN.
  int32_t ToInt32() const;
  // Exact for every kind.
  double ToDouble() const { return fKind == vkDouble ? fDouble : static_cast<double>(fInt); }

  // Same kind and same number (NaN equals nothing, as a double).
  friend bool operator==(const Variant& a, const Variant& b) {
    if (a.fKind != b.fKind) return false;
    return a.fKind == vkDouble ? a.fDouble == b.fDouble : a.fInt == b.fInt;
  }

 private:
  TVariantKind fKind;
  union {
    int32_t fInt;
    double fDouble;
  };
};

// Rounds half to even; raises ERangeError outside -2147483648..2147483647 or for NaN.
int32_t DoubleToInt32(double v);

// Rounds to the nearest single-precision number. A finite value whose rounding
// would leave the single range raises EOverflow; infinities and NaN pass as they are.
float ToSingle(double v);

// The IEEE 754 binary32 pattern of f as a signed 32-bit number, and back.
int32_t SingleBits(float f);
float SingleFromBits(int32_t bits);

std::ostream& operator<<(std::ostream& os, const Variant& v);
std::string KindName(TVariantKind k);
