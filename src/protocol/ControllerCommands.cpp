/*
 * Builds the request bytes of the controller commands, hands them to the QLink client with the
 * answer shape to accept, and decodes what comes back. Long transfers are cut into blocks sent one
 * after another, and variable lists into batches sorted by width. Reading the kernel header
 * records the model and the code start address that the code header methods depend on, so it has
 * to come first. An answer must be fetched before the next request, which replaces it. A false
 * result means a failed exchange, refused arguments, a cancelled transfer or answer content that
 * did not pass a check.
 */
#include "protocol/ControllerCommands.h"

#include <algorithm>

#include "protocol/LittleEndian.h"

namespace {

// Code start address used for models below 10; for the others it is taken from the kernel header.
constexpr uint32_t kCodeStartOldModels = 0x20000;
// Code memory is addressed by segment number, not by byte: address 0x20000 is segment 512.
// SendStream uses the same size for its data blocks.
constexpr int kCodeSegmentSize = 256;
constexpr int kDataReadBlock = 100;
// Calls per header check. Each call may repeat its datagram inside the client as well, so the two
// limits multiply.
constexpr int kHeaderTries = 5;
constexpr size_t kStatusSize = 2;

// Bytes a variable of this type takes in a random-access frame; 0: not transferred.
int TransferWidth(VariableType type) {
  switch (type) {
    case kTypeBit:
      return 1;
    case kTypeWord:
    case kTypeInt:
      return 2;
    case kTypeLong:
    case kTypeReal:
      return 4;
    default:
      return 0;
  }
}

// The variables of one batch in wire order: 1-byte, then 2-byte, then 4-byte ones, each group
// in list order.
struct RandomBatch {
  // Index 0, 1 and 2 hold the 1-, 2- and 4-byte variables. The pointers do not own, so the list
  // must keep its variables alive while the batch is used.
  std::vector<ControllerVariable*> vars[3];
  std::vector<uint16_t> addresses;
  int32_t Count(int group) const { return static_cast<int32_t>(vars[group].size()); }
  // One bit, two words and one real give 1 + 2 * 2 + 4 = 9 bytes.
  int32_t ValueBytes() const { return Count(0) + 2 * Count(1) + 4 * Count(2); }

  // Takes the list entries from first up to but not including last. Null entries and types of
  // width 0 are left out, so a batch may hold fewer variables than the range has entries.
  RandomBatch(const ControllerVariableList& list, int32_t first, int32_t last) {
    for (int32_t k = first; k < last; ++k) {
      ControllerVariable* var = list[k].get();
      const int width = var != nullptr ? TransferWidth(var->Typ()) : 0;
      if (width > 0) vars[width == 1 ? 0 : width == 2 ? 1 : 2].push_back(var);
    }
    // The addresses are gathered only after the grouping, so that address k belongs to the k-th
    // variable in wire order and not in list order.
    for (const auto& group : vars)
      for (const ControllerVariable* var : group)
        addresses.push_back(static_cast<uint16_t>(var->RealAddress()));
  }
};

// Stops at the first success. After a failure the client's error is the one left by the last try;
// with tries at 0 nothing is called and the result is false.
template <typename Read>
bool Retry(int tries, Read read_once) {
  for (int i = 0; i < tries; ++i)
    if (read_once()) return true;
  return false;
}

// Request data of a random access: the three counts, then the addresses.
size_t PutRandomHead(uint8_t* out, int32_t count1, int32_t count2, int32_t count4,
                     std::span<const uint16_t> addresses, int64_t n) {
  // The caller provides room for 6 + 2 * n bytes. With n at 0 only the counts are written,
  // whatever they say, which lets the padding in ReadRandom place the addresses itself.
  PutU16LE(out, static_cast<uint16_t>(count1));
  PutU16LE(out + 2, static_cast<uint16_t>(count2));
  PutU16LE(out + 4, static_cast<uint16_t>(count4));
  for (int64_t k = 0; k < n; ++k) PutU16LE(out + 6 + 2 * k, addresses[k]);
  return static_cast<size_t>(6 + 2 * n);
}

}  // namespace

// The way out for requests without padding; ReadRandom calls the client directly because it has
// padding to pass.
bool ControllerCommands::Request(uint8_t command, std::span<const uint8_t> data,
                                 AnswerShape expected) {
  return client_.Request(command, data, expected);
}

