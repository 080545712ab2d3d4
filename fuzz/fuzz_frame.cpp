// The frame parser must stay inside its bytes and keep its promises whatever arrives:
// the first input byte picks how the rest is fed to it.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "protocol/QLinkCodec.h"
#include "protocol/QLinkFrame.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Takes frames off the front as the receive side does: a damaged one is skipped to the next
// magic, an incomplete one ends the walk.
void ParseAll(std::span<const uint8_t> bytes) {
  size_t pos = FindQLinkMagic(bytes);
  Check(pos <= bytes.size());
  while (pos < bytes.size()) {
    const std::span<const uint8_t> rest = bytes.subspan(pos);
    Check(rest.size() >= 2 && rest[0] == 0xAA && rest[1] == 0x55);
    QLinkFrame frame;
    const FrameScan scan = ParseQLinkFrame(rest, frame);
    if (scan == FrameScan::kIncomplete) return;
    size_t next;
    if (scan == FrameScan::kFrame) {
      Check(frame.size >= 16 && frame.size <= rest.size());
      Check(frame.data.size() + 16 == frame.size);
      Check(frame.data.data() == rest.data() + 14);
      next = FindQLinkMagic(rest, frame.size);
    } else {
      next = FindQLinkMagic(rest, 1);
    }
    Check(next > 0 && next <= rest.size());
    pos += next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  const uint8_t* rest = data + 1;
  const size_t rest_size = size - 1;
  switch (mode) {
    case 0:  // any bytes at all, as a datagram would bring them
      ParseAll(std::span(rest, rest_size));
      break;
    case 1: {  // a well-made answer carrying the bytes, then cut at an input-chosen length
      const int count = static_cast<int>(rest_size);
      const std::vector<uint8_t> f =
          BuildAnswerFrame(1000, 1, kAcknowledge, kCommandMessage, rest, count);
      QLinkFrame frame;
      const FrameScan scan = ParseQLinkFrame(f, frame);
      Check((scan == FrameScan::kFrame) == (count + 2 <= kQLinkMaxFrameL));
      if (scan == FrameScan::kFrame)
        Check(frame.size == f.size() &&
              std::vector<uint8_t>(frame.data.begin(), frame.data.end()) ==
                  std::vector<uint8_t>(rest, rest + rest_size));
      const size_t cut = rest_size > 0 ? rest[0] % f.size() : 0;
      const FrameScan partial = ParseQLinkFrame(std::span(f).first(cut), frame);
      Check(partial != FrameScan::kFrame);
      ParseAll(f);
      break;
    }
    case 2: {  // the request side and the converters with an input-chosen size
      uint8_t buf[kQLinkFrameBufSize] = {};
      uint16_t len = static_cast<uint16_t>(rest_size > 0xFFFF ? 0xFFFF : rest_size);
      for (size_t i = 0; i < rest_size && i < sizeof(buf); ++i) buf[i] = rest[i];
      const uint16_t data_len = len;
      const bool built = BuildFrame(1, 1000, kPing, kRequest, kCommandMessage, buf, len, 0);
      Check(built ? len == data_len + 19 : data_len > kQLinkMaxRequestData && len == data_len);
      uint8_t small[8];
      int count;
      HexStrToBytes(std::string_view(reinterpret_cast<const char*>(rest), rest_size), small,
                    rest_size % 9, count);
      Check(count <= static_cast<int>(rest_size % 9));
      (void)CalcStrCRC(std::string_view(reinterpret_cast<const char*>(rest), rest_size), 0);
      break;
    }
  }
  return 0;
}
