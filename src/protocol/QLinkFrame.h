#pragma once

// Reading Q-link frames straight from received bytes: where a frame starts, whether it has
// fully arrived, and whether its length and checksum hold. Pure functions; the hex text of a
// frame exists only for the trace file.

#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/QLinkCodec.h"

// What the front of a receive buffer holds.
enum class FrameScan : uint8_t {
  kFrame,       // a whole frame with a sound length and checksum
  kIncomplete,  // the start of a frame whose rest has not arrived yet
  kInvalid,     // no frame: wrong magic, length field out of bounds or checksum mismatch
};

// One parsed frame. data points into the bytes handed to ParseQLinkFrame.
struct QLinkFrame {
  int32_t sender_nad = 0;
  int32_t receiver_nad = 0;
  MessageDirection direction = kRequest;
  MessageType msg_type = kCommandMessage;
  std::span<const uint8_t> data;  // the answer body (length field minus 2 bytes)
  size_t size = 0;                // bytes of the whole frame, checksum included
};

// bytes must begin where a frame would; frame is filled only for kFrame.
FrameScan ParseQLinkFrame(std::span<const uint8_t> bytes, QLinkFrame& frame);

// Offset of the first magic AA 55 at or after from; bytes.size() when there is none.
size_t FindQLinkMagic(std::span<const uint8_t> bytes, size_t from = 0);
