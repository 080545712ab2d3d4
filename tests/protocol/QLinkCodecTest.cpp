/*
 * Checks the wire format from both ends: checksums, building requests and answers, parsing what
 * arrives, finding the magic and converting hex text. Requests are built in place in one buffer,
 * whose length variable goes in as the data size and comes out as the frame size. Answers are
 * built into a vector and passed to the parser, which reports a whole frame, an incomplete one or
 * an invalid start. Some expectations are literal bytes and others are computed with CalcBufCRC,
 * so the literal checksums anchor the rest.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "protocol/QLinkCodec.h"
#include "protocol/QLinkFrame.h"

namespace {

// Parses the frame at the front of Bytes; Data is a copy of the frame's data.
struct ParsedFrame {
  QLinkFrame frame;
  // A copy of its own, so it stays usable when the parsed bytes were a temporary.
  std::vector<uint8_t> data;
};

FrameScan Parse(const std::vector<uint8_t>& bytes, ParsedFrame& p) {
  const FrameScan scan = ParseQLinkFrame(bytes, p.frame);
  // Without a whole frame the data keeps its earlier content, which matters to tests that reuse
  // one ParsedFrame.
  if (scan == FrameScan::kFrame) p.data.assign(p.frame.data.begin(), p.frame.data.end());
  return scan;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  return BytesToHexStr(bytes.data(), bytes.size());
}

// By default a positive answer from controller 1000; the receiver is fixed at NAD 1.
std::vector<uint8_t> Answer(const std::vector<uint8_t>& data, int32_t sender = 1000,
                            uint8_t direction = kAcknowledge) {
  return BuildAnswerFrame(sender, 1, direction, kCommandMessage, data.data(),
                          static_cast<int>(data.size()));
}

// A frame whose length field says L, with a correct checksum, whatever L is.
std::vector<uint8_t> FrameWithLength(int l, size_t total_bytes) {
  std::vector<uint8_t> f(total_bytes, 0);
  // The length goes low byte first: 1025 is 0x0401, stored as 01 04.
  f[0] = 0xAA, f[1] = 0x55, f[2] = static_cast<uint8_t>(l), f[3] = static_cast<uint8_t>(l >> 8);
  f[12] = kAcknowledge;
  // L counts from offset 12, so the checksum covers L + 12 bytes and the whole frame takes L + 14.
  // The caller must supply at least that many bytes.
  const uint16_t crc = CalcBufCRC(f.data(), l + 12, 0);
  f[12 + l] = static_cast<uint8_t>(crc), f[13 + l] = static_cast<uint8_t>(crc >> 8);
  return f;
}

TEST(QLinkChecksum, MatchesKnownValueForAbc) {
  const uint8_t abc[] = {0x61, 0x62, 0x63};
  EXPECT_EQ(CalcBufCRC(abc, 3, 0), 0x7F00);
}

TEST(QLinkChecksum, EmptyOrNegativeCountGivesStart) {
  const uint8_t b[] = {1};
  EXPECT_EQ(CalcBufCRC(b, 0, 0x1234), 0x1234);
  // A negative count has to act like zero and not turn into a huge unsigned one.
  EXPECT_EQ(CalcBufCRC(b, -5, 0x1234), 0x1234);
}

TEST(QLinkChecksum, StrCRCOfEmptyTextIsStart) {
  EXPECT_EQ(CalcStrCRC("", 0), 0);
  EXPECT_EQ(CalcStrCRC("", 0xBEEF), 0xBEEF);
}

TEST(QLinkChecksum, StrCRCTakesLowByteOfEachUtf16Unit) {
  const uint8_t abc[] = {0x61, 0x62, 0x63};
  EXPECT_EQ(CalcStrCRC("abc", 0), CalcBufCRC(abc, 3, 0));
  // U+0061 and U+0161 (š) share their low byte.
  EXPECT_EQ(CalcStrCRC("abc", 0), CalcStrCRC("\xC5\xA1"
                                             "bc",
                                             0));
  // U+1F600 is the surrogate pair D83D DE00: low bytes 3D 00, and the
  // following character sits at position 2.
  const uint8_t units[] = {0x3D, 0x00, 0x61};
  // The literal is split because an "a" directly after \x80 would be read as one more hex digit of
  // the escape.
  EXPECT_EQ(CalcStrCRC("\xF0\x9F\x98\x80"
                       "a",
                       0),
            CalcBufCRC(units, 3, 0));
  // A byte that is no UTF-8 counts as U+FFFD.
  const uint8_t replacement[] = {0xFD, 0x61};
  EXPECT_EQ(CalcStrCRC("\xFF"
                       "a",
                       0),
            CalcBufCRC(replacement, 2, 0));
}

TEST(QLinkBuildFrame, BuildsPingByteForByte) {
  std::array<uint8_t, kQLinkFrameBufSize> buf{};
  // Goes in as the number of data bytes, here none, and comes out as the frame size.
  uint16_t len = 0;
  ASSERT_TRUE(BuildFrame(1, 1000, kPing, kRequest, kCommandMessage, buf.data(), len, 0));
  // 2 magic bytes, 2 of length, 4 of sender, 4 of receiver, 5 counted by L (direction, message
  // type, command, password CRC) and 2 of checksum make 19.
  const std::vector<uint8_t> expected = {0xAA, 0x55, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0xE8, 0x03,
                                         0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0xBE, 0xEC};
  ASSERT_EQ(len, expected.size());
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + len), expected);
}

TEST(QLinkBuildFrame, PlacesDataAndPasswordCRC) {
  std::array<uint8_t, kQLinkFrameBufSize> buf{};
  // The data waits at the front of the buffer, where the header will go; BuildFrame has to move it
  // to offset 15 before writing the header.
  buf[0] = 0x12, buf[1] = 0x34;
  uint16_t len = 2;
  ASSERT_TRUE(BuildFrame(1, 7, kReadCode, kRequest, kCommandMessage, buf.data(), len, 0xBEEF));
  ASSERT_EQ(len, 21);
  EXPECT_EQ(buf[2], 7);  // L = n + 5
  EXPECT_EQ(buf[14], kReadCode);
  EXPECT_EQ(buf[15], 0x12);
  EXPECT_EQ(buf[16], 0x34);
  EXPECT_EQ(buf[17], 0xEF);
  EXPECT_EQ(buf[18], 0xBE);
  // Covers everything before the checksum itself, password CRC included: 12 + L = 19 bytes.
  const uint16_t crc = CalcBufCRC(buf.data(), 19, 0);
  EXPECT_EQ(buf[19] | (buf[20] << 8), crc);
}

TEST(QLinkBuildFrame, LargestRequestFillsTheBuffer) {
  std::array<uint8_t, kQLinkFrameBufSize> buf{};
  for (int i = 0; i < kQLinkMaxRequestData; ++i) buf[i] = static_cast<uint8_t>(i);
  uint16_t len = kQLinkMaxRequestData;
  ASSERT_TRUE(BuildFrame(1, 1000, kWriteCode, kRequest, kCommandMessage, buf.data(), len, 0));
  EXPECT_EQ(len, kQLinkFrameBufSize);
  // The last data byte shows that the overlapping move is right: 1022 cut to a byte is 254. A
  // plain front-to-back copy would overwrite its own source and repeat the first 15 bytes, leaving
  // 2 here.
  EXPECT_EQ(buf[15 + 1022], static_cast<uint8_t>(1022));
  EXPECT_EQ(buf[1040] | (buf[1041] << 8), CalcBufCRC(buf.data(), 1040, 0));
}

TEST(QLinkBuildFrame, RefusesOversizedRequestAndLeavesBufferAlone) {
  std::array<uint8_t, kQLinkFrameBufSize> buf;
  // A marker value, so that even a partly written header would show up after the refusal.
  buf.fill(0x77);
  uint16_t len = kQLinkMaxRequestData + 1;
  EXPECT_FALSE(BuildFrame(1, 1000, kWriteCode, kRequest, kCommandMessage, buf.data(), len, 0));
  EXPECT_EQ(len, kQLinkMaxRequestData + 1);
  for (uint8_t b : buf) ASSERT_EQ(b, 0x77);
}

TEST(QLinkAnswerFrame, BuildsAndParsesKnownAnswer) {
  const std::vector<uint8_t> f = Answer({0x01, 0x02});
  // Answers carry no command byte and no password CRC, so L is n + 2, here 4, against n + 5 in a
  // request.
  const std::vector<uint8_t> expected = {0xAA, 0x55, 0x04, 0x00, 0xE8, 0x03, 0x00, 0x00, 0x01,
                                         0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x02, 0x71, 0x31};
  ASSERT_EQ(f, expected);
  ParsedFrame p;
  ASSERT_EQ(Parse(f, p), FrameScan::kFrame);
  EXPECT_EQ(p.frame.sender_nad, 1000);
  EXPECT_EQ(p.frame.receiver_nad, 1);
  EXPECT_EQ(p.frame.direction, kAcknowledge);
  EXPECT_EQ(p.frame.msg_type, kCommandMessage);
  EXPECT_EQ(p.data, (std::vector<uint8_t>{0x01, 0x02}));
  // The size is the whole frame, 2 + 16 = 18 bytes, which tells a reader how far to advance.
  EXPECT_EQ(p.frame.size, f.size());
}

TEST(QLinkAnswerFrame, ReadsNegativeNADsAndRefusalCodes) {
  const std::vector<uint8_t> f = BuildAnswerFrame(-2, -1, kBadPassword, kSocketMessage, nullptr, 0);
  ParsedFrame p;
  // A refusal code is still a well-formed frame; the caller has to look at the direction to tell
  // it from an acknowledgement.
  ASSERT_EQ(Parse(f, p), FrameScan::kFrame);
  EXPECT_EQ(p.frame.sender_nad, -2);
  EXPECT_EQ(p.frame.receiver_nad, -1);
  EXPECT_EQ(p.frame.direction, kBadPassword);
  EXPECT_EQ(p.frame.msg_type, kSocketMessage);
  EXPECT_TRUE(p.data.empty());  // L = 2
}

TEST(QLinkAnswerFrame, RefusesDataBeyondTheLengthField) {
  EXPECT_THROW(BuildAnswerFrame(1, 1, kAcknowledge, kCommandMessage, nullptr, -1),
               std::length_error);
  std::vector<uint8_t> big(0x10000);
  // 0xFFFE + 2 is 0x10000, one more than a 16-bit length field can hold.
  EXPECT_THROW(BuildAnswerFrame(1, 1, kAcknowledge, kCommandMessage, big.data(), 0xFFFE),
               std::length_error);
}

TEST(QLinkParseFrame, AcceptsLengthBoundsOnly) {
  struct Case {
    int l;
    bool accepted;
  };
  // Each frame has a correct checksum, so L alone decides: one value on either side of both
  // limits.
  for (const Case c : {Case{1, false}, Case{2, true}, Case{1024, true}, Case{1025, false}}) {
    const std::vector<uint8_t> f = FrameWithLength(c.l, std::max(c.l + 14, 14));
    ParsedFrame p;
    EXPECT_EQ(Parse(f, p), c.accepted ? FrameScan::kFrame : FrameScan::kInvalid) << "L=" << c.l;
    if (c.accepted) {
      EXPECT_EQ(p.data.size(), static_cast<size_t>(c.l - 2)) << "L=" << c.l;
      EXPECT_EQ(p.frame.size, f.size());
    }
  }
}

TEST(QLinkParseFrame, LargestAnswerWithValidChecksumIsRejectedPastL1024) {
  std::vector<uint8_t> data(1023, 0xA5);
  ParsedFrame p;
  // The builder accepts 1023 data bytes although the parser refuses the result; their limits
  // differ. With 1022 bytes L is 1024 and the frame passes.
  EXPECT_EQ(Parse(Answer(data), p), FrameScan::kInvalid);  // L = 1025
  data.pop_back();
  ASSERT_EQ(Parse(Answer(data), p), FrameScan::kFrame);  // L = 1024
  EXPECT_EQ(p.data, data);
}

TEST(QLinkParseFrame, WaitsForTheRestAndLeavesWhatFollows) {
  const std::vector<uint8_t> full = Answer({0x10, 0x20, 0x30});
  ParsedFrame p;
  // Every prefix, down to a lone first magic byte, may still become the frame.
  for (size_t n = 1; n < full.size(); ++n)
    EXPECT_EQ(Parse(std::vector<uint8_t>(full.begin(), full.begin() + n), p),
              FrameScan::kIncomplete)
        << n << " bytes";
  std::vector<uint8_t> more = full;
  // The start of another frame behind the first must neither spoil it nor be counted in its size,
  // which stays 3 + 16 = 19.
  more.insert(more.end(), {0xAA, 0x55, 0x01});
  ASSERT_EQ(Parse(more, p), FrameScan::kFrame);
  EXPECT_EQ(p.frame.size, full.size());
  EXPECT_EQ(p.data, (std::vector<uint8_t>{0x10, 0x20, 0x30}));
}

TEST(QLinkParseFrame, RejectsWhatIsNoFrameStart) {
  const std::vector<uint8_t> good = Answer({0xAB, 0xCD});
  struct Case {
    const char* why;
    std::vector<uint8_t> bytes;
    FrameScan scan;
  };
  std::vector<uint8_t> swapped = good;
  std::swap(swapped[0], swapped[1]);
  // Parsing looks at the very front only. A valid frame one byte further on is still invalid here;
  // FindQLinkMagic is the function that locates a later start.
  std::vector<uint8_t> garbage = {0x00};
  garbage.insert(garbage.end(), good.begin(), good.end());
  const Case cases[] = {
      {"empty", {}, FrameScan::kIncomplete},
      {"shorter than a minimal frame", {good.begin(), good.begin() + 13}, FrameScan::kIncomplete},
      {"wrong magic", swapped, FrameScan::kInvalid},
      {"wrong second magic byte", {0xAA, 0x56}, FrameScan::kInvalid},
      {"garbage before the frame", garbage, FrameScan::kInvalid},
  };
  for (const Case& c : cases) {
    ParsedFrame p;
    EXPECT_EQ(Parse(c.bytes, p), c.scan) << c.why;
  }
}

TEST(QLinkParseFrame, EverySingleByteChangeFromOffset4Fails) {
  const std::vector<uint8_t> f = Answer({0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
  // Starts behind the magic and the length. The frame is 22 bytes, so 18 offsets with 255 wrong
  // values each are tried, in the addresses, the data and the checksum itself.
  for (size_t offset = 4; offset < f.size(); ++offset) {
    for (int v = 0; v < 256; ++v) {
      if (v == f[offset]) continue;
      std::vector<uint8_t> changed = f;
      changed[offset] = static_cast<uint8_t>(v);
      ParsedFrame p;
      // A changed length may also claim bytes that never come.
      ASSERT_NE(Parse(changed, p), FrameScan::kFrame) << "offset " << offset << " value " << v;
    }
  }
}

TEST(QLinkFindMagic, FindsAA55OnlyAsTwoWholeBytes) {
  struct Case {
    std::vector<uint8_t> bytes;
    // The search begins here: from 2, the magic at 1 is passed over and the one at 3 is found.
    size_t from;
    // The size of the input means not found. A lone AA at the end counts as not found too,
    // although ParseQLinkFrame calls it incomplete, so a caller that discards up to this index
    // would lose half a magic.
    size_t found;
  } const cases[] = {
      {{}, 0, 0},
      {{0xAA}, 0, 1},
      {{0xAA, 0x55}, 0, 0},
      {{0x1A, 0xA5, 0x5F}, 0, 3},  // "AA55" in the hex text, across two bytes: no magic
      {{0xAA, 0xAA, 0x55}, 0, 1},
      {{0x00, 0xAA, 0x55, 0xAA, 0x55}, 2, 3},
      {{0x55, 0xAA, 0x00, 0xAA}, 0, 4},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FindQLinkMagic(c.bytes, c.from), c.found) << ::testing::PrintToString(c.bytes);
}

TEST(QLinkHex, BytesToHexIsUpperCaseWithoutSeparators) {
  const uint8_t b[] = {0x00, 0x0F, 0xA0, 0xFF};
  EXPECT_EQ(BytesToHexStr(b, 4), "000FA0FF");
  EXPECT_EQ(BytesToHexStr(b, 0), "");
}

TEST(QLinkHex, HexToBytesZeroesAndNeverWritesPastCapacity) {
  std::array<uint8_t, 8> buf;
  // The marker bytes beyond the capacity reveal a write past it.
  buf.fill(0xEE);
  int count = -1;
  HexStrToBytes("0102030405060708", buf.data(), 4, count);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(buf, (std::array<uint8_t, 8>{1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE}));

  buf.fill(0xEE);
  // A1 is decoded, the single f is dropped and bytes 1 to 3 become zero; the count covers decoded
  // bytes, not the zeroed ones.
  HexStrToBytes("A1f", buf.data(), 4, count);  // odd tail ignored, rest zeroed
  EXPECT_EQ(count, 1);
  EXPECT_EQ(buf, (std::array<uint8_t, 8>{0xA1, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE}));

  buf.fill(0xEE);
  // With capacity 0 even the zeroing must leave the buffer untouched.
  HexStrToBytes("ff", buf.data(), 0, count);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(buf[0], 0xEE);

  HexStrToBytes("fe", buf.data(), 1, count);
  EXPECT_EQ(buf[0], 0xFE);
}

TEST(QLinkHex, RoundTripsEveryByteValue) {
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> back(256);
  int count;
  // Hex yields 512 upper-case digits, exactly filling the 256-byte capacity.
  HexStrToBytes(Hex(all), back.data(), 256, count);
  EXPECT_EQ(count, 256);
  EXPECT_EQ(back, all);
}

}  // namespace
