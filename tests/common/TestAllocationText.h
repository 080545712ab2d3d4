#pragma once

// The allocation text the simulator tests and the integration tests give their controller,
// and the encodings in which a controller may store such a text in its archive.

#include <cstdint>
#include <string>
#include <string_view>

// Addresses in hex: flag bit 0x100, count word 0x102, temp int 0x104, total long 0x108,
// level real 0x10C, arr int[3] 0x110 (elements at 0x110, 0x112, 0x114), a int 0x120; a local
// tmp that never binds.
inline constexpr char kTestAlcText[] =
    ";CPU Vemta-2 test\r\n"
    ";Addr Flags Count Offset Size Scope Type Name\r\n"
    "0100 2 1 0 1 global bit flag\r\n"
    "0102 2 1 0 2 global word count\r\n"
    "0104 2 1 0 2 global int temp\r\n"
    "0108 2 1 0 4 global long total\r\n"
    "010C 2 1 0 4 global real level\r\n"
    "0110 2 3 0 2 global int arr\r\n"
    "0120 2 1 0 2 global int a\r\n"
    "0200 0 1 0 2 local int tmp\r\n";

enum class TextEncoding : uint8_t { kPlain, kUtf8Bom, kUtf16LeBom };

inline const char* EncodingName(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::kUtf8Bom:
      return "UTF-8 with BOM";
    case TextEncoding::kUtf16LeBom:
      return "UTF-16LE with BOM";
    default:
      return "8-bit";
  }
}

// A UTF-8 text (code points below U+10000) as the bytes of a file in that encoding.
inline std::string EncodeText(std::string_view utf8, TextEncoding encoding) {
  if (encoding == TextEncoding::kPlain) return std::string(utf8);
  if (encoding == TextEncoding::kUtf8Bom) return "\xEF\xBB\xBF" + std::string(utf8);
  std::string out = "\xFF\xFE";
  for (size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<uint8_t>(utf8[i]);
    const int trail = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : 2;
    uint32_t unit = trail == 0 ? lead : trail == 1 ? lead & 0x1F : lead & 0x0F;
    for (int k = 1; k <= trail; ++k)
      unit = (unit << 6) | (static_cast<uint8_t>(utf8[i + k]) & 0x3F);
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
    i += 1 + static_cast<size_t>(trail);
  }
  return out;
}
