#pragma once

#include <string>

#include "model/FormatSettings.h"

// The value text of a number: at most 15 significant digits, trailing zeros and
// an unneeded separator dropped; fixed notation while at most 15 digits stand
// before the separator and the magnitude is at least 0.00001, otherwise
// exponent notation written 1E20 or 1.5E-7. NaN and infinities give NAN, INF, -INF.
std::string FormatValueText(double value, const FormatSettings& settings);

// The same, appended to Out; rows are built this way without temporary strings.
void AppendValueText(std::string& out, double value, const FormatSettings& settings);
