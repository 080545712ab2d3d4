/*
 * Writes a double as short decimal text by letting to_chars round it and then laying out the
 * digits anew. Digits and exponent are taken apart once, and the exponent alone chooses between
 * exponent notation, a number with whole digits and one starting with a zero. NaN, infinities and
 * zero leave early, so the parsing sees only finite scientific forms.
 */
#include "model/ValueText.h"

#include <charconv>
#include <cmath>

namespace {

constexpr int kSignificantDigits = 15;

}  // namespace

void AppendValueText(std::string& out, double value, const FormatSettings& settings) {
  if (std::isnan(value)) {
    out += "NAN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-INF" : "INF";
    return;
  }
  if (value == 0) {  // -0 too
    out += '0';
    return;
  }

  // to_chars rounds exactly: "[-]d.dddddddddddddde[+-]xx".
  char buf[40];
  // The precision counts the digits after the point, hence one less than the total.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific,
                                 kSignificantDigits - 1);
  const char* p = buf;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[kSignificantDigits];
  int count = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  ++p;  // 'e'
  const bool exp_negative = *p == '-';
  // to_chars writes a sign for positive exponents too, so one character is skipped either way.
  ++p;
  int exponent = 0;
  for (; p < res.ptr; ++p) exponent = exponent * 10 + (*p - '0');
  if (exp_negative) exponent = -exponent;
  while (count > 1 && digits[count - 1] == '0') --count;

  if (negative) out += '-';
  // The exponent is the one after rounding: 999999999999999.9 has become 1E15 here.
  if (exponent >= kSignificantDigits || exponent < -5) {
    out += digits[0];
    if (count > 1) {
      out += settings.decimal_separator;
      out.append(digits + 1, count - 1);
    }
    out += 'E';
    char exp_buf[8];
    const auto e = std::to_chars(exp_buf, exp_buf + sizeof exp_buf, exponent);
    out.append(exp_buf, e.ptr);
  } else if (exponent >= 0) {
    const int whole = exponent + 1;
    if (count <= whole) {
      out.append(digits, count);
      // Restores trimmed zeros: 1200 is held as 12 with exponent 3 and needs two.
      out.append(whole - count, '0');
    } else {
      out.append(digits, whole);
      out += settings.decimal_separator;
      out.append(digits + whole, count - whole);
    }
  } else {
    out += '0';
    out += settings.decimal_separator;
    // 0.00125 has exponent -3, so two zeros precede 125.
    out.append(-exponent - 1, '0');
    out.append(digits, count);
  }
}

std::string FormatValueText(double value, const FormatSettings& settings) {
  std::string s;
  s.reserve(24);
  AppendValueText(s, value, settings);
  return s;
}