// Called after an exchange that succeeded and so left no error behind. When the request itself
// failed, the callers return false and keep the client's own reason.
bool ControllerCommands::BadAnswer(const std::string& why) {
  client_.SetLastError(ExchangeErrorKind::kBadAnswer, why);
  return false;
}

bool ControllerCommands::Connect() {
  if (!Ping()) return false;
  // The answer's address is known only until the next request clears it. From here on requests go
  // to this one address instead of being broadcast, unless the direct connection is on.
  client_.SetControllerIp(client_.AnswerIp());
  return true;
}

bool ControllerCommands::SendCommand(uint8_t command) {
  return Request(command, {}, AnswerShape::Any());
}

bool ControllerCommands::FlashInit(uint8_t sector_flags, uint8_t clear_plc_var) {
  const uint8_t data[2] = {sector_flags, clear_plc_var};
  // The longer wait applies to this one command. It is put back before the result is returned, so
  // a failed command does not leave it behind.
  const int32_t saved = client_.WaitTime();
  client_.SetWaitTime(kFlashInitWaitTime);
  const bool result = Request(kFlashInit, data, AnswerShape::Any());
  client_.SetWaitTime(saved);
  return result;
}

bool ControllerCommands::ReadStatus(SystemStatus& sys_status, PlcStatus& plc_status) {
  if (!Request(kReadStatus, {}, AnswerShape::Exactly(kStatusSize))) return false;
  const std::vector<uint8_t> a = client_.AnswerData();
  // The client does not test the answer's length during discovery, so it is checked again before
  // the bytes are indexed.
  if (a.size() < kStatusSize) return BadAnswer("short status answer");
  // The byte is compared with the highest accepted enum value before the cast, so no number
  // outside the known states gets into the enum.
  if (a[0] > static_cast<uint8_t>(SystemStatus::kNone))
    return BadAnswer("system status " + std::to_string(a[0]) + " out of range");
  sys_status = static_cast<SystemStatus>(a[0]);
  // sys_status is already set at this point: a bad second byte makes the call fail with only the
  // first output changed.
  if (a[1] > static_cast<uint8_t>(PlcStatus::kNone))
    return BadAnswer("PLC status " + std::to_string(a[1]) + " out of range");
  plc_status = static_cast<PlcStatus>(a[1]);
  return true;
}

bool ControllerCommands::CheckRunning() {
  SystemStatus sys = SystemStatus::kNone;
  PlcStatus plc = PlcStatus::kNone;
  // Only a failed read is repeated, not a status other than the wanted one. Each ReadStatus makes
  // up to retries + 1 attempts of its own, so with 2 retries a silent controller is sent 3 * 3 = 9
  // requests.
  if (!Retry(client_.Retries() + 1, [&] { return ReadStatus(sys, plc); })) return false;
  if (sys == SystemStatus::kKernel && plc == PlcStatus::kRun) return true;
  return BadAnswer("system status " + std::to_string(static_cast<int>(sys)) + ", PLC status " +
                   std::to_string(static_cast<int>(plc)));
}

bool ControllerCommands::ReadLoaderHeader(LoaderHeader& header) {
  if (!Request(kReadLoaderHeader, {}, AnswerShape::Exactly(LoaderHeader::kWireSize))) return false;
  const std::vector<uint8_t> a = client_.AnswerData();
  if (a.size() < LoaderHeader::kWireSize) return BadAnswer("short loader header");
  header = LoaderHeader::FromBytes(a.data());
  return true;
}

bool ControllerCommands::ReadKernelHeader(KernelHeader& header) {
  if (!Request(kReadKernelHeader, {}, AnswerShape::Exactly(KernelHeader::kWireSize))) return false;
  const std::vector<uint8_t> a = client_.AnswerData();
  if (a.size() < KernelHeader::kWireSize) return BadAnswer("short kernel header");
  header = KernelHeader::FromBytes(a.data());
  // The model and the start address change together, and only after a complete header.
  // ReadCodeHeader, ReadCodeHeaderShort and IsValidCodeHeader work from these two fields.
  model_ = header.model;
  code_start_address_ = header.model < 10 ? kCodeStartOldModels : header.plc_head_adr;
  kernel_header_read_ = true;
  return true;
}

