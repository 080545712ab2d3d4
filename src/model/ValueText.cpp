#include "model/ValueText.h"

#include <charconv>
#include <cmath>

namespace {

constexpr int kSignificantDigits = 15;

}  // namespace

void AppendValueText(std::string& Out, double Value, const FormatSettings& Settings) {
  if (std::isnan(Value)) {
    Out += "NAN";
    return;
  }
  if (std::isinf(Value)) {
    Out += Value < 0 ? "-INF" : "INF";
    return;
  }
  if (Value == 0) {  // -0 too
    Out += '0';
    return;
  }

  // to_chars rounds exactly: "[-]d.dddddddddddddde[+-]xx".
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, Value, std::chars_format::scientific,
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
  const bool expNegative = *p == '-';
  ++p;
  int exponent = 0;
  for (; p < res.ptr; ++p) exponent = exponent * 10 + (*p - '0');
  if (expNegative) exponent = -exponent;
  while (count > 1 && digits[count - 1] == '0') --count;

  if (negative) Out += '-';
  if (exponent >= kSignificantDigits || exponent < -5) {
    Out += digits[0];
    if (count > 1) {
      Out += Settings.DecimalSeparator;
      Out.append(digits + 1, count - 1);
    }
    Out += 'E';
    char expBuf[8];
    const auto e = std::to_chars(expBuf, expBuf + sizeof expBuf, exponent);
    Out.append(expBuf, e.ptr);
  } else if (exponent >= 0) {
    const int whole = exponent + 1;
    if (count <= whole) {
      Out.append(digits, count);
      Out.append(whole - count, '0');
    } else {
      Out.append(digits, whole);
      Out += Settings.DecimalSeparator;
      Out.append(digits + whole, count - whole);
    }
  } else {
    Out += '0';
    Out += Settings.DecimalSeparator;
    Out.append(-exponent - 1, '0');
    Out.append(digits, count);
  }
}

std::string FormatValueText(double Value, const FormatSettings& Settings) {
  std::string s;
  s.reserve(24);
  AppendValueText(s, Value, Settings);
  return s;
}
