#pragma once

// Q-link frame codec: frame layout, the weighted checksum, request frames and the hex
// text of the trace file. Pure functions, no state. Received frames are read from bytes
// (QLinkFrame.h).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum MessageDirection : uint8_t {
  kRequest = 0,
  kAcknowledge,
  kInternalError,
  kBadCommand,
  kBadParameter,
  kNotReady,
  kNoProgram,
  kNoKernel,
  kNoSocket,
  kNoMaster,
  kBadRam,
  kBadFlash,
  kBadPassword
};

enum MessageType : uint8_t { kCommandMessage = 0, kSocketMessage = 1 };

enum QLinkCommand : uint8_t {
  kStartLoader = 0x00,
  kStartKernel = 0x01,
  kPing = 0x10,
  kReadStatus = 0x11,
  kReadLoaderHeader = 0x12,
  kReadKernelHeader = 0x13,
  kFlashInit = 0x20,
  kReadCode = 0x21,
  kWriteCode = 0x22,
  kDataInit = 0x30,
  kReadData = 0x31,
  kWriteData = 0x32,
  kReadRandom = 0x33,
  kWriteRandom = 0x34,
  kStartPlc = 0x40,
  kStopPlc = 0x41,
  kKsrMessages = 0x80
};

// Every frame buffer of the client; the largest request (1023 data bytes) fills it.
constexpr int kQLinkFrameBufSize = 1042;
constexpr int kQLinkMaxRequestData = 1023;
// Length field bounds an answer may carry (body plus direction and type bytes).
constexpr int kQLinkMinFrameL = 2;
constexpr int kQLinkMaxFrameL = 1024;
// Bytes of a frame outside its L counted bytes: magic, length, NADs, checksum.
constexpr int kQLinkFrameOverhead = 14;

void CRCStep(uint8_t b, uint16_t& acc, int pos);
uint16_t CalcBufCRC(const uint8_t* buf, int count, uint16_t start);
// Checksum over the UTF-16 code units of a UTF-8 text, low byte of each unit.
// Bytes that are no valid UTF-8 count as U+FFFD, one unit per byte.
uint16_t CalcStrCRC(std::string_view s, uint16_t start);

// Buf: capacity >= QLinkFrameBufSize; on entry the Len command data bytes, on success the
// frame. False, with Buf and Len untouched, when Len is above QLinkMaxRequestData.
bool BuildFrame(int32_t sender_nad, int32_t receiver_nad, uint8_t command, uint8_t direction,
                uint8_t msg_type, uint8_t* buf, uint16_t& len, uint16_t password_crc);

// Zeroes Buf[0 .. Capacity-1], then converts character pairs until the text or the capacity
// runs out; Count is the number of bytes written. Lower-case digits are accepted too; any
// other character counts as digit 0. A final unpaired character is ignored.
void HexStrToBytes(std::string_view text, uint8_t* buf, int capacity, int& count);
std::string BytesToHexStr(const uint8_t* buf, size_t count);  // upper-case, no separators

// Answer frames (what a controller sends: no command byte, no password CRC). Used by the
// simulator and by tests; returns the whole frame (Count + 16 bytes). Throws
// std::length_error when Count is negative or the length field cannot hold Count + 2.
std::vector<uint8_t> BuildAnswerFrame(int32_t sender_nad, int32_t receiver_nad, uint8_t direction,
                                      uint8_t msg_type, const uint8_t* data, int count);