bool ControllerCommands::CheckModel() {
  KernelHeader header;
  if (!Retry(kHeaderTries, [&] { return ReadKernelHeader(header); })) return false;
  // Models 0 to 3 and 5 to 9 are refused here, although ReadKernelHeader has already recorded
  // them.
  if (header.model == 4 || header.model >= 10) return true;
  return BadAnswer("model " + std::to_string(header.model));
}

bool ControllerCommands::ReadBlock(uint8_t command, uint16_t address, uint16_t block_size,
                                   std::span<uint8_t> data) {
  // Both reads share this layout: two bytes of address, or of segment number for code, then two
  // bytes of block size.
  uint8_t request[4];
  PutU16LE(request, address);
  PutU16LE(request + 2, block_size);
  if (!Request(command, request, AnswerShape::Exactly(block_size))) return false;
  const std::vector<uint8_t> a = client_.AnswerData();
  // A data span smaller than the block gets only its first bytes. The result depends on the
  // answer's length alone, so such a call still returns true.
  std::copy_n(a.begin(), std::min(a.size(), data.size()), data.begin());
  return a.size() >= block_size;
}

bool ControllerCommands::WriteBlock(uint8_t command, uint16_t address, uint16_t block_size,
                                    std::span<const uint8_t> data) {
  // The block must lie within the caller's data, and with its 4-byte head within one request. The
  // check comes before the copy into the fixed buffer and sets no client error.
  if (block_size > data.size() || 4 + block_size > kQLinkMaxRequestData) return false;
  uint8_t request[kQLinkMaxRequestData];
  PutU16LE(request, address);
  PutU16LE(request + 2, block_size);
  std::copy_n(data.begin(), block_size, request + 4);
  return Request(command, std::span(request, 4u + block_size), AnswerShape::Any());
}

bool ControllerCommands::ReadCode(uint16_t segment, uint16_t block_size, std::span<uint8_t> data) {
  return ReadBlock(kReadCode, segment, block_size, data);
}

bool ControllerCommands::WriteCode(uint16_t segment, uint16_t block_size,
                                   std::span<const uint8_t> data) {
  return WriteBlock(kWriteCode, segment, block_size, data);
}

bool ControllerCommands::ReadData(uint16_t address, uint16_t block_size, std::span<uint8_t> data) {
  return ReadBlock(kReadData, address, block_size, data);
}

bool ControllerCommands::WriteData(uint16_t address, uint16_t block_size,
                                   std::span<const uint8_t> data) {
  return WriteBlock(kWriteData, address, block_size, data);
}

bool ControllerCommands::ReadCodeToStream(int32_t address, int32_t size, MemoryStream* stream) {
  // Negative values are refused before the divisions below, which would otherwise yield wrong
  // segment numbers.
  if (stream == nullptr || address < 0 || size < 0) return false;
  stream->Clear();
  // Reads whole segments from their start and drops what lies before the address. Address 300 with
  // size 500 ends at 800, so segments 1 to 3 are read with 256, 256 and 32 bytes; the first 44 are
  // skipped, which leaves 212 + 256 + 32 = 500. The 64-bit type keeps address + size from
  // overflowing.
  const int64_t end = static_cast<int64_t>(address) + size;
  const int64_t first = address / kCodeSegmentSize;
  const int64_t last = end / kCodeSegmentSize;
  const int64_t count = last - first + 1;
  const int64_t offset = address % kCodeSegmentSize;
  bool cancel = false;
  uint8_t block[kCodeSegmentSize];
  for (int64_t i = 0; i < count && !cancel; ++i) {
    // The last block ends where the range does; on a segment boundary it is empty.
    const int64_t block_size = i < count - 1 ? kCodeSegmentSize : end - kCodeSegmentSize * last;
    if (block_size > 0) {
      if (!ReadCode(static_cast<uint16_t>(first + i), static_cast<uint16_t>(block_size), block))
        return false;
      // Only the first segment has bytes in front of the range. Within a single segment the block
      // still starts at the segment's beginning: address 16 with size 16 reads 32 bytes and keeps
      // the last 16.
      const int64_t from = i == 0 ? offset : 0;
      if (block_size > from) stream->Write(block + from, static_cast<size_t>(block_size - from));
    }
    // The handler may set cancel, which ends the loop after the current block.
    client_.ReportProgress(static_cast<uint32_t>(i + 1), static_cast<uint32_t>(count), cancel,
                           static_cast<uint32_t>(size));
  }
  // A cancel counts as a failure even if it came with the last block. The stream then keeps what
  // was read, with its position at the end.
  if (cancel) return false;
  stream->SetPosition(0);
  return true;
}

