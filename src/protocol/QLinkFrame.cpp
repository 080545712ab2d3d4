/*
 * Checks in place whether received bytes start with a sound Q-link frame, from magic over length
 * to checksum, and finds the next position where a frame may start.
 */
#include "protocol/QLinkFrame.h"

#include <cstring>

#include "protocol/LittleEndian.h"

FrameScan ParseQLinkFrame(std::span<const uint8_t> bytes, QLinkFrame& frame) {
  // A prefix of the magic may still become a frame; anything else never does.
  if (!bytes.empty() && bytes[0] != 0xAA) return FrameScan::kInvalid;
  if (bytes.size() >= 2 && bytes[1] != 0x55) return FrameScan::kInvalid;
  if (bytes.size() < 4) return FrameScan::kIncomplete;
  const int length = GetU16LE(bytes.data() + 2);
  if (length < kQLinkMinFrameL || length > kQLinkMaxFrameL) return FrameScan::kInvalid;
  const size_t frame_size = static_cast<size_t>(length) + kQLinkFrameOverhead;
  if (bytes.size() < frame_size) return FrameScan::kIncomplete;
  const uint8_t* f = bytes.data();
  // The checksum covers the 12 bytes up to the counted part and the counted bytes themselves. With
  // length 2 it runs over 14 bytes, is read at offset 14, and the frame is 16 bytes long.
  if (CalcBufCRC(f, length + 12, 0) != GetU16LE(f + 12 + length)) return FrameScan::kInvalid;
  frame.sender_nad = static_cast<int32_t>(GetU32LE(f + 4));
  frame.receiver_nad = static_cast<int32_t>(GetU32LE(f + 8));
  frame.direction = static_cast<MessageDirection>(f[12]);
  frame.msg_type = static_cast<MessageType>(f[13]);
  frame.data = bytes.subspan(14, static_cast<size_t>(length - 2));
  frame.size = frame_size;
  return FrameScan::kFrame;
}

size_t FindQLinkMagic(std::span<const uint8_t> bytes, size_t from) {
  const uint8_t* const begin = bytes.data();
  const size_t size = bytes.size();
  while (from + 1 < size) {
    // The search leaves out the last byte, so begin[from + 1] below stays inside the span.
    const void* hit = std::memchr(begin + from, 0xAA, size - 1 - from);
    if (hit == nullptr) break;
    from = static_cast<size_t>(static_cast<const uint8_t*>(hit) - begin);
    if (begin[from + 1] == 0x55) return from;
    ++from;
  }
  return size;
}
