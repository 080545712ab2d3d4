#include "protocol/QLinkCodec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "protocol/LittleEndian.h"

namespace {

constexpr std::array<uint16_t, 16> CRCWeights = {1181,  3079,  5521,  6863,  7499,  8237,
                                                 9479,  11083, 13477, 14533, 15679, 17477,
                                                 19727, 21391, 24499, 27583};

constexpr char HexDigits[] = "0123456789ABCDEF";

int HexDigitValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  return 0;
}

// Decodes one code point at S[I] and advances I. A byte that does not start a
// well-formed sequence (overlong, surrogate, beyond U+10FFFF, cut short) is
// consumed alone and read as U+FFFD, so every input yields some checksum.
char32_t NextCodePoint(std::string_view S, size_t& I) {
  const auto Lead = static_cast<uint8_t>(S[I]);
  if (Lead < 0x80) {
    ++I;
    return Lead;
  }
  size_t Trail;
  char32_t CP, Min;
  if ((Lead & 0xE0) == 0xC0) {
    Trail = 1, CP = Lead & 0x1F, Min = 0x80;
  } else if ((Lead & 0xF0) == 0xE0) {
    Trail = 2, CP = Lead & 0x0F, Min = 0x800;
  } else if ((Lead & 0xF8) == 0xF0) {
    Trail = 3, CP = Lead & 0x07, Min = 0x10000;
  } else {
    ++I;
    return 0xFFFD;
  }
  for (size_t K = 1; K <= Trail; ++K) {
    if (I + K >= S.size() || (static_cast<uint8_t>(S[I + K]) & 0xC0) != 0x80) {
      ++I;
      return 0xFFFD;
    }
    CP = (CP << 6) | (static_cast<uint8_t>(S[I + K]) & 0x3F);
  }
  if (CP < Min || CP > 0x10FFFF || (CP >= 0xD800 && CP <= 0xDFFF)) {
    ++I;
    return 0xFFFD;
  }
  I += Trail + 1;
  return CP;
}

// Magic, length, NADs, direction and type: the part every frame shares.
void WriteFrameHead(uint8_t* F, int L, int32_t SenderNAD, int32_t ReceiverNAD, uint8_t Direction,
                    uint8_t MsgType) {
  F[0] = 0xAA;
  F[1] = 0x55;
  PutU16LE(F + 2, static_cast<uint16_t>(L));
  PutU32LE(F + 4, static_cast<uint32_t>(SenderNAD));
  PutU32LE(F + 8, static_cast<uint32_t>(ReceiverNAD));
  F[12] = Direction;
  F[13] = MsgType;
}

void WriteFrameChecksum(uint8_t* F, int L) {
  PutU16LE(F + 12 + L, CalcBufCRC(F, L + 12, 0));
}

}  // namespace

void CRCStep(uint8_t B, uint16_t& Acc, int Pos) {
  // Masking keeps the table index valid for any Pos; the counters are 16 bits
  // wide on the controller, and 65536 is a multiple of 16, so nothing changes.
  Acc = static_cast<uint16_t>(Acc + CRCWeights[static_cast<unsigned>(Pos) & 15u] * (B ^ 0x5Au));
}

uint16_t CalcBufCRC(const uint8_t* Buf, int Count, uint16_t Start) {
  uint16_t Acc = Start;
  for (int Pos = 0; Pos < Count; ++Pos) CRCStep(Buf[Pos], Acc, Pos);
  return Acc;
}

uint16_t CalcStrCRC(std::string_view S, uint16_t Start) {
  uint16_t Acc = Start;
  int Pos = 0;
  for (size_t I = 0; I < S.size();) {
    const char32_t CP = NextCodePoint(S, I);
    if (CP >= 0x10000) {
      const char32_t V = CP - 0x10000;
      CRCStep(static_cast<uint8_t>(0xD800 + (V >> 10)), Acc, Pos++);
      CRCStep(static_cast<uint8_t>(0xDC00 + (V & 0x3FF)), Acc, Pos++);
    } else {
      CRCStep(static_cast<uint8_t>(CP), Acc, Pos++);
    }
  }
  return Acc;
}

bool BuildFrame(int32_t SenderNAD, int32_t ReceiverNAD, uint8_t Command, uint8_t Direction,
                uint8_t MsgType, uint8_t* Buf, uint16_t& Len, uint16_t PasswordCRC) {
  if (Len > QLinkMaxRequestData) return false;
  // The data arrives in Buf, which also receives the frame, so assemble aside.
  uint8_t Frame[QLinkFrameBufSize] = {};
  const int L = Len + 5;
  WriteFrameHead(Frame, L, SenderNAD, ReceiverNAD, Direction, MsgType);
  Frame[14] = Command;
  if (Len > 0) std::memcpy(Frame + 15, Buf, Len);
  PutU16LE(Frame + 15 + Len, PasswordCRC);
  WriteFrameChecksum(Frame, L);
  Len = static_cast<uint16_t>(L + QLinkFrameOverhead);
  std::memcpy(Buf, Frame, Len);
  return true;
}

void HexStrToBytes(std::string_view Text, uint8_t* Buf, int Capacity, int& Count) {
  Count = 0;
  if (Buf == nullptr || Capacity <= 0) return;
  std::memset(Buf, 0, static_cast<size_t>(Capacity));
  const size_t N = std::min(Text.size() / 2, static_cast<size_t>(Capacity));
  for (size_t I = 0; I < N; ++I)
    Buf[I] = static_cast<uint8_t>(HexDigitValue(Text[2 * I]) * 16 + HexDigitValue(Text[2 * I + 1]));
  Count = static_cast<int>(N);
}

std::string BytesToHexStr(const uint8_t* Buf, size_t Count) {
  std::string S(2 * Count, '0');
  for (size_t I = 0; I < Count; ++I) {
    S[2 * I] = HexDigits[Buf[I] >> 4];
    S[2 * I + 1] = HexDigits[Buf[I] & 15];
  }
  return S;
}

std::vector<uint8_t> BuildAnswerFrame(int32_t SenderNAD, int32_t ReceiverNAD, uint8_t Direction,
                                      uint8_t MsgType, const uint8_t* Data, int Count) {
  if (Count < 0 || Count > 0xFFFF - 2) throw std::length_error("answer data too long");
  const int L = Count + 2;
  std::vector<uint8_t> F(static_cast<size_t>(L + QLinkFrameOverhead));
  WriteFrameHead(F.data(), L, SenderNAD, ReceiverNAD, Direction, MsgType);
  if (Count > 0) std::memcpy(F.data() + 14, Data, static_cast<size_t>(Count));
  WriteFrameChecksum(F.data(), L);
  return F;
}