bool ControllerCommands::ReadDataToStream(int32_t address, int32_t size, MemoryStream* stream) {
  if (stream == nullptr || size < 0) return false;
  stream->Clear();
  // Rounded up: 250 bytes take 3 blocks of 100, 100 and 50. Size 0 gives no blocks, so the call
  // succeeds with an empty stream and sends nothing.
  const int32_t count = (size + kDataReadBlock - 1) / kDataReadBlock;
  bool cancel = false;
  uint8_t block[kDataReadBlock];
  for (int32_t i = 0; i < count && !cancel; ++i) {
    const int32_t block_size = i < count - 1 ? kDataReadBlock : size - kDataReadBlock * (count - 1);
    // Data addresses are 16-bit and wrap.
    const auto at = static_cast<uint16_t>(address + kDataReadBlock * i);
    if (!ReadData(at, static_cast<uint16_t>(block_size), block)) return false;
    stream->Write(block, static_cast<size_t>(block_size));
    client_.ReportProgress(static_cast<uint32_t>(i + 1), static_cast<uint32_t>(count), cancel,
                           static_cast<uint32_t>(size));
  }
  if (cancel) return false;
  // Rewound so that the caller reads from the first byte; writing left the position at the end.
  stream->SetPosition(0);
  return true;
}

bool ControllerCommands::SendStream(uint32_t address, const MemoryStream* stream, bool code) {
  if (stream == nullptr) return false;
  // The whole stream is sent, whatever its position. The span refers to the stream's own memory,
  // so the stream must not change during the transfer, not even from a progress handler.
  const auto bytes = stream->Bytes();
  const size_t size = bytes.size();
  const size_t count = (size + kCodeSegmentSize - 1) / kCodeSegmentSize;
  bool cancel = false;
  uint32_t written = 0;
  for (size_t i = 0; i < count && !cancel; ++i) {
    // 600 bytes go out as 256, 256 and 88. An empty stream has no blocks and counts as sent.
    const size_t block = i < count - 1 ? kCodeSegmentSize : size - kCodeSegmentSize * (count - 1);
    const auto part = bytes.subspan(i * kCodeSegmentSize, block);
    // Code blocks count up in segments, data blocks in bytes. The division drops the low eight
    // bits of a code address, so a code transfer begins on a segment boundary.
    const bool ok = code ? WriteCode(static_cast<uint16_t>(address / kCodeSegmentSize + i),
                                     static_cast<uint16_t>(block), part)
                         : WriteData(static_cast<uint16_t>(address + kCodeSegmentSize * i),
                                     static_cast<uint16_t>(block), part);
    if (ok) ++written;
    // Progress is reported before the failure is returned, so the handler also sees the block that
    // failed, with the count not moved on.
    client_.ReportProgress(written, static_cast<uint32_t>(count), cancel,
                           static_cast<uint32_t>(size));
    if (!ok) return false;
  }
  return !cancel;
}

bool ControllerCommands::SendCodeStream(uint32_t address, const MemoryStream* stream) {
  return SendStream(address, stream, true);
}

bool ControllerCommands::SendDataStream(uint32_t address, const MemoryStream* stream) {
  return SendStream(address, stream, false);
}

bool ControllerCommands::ReadCodeHeader(CodeHeader& header) {
  MemoryStream stream;
  if (!ReadCodeToStream(static_cast<int32_t>(code_start_address_), CodeHeader::kWireSize, &stream))
    return false;
  // A successful read has put exactly kWireSize bytes into the stream, which is what FromBytes is
  // given to decode.
  header = CodeHeader::FromBytes(stream.Bytes().data());
  return true;
}

bool ControllerCommands::ReadCodeHeaderShort(CodeHeaderShort& header) {
  MemoryStream stream;
  if (!ReadCodeToStream(static_cast<int32_t>(code_start_address_), CodeHeaderShort::kWireSize,
                        &stream))
    return false;
  header = CodeHeaderShort::FromBytes(stream.Bytes().data());
  return true;
}

