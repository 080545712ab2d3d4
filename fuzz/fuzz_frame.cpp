// ParseFrame must stay inside its text and keep its promises whatever arrives:
// the first input byte picks how the rest becomes a receive text.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "uQLink.h"

namespace {

void Check(bool Ok) {
  if (!Ok) std::abort();
}

// Parses frames off the front until one is refused, checking each step.
void ParseAll(std::string Text) {
  for (;;) {
    const std::string Before = Text;
    std::string FrameText, DataText;
    int32_t Sender, Receiver;
    TMessageDirection Direction;
    TMessageType MsgType;
    if (!ParseFrame(Text, FrameText, Sender, Receiver, Direction, MsgType, DataText)) {
      Check(Text == Before);
      return;
    }
    Check(FrameText + Text == Before);
    Check(FrameText.size() >= 28 && FrameText.size() == DataText.size() + 32);
    Check(FrameText.compare(28, DataText.size(), DataText) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const uint8_t Mode = Data[0] % 4;
  const uint8_t* Rest = Data + 1;
  const size_t RestSize = Size - 1;
  switch (Mode) {
    case 0:  // the bytes as the receive side would write them
      ParseAll(BytesToHexStr(Rest, RestSize));
      break;
    case 1:  // any text at all
      ParseAll(std::string(reinterpret_cast<const char*>(Rest), RestSize));
      break;
    case 2: {  // a well-made answer carrying the bytes, then its tail cut or extended
      const int Count = static_cast<int>(RestSize);
      const std::vector<uint8_t> F = BuildAnswerFrame(1000, 1, md_ACK, mt_COMMAND, Rest, Count);
      std::string Text = BytesToHexStr(F.data(), F.size());
      std::string FrameText, DataText;
      int32_t Sender, Receiver;
      TMessageDirection Direction;
      TMessageType MsgType;
      const bool Parsed =
          ParseFrame(Text, FrameText, Sender, Receiver, Direction, MsgType, DataText);
      Check(Parsed == (Count + 2 <= QLinkMaxFrameL));
      if (Parsed) Check(DataText == BytesToHexStr(Rest, RestSize) && Text.empty());
      break;
    }
    case 3: {  // the request side and the converter with an input-chosen size
      uint8_t Buf[QLinkFrameBufSize] = {};
      uint16_t Len = static_cast<uint16_t>(RestSize > 0xFFFF ? 0xFFFF : RestSize);
      for (size_t I = 0; I < RestSize && I < sizeof(Buf); ++I) Buf[I] = Rest[I];
      const uint16_t DataLen = Len;
      const bool Built = BuildFrame(1, 1000, cmdPing, md_REQ, mt_COMMAND, Buf, Len, 0);
      Check(Built ? Len == DataLen + 19 : DataLen > QLinkMaxRequestData && Len == DataLen);
      uint8_t Small[8];
      int Count;
      HexStrToBytes(std::string_view(reinterpret_cast<const char*>(Rest), RestSize), Small,
                    RestSize % 9, Count);
      Check(Count <= static_cast<int>(RestSize % 9));
      (void)CalcStrCRC(std::string_view(reinterpret_cast<const char*>(Rest), RestSize), 0);
      break;
    }
  }
  return 0;
}
