/*
 * Converts integer and decimal texts to numbers by walking the grammar by hand and assigning the
 * result only after the whole text has passed. The integer parser builds its value digit by digit,
 * while the decimal parser only checks the form and leaves the conversion to strtod_l in a fixed C
 * locale. The single-precision function builds on the decimal one and adds the range check that
 * throws.
 */
#include "model/NumberText.h"

#include <locale.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>

#include "model/Variant.h"

namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// strtod follows the process locale's decimal point; the decimal text does not.
locale_t CLocale() {
  static const locale_t kLoc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return kLoc;
}

}  // namespace

bool TryParseIntegerText(std::string_view s, int32_t& value) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n && s[i] == ' ') ++i;
  bool negative = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  if (i >= n) return false;

  bool hex = false;
  if (s[i] == '$' || s[i] == 'x' || s[i] == 'X') {
    hex = true;
    ++i;
  } else if (s[i] == '0' && i + 1 < n && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i >= n) return false;

  if (hex) {
    uint32_t v = 0;
    for (; i < n; ++i) {
      const int d = HexDigitValue(s[i]);
      if (d < 0) return false;
      // Leading zeros leave the top four bits clear, so $0000000001 passes, while the ninth digit
      // of $100000000 is refused.
      if (v >> 28) return false;  // a 33rd significant bit
      v = (v << 4) | static_cast<uint32_t>(d);
    }
    // Unsigned subtraction wraps: -$1 becomes 0xFFFFFFFF, which is -1 as a signed number.
    if (negative) v = 0u - v;
    value = static_cast<int32_t>(v);
    return true;
  }

  uint64_t v = 0;
  for (; i < n; ++i) {
    if (!IsDigit(s[i])) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    // Checking after each digit keeps v far from 64-bit overflow however long the text is.
    // 2147483648 must pass here because it is valid after a minus sign.
    if (v > 2147483648u) return false;
  }
  if (!negative && v > 2147483647u) return false;
  value = negative ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
  return true;
}

bool TryParseDecimalText(std::string_view s, double& value) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n && s[i] == ' ') ++i;
  const size_t start = i;
  bool negative = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  size_t digits = 0;
  while (i < n && IsDigit(s[i])) ++i, ++digits;
  bool point = false;
  if (i < n && s[i] == '.') {
    point = true;
    ++i;
    while (i < n && IsDigit(s[i])) ++i, ++digits;
  }
  // A point without digits goes on, so "-.e5" ends as a negative zero, while "" and "+" fail.
  if (digits == 0 && !point) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < n && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (i != n) return false;

  if (digits == 0) {  // a lone "." (perhaps with sign and exponent)
    value = negative ? -0.0 : 0.0;
    return true;
  }
  // The grammar above is a subset of strtod's, so strtod reads all of it.
  const std::string copy(s.substr(start));
  // strtod_l needs a terminating zero byte, which a view does not promise, hence the copy.
  value = strtod_l(copy.c_str(), nullptr, CLocale());
  return true;
}

bool TryParseDecimalTextAsSingle(std::string_view text, float& value) {
  double d;
  if (!TryParseDecimalText(text, d)) return false;
  // Only an overflowing text gives an infinity; it is beyond the single range too.
  if (std::isinf(d)) throw OverflowError();
  // A finite double can still be too large, such as 1e39; ToSingle then throws before value is
  // assigned.
  value = ToSingle(d);
  return true;
}