bool ControllerCommands::IsValidCodeHeader(const CodeHeaderShort& header) const {
  // The expected magic depends on the recorded model. Before a kernel header was read the model is
  // 0, so the old magic is the one compared.
  return header.empty == 0 &&
         header.magic == (model_ < 10 ? kCodeHeaderMagicOld : kCodeHeaderMagicNew);
}

bool ControllerCommands::CheckCode() {
  CodeHeaderShort header;
  if (!Retry(kHeaderTries, [&] { return ReadCodeHeaderShort(header); })) return false;
  // A header that was read but does not fit is not asked for again; its two fields go into the
  // error text.
  if (IsValidCodeHeader(header)) return true;
  return BadAnswer("code header with empty " + std::to_string(header.empty) + ", magic " +
                   std::to_string(header.magic));
}

bool ControllerCommands::CheckDateNotChanged() {
  CodeHeaderShort header;
  // An unreadable or invalid header gives false and leaves the recorded date as it was.
  if (!Retry(kHeaderTries, [&] { return ReadCodeHeaderShort(header); }) ||
      !IsValidCodeHeader(header))
    return false;
  // Compared before it is overwritten. A changed date is therefore reported once: the next call
  // with the same header returns true.
  const bool unchanged = transfer_date_ == header.transfer_date;
  transfer_date_ = header.transfer_date;
  return unchanged;
}

bool ControllerCommands::KsrMessages(int32_t& block_size, std::span<uint8_t> data) {
  // block_size is the length to send on entry and the length announced by the controller on
  // return. Two bytes of the request are kept for the length itself.
  if (block_size < 0 || static_cast<size_t>(block_size) > data.size() ||
      block_size > kQLinkMaxRequestData - 2)
    return false;
  uint8_t request[kQLinkMaxRequestData];
  PutU16LE(request, static_cast<uint16_t>(block_size));
  std::copy_n(data.begin(), block_size, request + 2);
  if (!Request(kKsrMessages, std::span(request, 2u + static_cast<size_t>(block_size)),
               AnswerShape::Any()))
    return false;
  const std::vector<uint8_t> a = client_.AnswerData();
  // An answer that holds no more than the length word counts as a failure.
  if (a.size() <= 2) return false;
  const uint16_t m = GetU16LE(a.data());
  // Overwritten as soon as the length is known, so the caller's value changes even if the next
  // check fails.
  block_size = m;
  if (m > a.size()) return false;
  // Bytes past the answer read as 0.
  const size_t n = std::min<size_t>(m, data.size());
  for (size_t i = 0; i < n; ++i) data[i] = 2 + i < a.size() ? a[2 + i] : 0;
  return true;
}

