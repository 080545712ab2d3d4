/*
 * Builds request and answer frames in byte buffers and converts between bytes and hex text. Both
 * builders write the shared head first, then the payload, and the checksum last because it covers
 * everything before it. That checksum and the one for strings run through the same step function,
 * which weights each byte by its position. The functions keep no state between calls.
 */
#include "protocol/QLinkCodec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "protocol/LittleEndian.h"

namespace {

constexpr std::array<uint16_t, 16> kCrcWeights = {1181,  3079,  5521,  6863,  7499,  8237,
                                                  9479,  11083, 13477, 14533, 15679, 17477,
                                                  19727, 21391, 24499, 27583};

constexpr char kHexDigits[] = "0123456789ABCDEF";

// A character that is no hex digit counts as 0, so "G1" decodes to 0x01 instead of failing.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

// Decodes one code point at S[I] and advances I. A byte that does not start a
// well-formed sequence (overlong, surrogate, beyond U+10FFFF, cut short) is
// consumed alone and read as U+FFFD, so every input yields some checksum.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  const auto lead = static_cast<uint8_t>(s[i]);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  // min is the smallest code point that needs this many bytes; a lower result means an overlong
  // form, such as C0 80 for 0.
  size_t trail;
  char32_t cp, min;
  if ((lead & 0xE0) == 0xC0) {
    trail = 1, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    trail = 2, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    trail = 3, cp = lead & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  for (size_t k = 1; k <= trail; ++k) {
    if (i + k >= s.size() || (static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += trail + 1;
  return cp;
}

// Magic, length, NADs, direction and type: the part every frame shares.
void WriteFrameHead(uint8_t* f, int l, int32_t sender_nad, int32_t receiver_nad, uint8_t direction,
                    uint8_t msg_type) {
  f[0] = 0xAA;
  f[1] = 0x55;
  PutU16LE(f + 2, static_cast<uint16_t>(l));
  PutU32LE(f + 4, static_cast<uint32_t>(sender_nad));
  PutU32LE(f + 8, static_cast<uint32_t>(receiver_nad));
  f[12] = direction;
  f[13] = msg_type;
}

// l counts the bytes from the direction byte at offset 12 up to the checksum, so the checksum sits
// at 12 + l and covers the magic and head too.
void WriteFrameChecksum(uint8_t* f, int l) {
  PutU16LE(f + 12 + l, CalcBufCRC(f, l + 12, 0));
}

}  // namespace

// Adds weight * (b ^ 0x5A) modulo 65536. The XOR makes zero bytes count: a 0 at position 0 adds
// 1181 * 90 = 106290, which wraps to 40754.
void CRCStep(uint8_t b, uint16_t& acc, int pos) {
  // Masking keeps the table index valid for any Pos; the counters are 16 bits
  // wide on the controller, and 65536 is a multiple of 16, so nothing changes.
  acc = static_cast<uint16_t>(acc + kCrcWeights[static_cast<unsigned>(pos) & 15u] * (b ^ 0x5Au));
}

// Positions restart at 0 on each call, so passing one result as the next start equals a single
// pass only if the first part's length is a multiple of 16.
uint16_t CalcBufCRC(const uint8_t* buf, int count, uint16_t start) {
  uint16_t acc = start;
  for (int pos = 0; pos < count; ++pos) CRCStep(buf[pos], acc, pos);
  return acc;
}

// Sums the low byte of each UTF-16 unit, not the UTF-8 bytes: C3 A9 (U+00E9) is one step with E9.
uint16_t CalcStrCRC(std::string_view s, uint16_t start) {
  uint16_t acc = start;
  int pos = 0;
  for (size_t i = 0; i < s.size();) {
    const char32_t cp = NextCodePoint(s, i);
    // Beyond U+FFFF a surrogate pair takes two positions: U+1F600 gives D83D DE00, so the steps
    // use 3D and 00.
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      CRCStep(static_cast<uint8_t>(0xD800 + (v >> 10)), acc, pos++);
      CRCStep(static_cast<uint8_t>(0xDC00 + (v & 0x3FF)), acc, pos++);
    } else {
      CRCStep(static_cast<uint8_t>(cp), acc, pos++);
    }
  }
  return acc;
}

// len goes in as the data length and comes out as the frame length, so buf needs room for the
// whole frame. On false both are unchanged.
bool BuildFrame(int32_t sender_nad, int32_t receiver_nad, uint8_t command, uint8_t direction,
                uint8_t msg_type, uint8_t* buf, uint16_t& len, uint16_t password_crc) {
  if (len > kQLinkMaxRequestData) return false;
  // The data arrives in Buf, which also receives the frame, so assemble aside.
  uint8_t frame[kQLinkFrameBufSize] = {};
  // Direction, type, command and the two password bytes make 5: with 3 data bytes l is 8, the
  // password is at 18 and the checksum at 20.
  const int l = len + 5;
  WriteFrameHead(frame, l, sender_nad, receiver_nad, direction, msg_type);
  frame[14] = command;
  if (len > 0) std::memcpy(frame + 15, buf, len);
  PutU16LE(frame + 15 + len, password_crc);
  WriteFrameChecksum(frame, l);
  len = static_cast<uint16_t>(l + kQLinkFrameOverhead);
  std::memcpy(buf, frame, len);
  return true;
}

// An odd last digit is dropped ("ABC" gives AB, count 1), text beyond capacity is ignored, and
// unused bytes of buf are zeroed.
void HexStrToBytes(std::string_view text, uint8_t* buf, int capacity, int& count) {
  count = 0;
  if (buf == nullptr || capacity <= 0) return;
  std::memset(buf, 0, static_cast<size_t>(capacity));
  const size_t n = std::min(text.size() / 2, static_cast<size_t>(capacity));
  for (size_t i = 0; i < n; ++i)
    buf[i] = static_cast<uint8_t>(HexDigitValue(text[2 * i]) * 16 + HexDigitValue(text[2 * i + 1]));
  count = static_cast<int>(n);
}

std::string BytesToHexStr(const uint8_t* buf, size_t count) {
  std::string s(2 * count, '0');
  for (size_t i = 0; i < count; ++i) {
    s[2 * i] = kHexDigits[buf[i] >> 4];
    s[2 * i + 1] = kHexDigits[buf[i] & 15];
  }
  return s;
}

// Unlike a request, an answer has no command or password, so data starts at offset 14.
std::vector<uint8_t> BuildAnswerFrame(int32_t sender_nad, int32_t receiver_nad, uint8_t direction,
                                      uint8_t msg_type, const uint8_t* data, int count) {
  // l adds 2 to count and must fit the 16-bit length field.
  if (count < 0 || count > 0xFFFF - 2) throw std::length_error("answer data too long");
  const int l = count + 2;
  std::vector<uint8_t> f(static_cast<size_t>(l + kQLinkFrameOverhead));
  WriteFrameHead(f.data(), l, sender_nad, receiver_nad, direction, msg_type);
  if (count > 0) std::memcpy(f.data() + 14, data, static_cast<size_t>(count));
  WriteFrameChecksum(f.data(), l);
  return f;
}
