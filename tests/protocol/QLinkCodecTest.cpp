#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "protocol/QLinkCodec.h"
#include "protocol/QLinkFrame.h"

namespace {

// Parses the frame at the front of Bytes; Data is a copy of the frame's data.
struct ParsedFrame {
  QLinkFrame Frame;
  std::vector<uint8_t> Data;
};

FrameScan Parse(const std::vector<uint8_t>& Bytes, ParsedFrame& P) {
  const FrameScan Scan = ParseQLinkFrame(Bytes, P.Frame);
  if (Scan == FrameScan::kFrame) P.Data.assign(P.Frame.data.begin(), P.Frame.data.end());
  return Scan;
}

std::string Hex(const std::vector<uint8_t>& Bytes) {
  return BytesToHexStr(Bytes.data(), Bytes.size());
}

std::vector<uint8_t> Answer(const std::vector<uint8_t>& Data, int32_t Sender = 1000,
                            uint8_t Direction = kAcknowledge) {
  return BuildAnswerFrame(Sender, 1, Direction, kCommandMessage, Data.data(),
                          static_cast<int>(Data.size()));
}

// A frame whose length field says L, with a correct checksum, whatever L is.
std::vector<uint8_t> FrameWithLength(int L, size_t TotalBytes) {
  std::vector<uint8_t> F(TotalBytes, 0);
  F[0] = 0xAA, F[1] = 0x55, F[2] = static_cast<uint8_t>(L), F[3] = static_cast<uint8_t>(L >> 8);
  F[12] = kAcknowledge;
  const uint16_t CRC = CalcBufCRC(F.data(), L + 12, 0);
  F[12 + L] = static_cast<uint8_t>(CRC), F[13 + L] = static_cast<uint8_t>(CRC >> 8);
  return F;
}

TEST(QLinkChecksum, MatchesKnownValueForAbc) {
  const uint8_t Abc[] = {0x61, 0x62, 0x63};
  EXPECT_EQ(CalcBufCRC(Abc, 3, 0), 0x7F00);
}

TEST(QLinkChecksum, EmptyOrNegativeCountGivesStart) {
  const uint8_t B[] = {1};
  EXPECT_EQ(CalcBufCRC(B, 0, 0x1234), 0x1234);
  EXPECT_EQ(CalcBufCRC(B, -5, 0x1234), 0x1234);
}

TEST(QLinkChecksum, StrCRCOfEmptyTextIsStart) {
  EXPECT_EQ(CalcStrCRC("", 0), 0);
  EXPECT_EQ(CalcStrCRC("", 0xBEEF), 0xBEEF);
}

TEST(QLinkChecksum, StrCRCTakesLowByteOfEachUtf16Unit) {
  const uint8_t Abc[] = {0x61, 0x62, 0x63};
  EXPECT_EQ(CalcStrCRC("abc", 0), CalcBufCRC(Abc, 3, 0));
  // U+0061 and U+0161 (š) share their low byte.
  EXPECT_EQ(CalcStrCRC("abc", 0), CalcStrCRC("\xC5\xA1"
                                             "bc",
                                             0));
  // U+1F600 is the surrogate pair D83D DE00: low bytes 3D 00, and the
  // following character sits at position 2.
  const uint8_t Units[] = {0x3D, 0x00, 0x61};
  EXPECT_EQ(CalcStrCRC("\xF0\x9F\x98\x80"
                       "a",
                       0),
            CalcBufCRC(Units, 3, 0));
  // A byte that is no UTF-8 counts as U+FFFD.
  const uint8_t Replacement[] = {0xFD, 0x61};
  EXPECT_EQ(CalcStrCRC("\xFF"
                       "a",
                       0),
            CalcBufCRC(Replacement, 2, 0));
}

TEST(QLinkBuildFrame, BuildsPingByteForByte) {
  std::array<uint8_t, QLinkFrameBufSize> Buf{};
  uint16_t Len = 0;
  ASSERT_TRUE(BuildFrame(1, 1000, kPing, kRequest, kCommandMessage, Buf.data(), Len, 0));
  const std::vector<uint8_t> Expected = {0xAA, 0x55, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0xE8, 0x03,
                                         0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0xBE, 0xEC};
  ASSERT_EQ(Len, Expected.size());
  EXPECT_EQ(std::vector<uint8_t>(Buf.begin(), Buf.begin() + Len), Expected);
}

TEST(QLinkBuildFrame, PlacesDataAndPasswordCRC) {
  std::array<uint8_t, QLinkFrameBufSize> Buf{};
  Buf[0] = 0x12, Buf[1] = 0x34;
  uint16_t Len = 2;
  ASSERT_TRUE(BuildFrame(1, 7, kReadCode, kRequest, kCommandMessage, Buf.data(), Len, 0xBEEF));
  ASSERT_EQ(Len, 21);
  EXPECT_EQ(Buf[2], 7);  // L = n + 5
  EXPECT_EQ(Buf[14], kReadCode);
  EXPECT_EQ(Buf[15], 0x12);
  EXPECT_EQ(Buf[16], 0x34);
  EXPECT_EQ(Buf[17], 0xEF);
  EXPECT_EQ(Buf[18], 0xBE);
  const uint16_t CRC = CalcBufCRC(Buf.data(), 19, 0);
  EXPECT_EQ(Buf[19] | (Buf[20] << 8), CRC);
}

TEST(QLinkBuildFrame, LargestRequestFillsTheBuffer) {
  std::array<uint8_t, QLinkFrameBufSize> Buf{};
  for (int I = 0; I < QLinkMaxRequestData; ++I) Buf[I] = static_cast<uint8_t>(I);
  uint16_t Len = QLinkMaxRequestData;
  ASSERT_TRUE(BuildFrame(1, 1000, kWriteCode, kRequest, kCommandMessage, Buf.data(), Len, 0));
  EXPECT_EQ(Len, QLinkFrameBufSize);
  EXPECT_EQ(Buf[15 + 1022], static_cast<uint8_t>(1022));
  EXPECT_EQ(Buf[1040] | (Buf[1041] << 8), CalcBufCRC(Buf.data(), 1040, 0));
}

TEST(QLinkBuildFrame, RefusesOversizedRequestAndLeavesBufferAlone) {
  std::array<uint8_t, QLinkFrameBufSize> Buf;
  Buf.fill(0x77);
  uint16_t Len = QLinkMaxRequestData + 1;
  EXPECT_FALSE(BuildFrame(1, 1000, kWriteCode, kRequest, kCommandMessage, Buf.data(), Len, 0));
  EXPECT_EQ(Len, QLinkMaxRequestData + 1);
  for (uint8_t B : Buf) ASSERT_EQ(B, 0x77);
}

TEST(QLinkAnswerFrame, BuildsAndParsesKnownAnswer) {
  const std::vector<uint8_t> F = Answer({0x01, 0x02});
  const std::vector<uint8_t> Expected = {0xAA, 0x55, 0x04, 0x00, 0xE8, 0x03, 0x00, 0x00, 0x01,
                                         0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x02, 0x71, 0x31};
  ASSERT_EQ(F, Expected);
  ParsedFrame P;
  ASSERT_EQ(Parse(F, P), FrameScan::kFrame);
  EXPECT_EQ(P.Frame.sender_nad, 1000);
  EXPECT_EQ(P.Frame.receiver_nad, 1);
  EXPECT_EQ(P.Frame.direction, kAcknowledge);
  EXPECT_EQ(P.Frame.msg_type, kCommandMessage);
  EXPECT_EQ(P.Data, (std::vector<uint8_t>{0x01, 0x02}));
  EXPECT_EQ(P.Frame.size, F.size());
}

TEST(QLinkAnswerFrame, ReadsNegativeNADsAndRefusalCodes) {
  const std::vector<uint8_t> F = BuildAnswerFrame(-2, -1, kBadPassword, kSocketMessage, nullptr, 0);
  ParsedFrame P;
  ASSERT_EQ(Parse(F, P), FrameScan::kFrame);
  EXPECT_EQ(P.Frame.sender_nad, -2);
  EXPECT_EQ(P.Frame.receiver_nad, -1);
  EXPECT_EQ(P.Frame.direction, kBadPassword);
  EXPECT_EQ(P.Frame.msg_type, kSocketMessage);
  EXPECT_TRUE(P.Data.empty());  // L = 2
}

TEST(QLinkAnswerFrame, RefusesDataBeyondTheLengthField) {
  EXPECT_THROW(BuildAnswerFrame(1, 1, kAcknowledge, kCommandMessage, nullptr, -1),
               std::length_error);
  std::vector<uint8_t> Big(0x10000);
  EXPECT_THROW(BuildAnswerFrame(1, 1, kAcknowledge, kCommandMessage, Big.data(), 0xFFFE),
               std::length_error);
}

TEST(QLinkParseFrame, AcceptsLengthBoundsOnly) {
  struct Case {
    int L;
    bool Accepted;
  };
  for (const Case C : {Case{1, false}, Case{2, true}, Case{1024, true}, Case{1025, false}}) {
    const std::vector<uint8_t> F = FrameWithLength(C.L, std::max(C.L + 14, 14));
    ParsedFrame P;
    EXPECT_EQ(Parse(F, P), C.Accepted ? FrameScan::kFrame : FrameScan::kInvalid) << "L=" << C.L;
    if (C.Accepted) {
      EXPECT_EQ(P.Data.size(), static_cast<size_t>(C.L - 2)) << "L=" << C.L;
      EXPECT_EQ(P.Frame.size, F.size());
    }
  }
}

TEST(QLinkParseFrame, LargestAnswerWithValidChecksumIsRejectedPastL1024) {
  std::vector<uint8_t> Data(1023, 0xA5);
  ParsedFrame P;
  EXPECT_EQ(Parse(Answer(Data), P), FrameScan::kInvalid);  // L = 1025
  Data.pop_back();
  ASSERT_EQ(Parse(Answer(Data), P), FrameScan::kFrame);  // L = 1024
  EXPECT_EQ(P.Data, Data);
}

TEST(QLinkParseFrame, WaitsForTheRestAndLeavesWhatFollows) {
  const std::vector<uint8_t> Full = Answer({0x10, 0x20, 0x30});
  ParsedFrame P;
  // Every prefix, down to a lone first magic byte, may still become the frame.
  for (size_t N = 1; N < Full.size(); ++N)
    EXPECT_EQ(Parse(std::vector<uint8_t>(Full.begin(), Full.begin() + N), P),
              FrameScan::kIncomplete)
        << N << " bytes";
  std::vector<uint8_t> More = Full;
  More.insert(More.end(), {0xAA, 0x55, 0x01});
  ASSERT_EQ(Parse(More, P), FrameScan::kFrame);
  EXPECT_EQ(P.Frame.size, Full.size());
  EXPECT_EQ(P.Data, (std::vector<uint8_t>{0x10, 0x20, 0x30}));
}

TEST(QLinkParseFrame, RejectsWhatIsNoFrameStart) {
  const std::vector<uint8_t> Good = Answer({0xAB, 0xCD});
  struct Case {
    const char* Why;
    std::vector<uint8_t> Bytes;
    FrameScan Scan;
  };
  std::vector<uint8_t> Swapped = Good;
  std::swap(Swapped[0], Swapped[1]);
  std::vector<uint8_t> Garbage = {0x00};
  Garbage.insert(Garbage.end(), Good.begin(), Good.end());
  const Case Cases[] = {
      {"empty", {}, FrameScan::kIncomplete},
      {"shorter than a minimal frame", {Good.begin(), Good.begin() + 13}, FrameScan::kIncomplete},
      {"wrong magic", Swapped, FrameScan::kInvalid},
      {"wrong second magic byte", {0xAA, 0x56}, FrameScan::kInvalid},
      {"garbage before the frame", Garbage, FrameScan::kInvalid},
  };
  for (const Case& C : Cases) {
    ParsedFrame P;
    EXPECT_EQ(Parse(C.Bytes, P), C.Scan) << C.Why;
  }
}

TEST(QLinkParseFrame, EverySingleByteChangeFromOffset4Fails) {
  const std::vector<uint8_t> F = Answer({0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
  for (size_t Offset = 4; Offset < F.size(); ++Offset) {
    for (int V = 0; V < 256; ++V) {
      if (V == F[Offset]) continue;
      std::vector<uint8_t> Changed = F;
      Changed[Offset] = static_cast<uint8_t>(V);
      ParsedFrame P;
      // A changed length may also claim bytes that never come.
      ASSERT_NE(Parse(Changed, P), FrameScan::kFrame) << "offset " << Offset << " value " << V;
    }
  }
}

TEST(QLinkFindMagic, FindsAA55OnlyAsTwoWholeBytes) {
  struct Case {
    std::vector<uint8_t> Bytes;
    size_t From;
    size_t Found;
  } const Cases[] = {
      {{}, 0, 0},
      {{0xAA}, 0, 1},
      {{0xAA, 0x55}, 0, 0},
      {{0x1A, 0xA5, 0x5F}, 0, 3},  // "AA55" in the hex text, across two bytes: no magic
      {{0xAA, 0xAA, 0x55}, 0, 1},
      {{0x00, 0xAA, 0x55, 0xAA, 0x55}, 2, 3},
      {{0x55, 0xAA, 0x00, 0xAA}, 0, 4},
  };
  for (const Case& C : Cases)
    EXPECT_EQ(FindQLinkMagic(C.Bytes, C.From), C.Found) << ::testing::PrintToString(C.Bytes);
}

TEST(QLinkHex, BytesToHexIsUpperCaseWithoutSeparators) {
  const uint8_t B[] = {0x00, 0x0F, 0xA0, 0xFF};
  EXPECT_EQ(BytesToHexStr(B, 4), "000FA0FF");
  EXPECT_EQ(BytesToHexStr(B, 0), "");
}

TEST(QLinkHex, HexToBytesZeroesAndNeverWritesPastCapacity) {
  std::array<uint8_t, 8> Buf;
  Buf.fill(0xEE);
  int Count = -1;
  HexStrToBytes("0102030405060708", Buf.data(), 4, Count);
  EXPECT_EQ(Count, 4);
  EXPECT_EQ(Buf, (std::array<uint8_t, 8>{1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE}));

  Buf.fill(0xEE);
  HexStrToBytes("A1f", Buf.data(), 4, Count);  // odd tail ignored, rest zeroed
  EXPECT_EQ(Count, 1);
  EXPECT_EQ(Buf, (std::array<uint8_t, 8>{0xA1, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE}));

  Buf.fill(0xEE);
  HexStrToBytes("ff", Buf.data(), 0, Count);
  EXPECT_EQ(Count, 0);
  EXPECT_EQ(Buf[0], 0xEE);

  HexStrToBytes("fe", Buf.data(), 1, Count);
  EXPECT_EQ(Buf[0], 0xFE);
}

TEST(QLinkHex, RoundTripsEveryByteValue) {
  std::vector<uint8_t> All(256);
  for (int I = 0; I < 256; ++I) All[I] = static_cast<uint8_t>(I);
  std::vector<uint8_t> Back(256);
  int Count;
  HexStrToBytes(Hex(All), Back.data(), 256, Count);
  EXPECT_EQ(Count, 256);
  EXPECT_EQ(Back, All);
}

}  // namespace