bool ControllerCommands::ReadRandom(int32_t count1, int32_t count2, int32_t count4,
                                    std::span<const uint16_t> addresses, std::span<uint8_t> data) {
  if (count1 < 0 || count2 < 0 || count4 < 0) return false;
  const int64_t n = static_cast<int64_t>(count1) + count2 + count4;
  // Each element costs two request bytes after the 6-byte head, and the check keeps the fixed
  // buffer from overflowing. The sum is 64-bit because three large counts could exceed 32 bits.
  if (n > static_cast<int64_t>(addresses.size()) || 6 + 2 * n > kQLinkMaxRequestData) return false;
  uint8_t request[kQLinkMaxRequestData];
  const size_t length = PutRandomHead(request, count1, count2, count4, addresses, n);
  // The exact answer length: 0, 3 and 1 elements give 3 * 2 + 4 = 10 bytes.
  const int64_t values = static_cast<int64_t>(count1) + 2 * count2 + 4 * count4;

  // Pads repeat the first element of the narrowest width present, right behind the elements
  // of that width: a controller answers them as surely as that element, whatever else lies
  // in its memory.
  const int32_t counts[3] = {count1, count2, count4};
  // With no elements at all the group is -1 and the request goes out without padding.
  const int group = count1 > 0 ? 0 : count2 > 0 ? 1 : count4 > 0 ? 2 : -1;
  const int width = group < 0 ? 0 : 1 << group;
  RequestPadding padding;
  if (group >= 0) {
    padding.answer_bytes = width;
    // A pad takes two bytes of address in the request and one element width in the answer. The
    // tighter of the two limits counts, and a negative rest becomes 0.
    padding.max_pads = static_cast<int>(
        std::max<int64_t>(0, std::min<int64_t>((kQLinkMaxRequestData - 6 - 2 * n) / 2,
                                               (kQLinkMaxFrameL - 2 - values) / width)));
    // The lambda refers to locals of this call. That holds because the client builds its padded
    // frames before Request returns.
    padding.data = [&](int pads) {
      int32_t padded[3] = {count1, count2, count4};
      padded[group] += pads;
      std::vector<uint8_t> out(length + 2 * static_cast<size_t>(pads));
      // Writes the raised counts only; the addresses follow in three parts below.
      PutRandomHead(out.data(), padded[0], padded[1], padded[2], {}, 0);
      // The groups before the padded one are empty: its elements come first.
      const auto own = static_cast<size_t>(counts[group]);
      // With counts 0, 3, 1 and two pads the counts become 0, 5, 1 and the addresses a0 a1 a2 a0
      // a0 a3. The pads have to stand inside their group, or the controller would read the later
      // addresses with the wrong width.
      std::copy_n(request + 6, 2 * own, out.data() + 6);
      for (int k = 0; k < pads; ++k) std::copy_n(request + 6, 2, out.data() + 6 + 2 * (own + k));
      std::copy(request + 6 + 2 * own, request + length, out.data() + 6 + 2 * (own + pads));
      return out;
    };
  }
  if (!client_.Request(kReadRandom, std::span(request, length),
                       AnswerShape::Exactly(static_cast<int>(values)),
                       group >= 0 ? &padding : nullptr))
    return false;
  std::vector<uint8_t> a = client_.AnswerData();
  // The pads' values are cut out so that the caller gets the layout it asked for. In the example
  // above the answer has 14 bytes, and the four from offset 6 are removed.
  if (const int pads = client_.AnswerPads(); pads > 0) {
    const auto own = static_cast<ptrdiff_t>(counts[group]) * width;
    a.erase(a.begin() + own, a.begin() + own + static_cast<ptrdiff_t>(pads) * width);
  }
  std::copy_n(a.begin(), std::min(a.size(), data.size()), data.begin());
  return true;
}

bool ControllerCommands::WriteRandom(int32_t count1, int32_t count2, int32_t count4,
                                     std::span<const uint16_t> addresses,
                                     std::span<const uint8_t> data) {
  if (count1 < 0 || count2 < 0 || count4 < 0) return false;
  const int64_t n = static_cast<int64_t>(count1) + count2 + count4;
  const int64_t values = static_cast<int64_t>(count1) + 2 * count2 + 4 * count4;
  // Addresses and values share one request, so fewer elements fit than in a read. All limits are
  // checked before anything is copied.
  if (n > static_cast<int64_t>(addresses.size()) || values > static_cast<int64_t>(data.size()) ||
      6 + 2 * n + values > kQLinkMaxRequestData)
    return false;
  uint8_t request[kQLinkMaxRequestData];
  const size_t head = PutRandomHead(request, count1, count2, count4, addresses, n);
  std::copy_n(data.begin(), values, request + head);
  return Request(kWriteRandom, std::span(request, head + static_cast<size_t>(values)),
                 AnswerShape::Any());
}

bool ControllerCommands::ReadVars(const ControllerVariableList* list) {
  if (list == nullptr) return false;
  // An empty list succeeds without a request. If a batch fails, the variables of the batches
  // before it already have their new values.
  for (int32_t first = 0; first < list->Count(); first += kReadVarsBatch) {
    const RandomBatch batch(*list, first, std::min(first + kReadVarsBatch, list->Count()));
    std::vector<uint8_t> values(static_cast<size_t>(batch.ValueBytes()));
    if (!ReadRandom(batch.Count(0), batch.Count(1), batch.Count(2), batch.addresses, values))
      return false;
    const uint8_t* p = values.data();
    // The values come in the order of the groups, so one pointer runs through all three loops. A
    // different loop order would assign values to the wrong variables.
    for (ControllerVariable* var : batch.vars[0]) var->SetControllerValue(*p++);
    for (ControllerVariable* var : batch.vars[1]) {
      var->SetControllerValue(GetU16LE(p));
      p += 2;
    }
    for (ControllerVariable* var : batch.vars[2]) {
      var->SetControllerValue(static_cast<int32_t>(GetU32LE(p)));
      p += 4;
    }
  }
  return true;
}

