#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/FormatSettings.h"
#include "model/ValueText.h"

// Small appenders for the JSON bodies; the bodies are built by hand because
// they are flat and the ones with ten thousand tags must be quick.

// A JSON string with its quotes. "<", ">" and "&" are written as \u escapes
// too, so no body ever reads as markup, whatever a client sniffs.
inline void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || c == '<' || c == '>' || c == '&' || u == 0x7f) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  out += '"';
}

inline void AppendJsonInt(std::string& out, int64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

// The data file's digits (the value text, as the MQTT rows carry them too)
// with "." as the decimal point whatever the user's region; null for NaN and
// the infinities, which JSON cannot carry.
inline void AppendJsonNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  static const FormatSettings kJsonNumbers;
  AppendValueText(out, value, kJsonNumbers);
}
