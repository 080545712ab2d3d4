#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Appenders for the JSON the outputs write: the broker's rows and states, the
// status page's API. The bodies are built by hand because they are flat and the
// ones with ten thousand tags must be quick.

// A JSON string with its quotes: '"' and '\' escaped with a backslash, control
// characters (and DEL) as \u00XX. '<', '>' and '&' are written as \u escapes
// too, so that no body ever reads as markup, whatever a client sniffs. Other
// bytes, UTF-8 included, go as they are.
void AppendJsonString(std::string& out, std::string_view text);

void AppendJsonInt(std::string& out, int64_t value);

// The data file's digits (the value text) with "." as the decimal point
// whatever the user's region; null for NaN and the infinities, which JSON
// cannot carry.
void AppendJsonNumber(std::string& out, double value);