bool ControllerCommands::WriteVars(const ControllerVariableList* list) {
  // Unlike ReadVars, an empty list is a failure here.
  if (list == nullptr || list->Count() == 0) return false;
  for (int32_t first = 0; first < list->Count(); first += kWriteVarsBatch) {
    const int32_t last = std::min(first + kWriteVarsBatch, list->Count());
    const RandomBatch batch(*list, first, last);
    // Sized by the same groups that the loops below go through, so the pointer ends exactly at the
    // end of the buffer.
    std::vector<uint8_t> values(static_cast<size_t>(batch.ValueBytes()));
    uint8_t* p = values.data();
    for (const ControllerVariable* var : batch.vars[0])
      *p++ = static_cast<uint8_t>(var->ControllerValue());
    for (const ControllerVariable* var : batch.vars[1]) {
      PutU16LE(p, static_cast<uint16_t>(var->ControllerValue()));
      p += 2;
    }
    for (const ControllerVariable* var : batch.vars[2]) {
      PutU32LE(p, static_cast<uint32_t>(var->ControllerValue()));
      p += 4;
    }
    const bool ok =
        WriteRandom(batch.Count(0), batch.Count(1), batch.Count(2), batch.addresses, values);
    // Refused or not, the batch's writes are not repeated on their own.
    for (int32_t k = first; k < last; ++k)
      if (const auto& var = (*list)[k]) var->SetWriteReq(false);
    // Later batches are not sent after a failure, and their variables keep their write requests.
    if (!ok) return false;
  }
  return true;
}

bool ControllerCommands::WriteVar(ControllerVariable* var, const Variant& value) {
  if (var == nullptr) return false;
  // If the conversion throws, nothing has been sent and the write request stays set.
  const int32_t v = ValueToControllerValue(value, var->Typ()).ToInt32();
  const auto size = static_cast<uint16_t>(TransferWidth(var->Typ()));
  uint8_t bytes[4];
  // The lowest byte comes first, so the first size bytes are the value in its narrower type: -2 is
  // FE FF FF FF, and a word sends FE FF.
  PutU32LE(bytes, static_cast<uint32_t>(v));
  const bool result =
      WriteData(static_cast<uint16_t>(var->RealAddress()), size, std::span(bytes, size));
  var->SetWriteReq(false);
  return result;
}

bool ControllerCommands::DetectControllers(std::vector<std::string>& nads,
                                           std::vector<std::string>& ips, int32_t timeout_ms) {
  // The ping runs with borrowed client settings, which are saved here and put back below.
  const int32_t saved_nad = client_.ControllerNad();
  const std::string saved_ip = client_.ControllerIp();
  const int32_t saved_wait = client_.WaitTime();
  const int32_t saved_retries = client_.Retries();
  client_.SetControllerNad(0);
  // Needed on its own, because setting the NAD clears the address only when the NAD changes.
  // Without an address the ping is broadcast.
  client_.SetControllerIp("");
  client_.BeginDiscovery();
  client_.SetWaitTime(timeout_ms);
  // One attempt is enough: discovered controllers do not end the wait, so answers are gathered
  // until the time is over. A repeat would only collect them again.
  client_.SetRetries(0);
  SendCommand(kPing);  // the answers are the result, not the ping's own outcome
  client_.EndDiscovery(nads, ips);
  // The NAD goes back before the address, since changing the NAD clears the address.
  client_.SetControllerNad(saved_nad);
  client_.SetControllerIp(saved_ip);
  client_.SetRetries(saved_retries);
  client_.SetWaitTime(saved_wait);
  return true;
}

bool ControllerCommands::ReadPasswordCrc(uint16_t& crc) {
  if (!Ping()) return false;
  const std::vector<uint8_t> a = client_.AnswerData();
  // A ping answer holds either the two checksum bytes or nothing, and nothing is reported as 0.
  // With another length crc stays untouched.
  if (a.size() == 2) {
    crc = GetU16LE(a.data());
  } else if (a.empty()) {
    crc = 0;
  } else {
    return BadAnswer("ping answer of " + std::to_string(a.size()) + " bytes");
  }
  return true;
}
