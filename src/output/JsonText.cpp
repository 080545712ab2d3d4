/*
 * Appends JSON values to a text the caller owns, without clearing it, so a body grows piece by
 * piece; commas and brackets are left to the caller.
 */
#include "output/JsonText.h"

#include <charconv>
#include <cmath>

#include "model/FormatSettings.h"
#include "model/ValueText.h"

namespace {

bool NeedsEscape(char c) {
  // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
  // characters without this cast.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Most texts (tag names, states) need no escape and go in one piece.
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!NeedsEscape(c)) continue;
    out.append(text.substr(plain, i - plain));
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      const auto u = static_cast<unsigned char>(c);
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
    plain = i + 1;
  }
  out.append(text.substr(plain));
  out += '"';
}

void AppendJsonInt(std::string& out, int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void AppendJsonNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  static const FormatSettings kJsonNumbers;  // "." whatever the user's region
  AppendValueText(out, value, kJsonNumbers);
}
