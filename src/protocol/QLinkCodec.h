#pragma once

// Q-link frame codec: frame layout, the weighted checksum, request frames and the hex
// text of the trace file. Pure functions, no state. Received frames are read from bytes
// (QLinkFrame.h).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum TMessageDirection : uint8_t {
  md_REQ = 0,
  md_ACK,
  md_INTERNAL,
  md_BADCMD,
  md_BADPARA,
  md_NOTREADY,
  md_NOPRG,
  md_NOKERN,
  md_NOSOCKET,
  md_NOMASTER,
  md_BADRAM,
  md_BADFLASH,
  md_BADPASS
};

enum TMessageType : uint8_t { mt_COMMAND = 0, mt_SOCKET = 1 };

enum TQLinkCommand : uint8_t {
  cmdStartLoader = 0x00,
  cmdStartKernel = 0x01,
  cmdPing = 0x10,
  cmdReadStatus = 0x11,
  cmdReadLoaderHeader = 0x12,
  cmdReadKernelHeader = 0x13,
  cmdFlashInit = 0x20,
  cmdReadCode = 0x21,
  cmdWriteCode = 0x22,
  cmdDataInit = 0x30,
  cmdReadData = 0x31,
  cmdWriteData = 0x32,
  cmdReadRandom = 0x33,
  cmdWriteRandom = 0x34,
  cmdStartPLC = 0x40,
  cmdStopPLC = 0x41,
  cmdKSR_Messages = 0x80
};

// Every frame buffer of the client; the largest request (1023 data bytes) fills it.
constexpr int QLinkFrameBufSize = 1042;
constexpr int QLinkMaxRequestData = 1023;
// Length field bounds an answer may carry (body plus direction and type bytes).
constexpr int QLinkMinFrameL = 2;
constexpr int QLinkMaxFrameL = 1024;
// Bytes of a frame outside its L counted bytes: magic, length, NADs, checksum.
constexpr int QLinkFrameOverhead = 14;

void CRCStep(uint8_t B, uint16_t& Acc, int Pos);
uint16_t CalcBufCRC(const uint8_t* Buf, int Count, uint16_t Start);
// Checksum over the UTF-16 code units of a UTF-8 text, low byte of each unit.
// Bytes that are no valid UTF-8 count as U+FFFD, one unit per byte.
uint16_t CalcStrCRC(std::string_view S, uint16_t Start);

// Buf: capacity >= QLinkFrameBufSize; on entry the Len command data bytes, on success the
// frame. False, with Buf and Len untouched, when Len is above QLinkMaxRequestData.
bool BuildFrame(int32_t SenderNAD, int32_t ReceiverNAD, uint8_t Command, uint8_t Direction,
                uint8_t MsgType, uint8_t* Buf, uint16_t& Len, uint16_t PasswordCRC);

// Zeroes Buf[0 .. Capacity-1], then converts character pairs until the text or the capacity
// runs out; Count is the number of bytes written. Lower-case digits are accepted too; any
// other character counts as digit 0. A final unpaired character is ignored.
void HexStrToBytes(std::string_view Text, uint8_t* Buf, int Capacity, int& Count);
std::string BytesToHexStr(const uint8_t* Buf, size_t Count);  // upper-case, no separators

// Answer frames (what a controller sends: no command byte, no password CRC). Used by the
// simulator and by tests; returns the whole frame (Count + 16 bytes). Throws
// std::length_error when Count is negative or the length field cannot hold Count + 2.
std::vector<uint8_t> BuildAnswerFrame(int32_t SenderNAD, int32_t ReceiverNAD, uint8_t Direction,
                                      uint8_t MsgType, const uint8_t* Data, int Count);
