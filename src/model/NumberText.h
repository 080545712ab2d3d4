#pragma once

#include <cstdint>
#include <string_view>

// Integer text: leading blanks (U+0020 only), an optional sign, then decimal
// digits or a hexadecimal form after "$", "x", "X", "0x" or "0X"; nothing may
// follow. Decimal values must fit a signed 32-bit number; a hexadecimal form of
// up to 32 significant bits is a two's-complement pattern ($FFFFFFFF is -1) and a
// sign before it negates. On false, Value is left unchanged.
bool TryParseIntegerText(std::string_view text, int32_t& value);

// Decimal text: leading blanks, an optional sign, digits with an optional "."
// and fraction digits (either side may be empty; a lone "." is 0), an optional
// exponent "E"/"e" with optional sign and at least one digit; nothing after.
// "." is the decimal point whatever the locale. A magnitude beyond the double
// range gives an infinity. On false, Value is left unchanged.
bool TryParseDecimalText(std::string_view text, double& value);

// A decimal text rounded to single precision. False when the text is no decimal
// text; raises OverflowError when its value lies beyond the single-precision range.
bool TryParseDecimalTextAsSingle(std::string_view text, float& value);
