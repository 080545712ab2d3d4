/*
 * Brings file bytes to UTF-8 and cuts them into lines. The byte-order mark picks the path: UTF-16
 * is converted into the caller's string, and other input is returned as a view of itself. The
 * views own nothing, so the input bytes, or the storage after a conversion, must outlive the
 * decoded text and its lines.
 */
#include "model/TextLines.h"

#include <cstdint>
#include <cstring>

namespace {

// Each byte after the first carries six bits of the code point: U+20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

std::string Utf16ToUtf8(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  const size_t units = bytes.size() / 2;
  auto unit_at = [&](size_t k) -> uint32_t {
    const auto b0 = static_cast<unsigned char>(bytes[2 * k]);
    const auto b1 = static_cast<unsigned char>(bytes[2 * k + 1]);
    return big_endian ? (b0 << 8 | b1) : (b1 << 8 | b0);
  };
  for (size_t k = 0; k < units; ++k) {
    const uint32_t u = unit_at(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const uint32_t low = unit_at(k + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half of a pair carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
        // U+1F600. The low half is then skipped.
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++k;
        continue;
      }
    }
    // Only the unpaired unit is replaced; the unit after it is still read on its own.
    AppendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
  }
  if (bytes.size() % 2) AppendUtf8(out, kReplacement);
  return out;
}

// strlen works because none of the marks holds a zero byte.
bool StartsWith(std::string_view s, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return s.size() >= n && std::memcmp(s.data(), prefix, n) == 0;
}

}  // namespace

std::string_view DecodeTextBytes(std::string_view bytes, std::string& storage) {
  if (StartsWith(bytes, "\xEF\xBB\xBF")) return bytes.substr(3);
  if (StartsWith(bytes, "\xFF\xFE")) {
    storage = Utf16ToUtf8(bytes.substr(2), false);
    return storage;
  }
  if (StartsWith(bytes, "\xFE\xFF")) {
    storage = Utf16ToUtf8(bytes.substr(2), true);
    return storage;
  }
  return bytes;
}

std::string DecodeTextBytes(std::string_view bytes) {
  std::string storage;
  const std::string_view text = DecodeTextBytes(bytes, storage);
  // Equal pointers mean the text was converted into storage, which can be returned as it is.
  if (text.data() == storage.data()) return storage;
  return std::string(text);
}

std::vector<std::string_view> SplitTextLines(std::string_view text) {
  std::vector<std::string_view> lines;
  lines.reserve(text.size() / 32 + 1);  // a typical line length; only a first guess
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* q = p;
    while (q < end && *q != '\n' && *q != '\r') ++q;
    lines.emplace_back(p, static_cast<size_t>(q - p));
    // Stepping onto the LF makes CR LF one break; otherwise "a\r\nb" would gain an empty line in
    // the middle.
    if (q < end && *q == '\r' && q + 1 < end && q[1] == '\n') ++q;
    p = q + 1;
  }
  return lines;
}
