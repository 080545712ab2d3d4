#include "vemtasim/lib/SimController.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>

#include "protocol/CodeMemory.h"
#include "protocol/LittleEndian.h"
#include "protocol/QLinkCodec.h"
#include "vemtasim/lib/SimBytes.h"
#include "vemtasim/lib/SimZip.h"

namespace {

constexpr size_t DataMemorySize = 0x10000;
constexpr int MaxAnswerData = QLinkMaxFrameL - 2;
constexpr uint32_t FileEntrySize = 46;
constexpr uint32_t FileNameField = 32;
constexpr uint8_t ssLoaderCode = static_cast<uint8_t>(SystemStatus::kLoader);
constexpr uint8_t ssKernelCode = static_cast<uint8_t>(SystemStatus::kKernel);
constexpr uint8_t psStopCode = static_cast<uint8_t>(PlcStatus::kStop);
constexpr uint8_t psRunCode = static_cast<uint8_t>(PlcStatus::kRun);

int64_t TimeFromDosDateTime(uint32_t D) {
  std::tm tm{};
  tm.tm_year = static_cast<int>((D >> 25) & 0x7F) + 80;
  tm.tm_mon = static_cast<int>((D >> 21) & 0x0F) - 1;
  tm.tm_mday = static_cast<int>((D >> 16) & 0x1F);
  tm.tm_hour = static_cast<int>((D >> 11) & 0x1F);
  tm.tm_min = static_cast<int>((D >> 5) & 0x3F);
  tm.tm_sec = static_cast<int>(D & 0x1F) * 2;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Double to the controller's integer pattern: nearest integer, then the low bits.
uint32_t IntegerPattern(double V) {
  const double r = std::nearbyint(V);
  if (!(r > -9.2e18 && r < 9.2e18)) return 0;  // NaN or beyond any register
  return static_cast<uint32_t>(static_cast<int64_t>(r));
}

}  // namespace

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint32_t DosDateTimeFromTime(int64_t UnixSeconds) {
  std::time_t t = static_cast<std::time_t>(UnixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  const uint32_t year = static_cast<uint32_t>(std::clamp(tm.tm_year - 80, 0, 127));
  const uint32_t date =
      (year << 9) | (static_cast<uint32_t>(tm.tm_mon + 1) << 5) | static_cast<uint32_t>(tm.tm_mday);
  const uint32_t time = (static_cast<uint32_t>(tm.tm_hour) << 11) |
                        (static_cast<uint32_t>(tm.tm_min) << 5) |
                        static_cast<uint32_t>(std::min(tm.tm_sec, 59) / 2);
  return (date << 16) | time;
}

bool ParseRequestFrame(const uint8_t* Buf, size_t Count, SimRequest& Request) {
  // Smallest request: the 14 framing bytes plus command and password CRC.
  if (Count < 19 || Buf[0] != 0xAA || Buf[1] != 0x55) return false;
  const uint16_t L = GetU16LE(Buf + 2);
  if (L < 5 || L > QLinkMaxRequestData + 5 || Count < static_cast<size_t>(L) + 14) return false;
  if (CalcBufCRC(Buf, L + 12, 0) != GetU16LE(Buf + 12 + L)) return false;
  Request.SenderNAD = static_cast<int32_t>(GetU32LE(Buf + 4));
  Request.ReceiverNAD = static_cast<int32_t>(GetU32LE(Buf + 8));
  Request.Direction = Buf[12];
  Request.MsgType = Buf[13];
  Request.Command = Buf[14];
  Request.Data.assign(Buf + 15, Buf + 10 + L);
  Request.PasswordCRC = GetU16LE(Buf + 10 + L);
  return true;
}

SimController::SimController(const SimControllerConfig& Config, SimClock Clock)
    : nad_(Config.NAD),
      clock_(std::move(Clock)),
      model_(Config.Model),
      plc_head_adr_(Config.PlcHeadAdr),
      password_(Config.Password),
      password_crc_(CalcStrCRC(Config.Password, 0)),
      alc_text_(Config.AlcText.empty() ? DemoAlcText() : Config.AlcText),
      alc_entry_name_(Config.AlcEntryName),
      transfer_date_(Config.TransferDate ? Config.TransferDate : DosDateTimeFromTime(NowSeconds())),
      sys_status_(ssKernelCode),
      plc_status_(psRunCode),
      data_(DataMemorySize, 0) {
  LayOut(alc_text_);
  BuildProgram();
}

void SimController::LayOut(const std::string& AlcText) {
  layout_ = LayOutVariables(AlcText, nad_);
}

uint32_t SimController::CodeHeaderAddr() const {
  std::lock_guard lock(lock_);
  return model_ < 10 ? SimCodeHeaderAddrOld : plc_head_adr_;
}

void SimController::BuildProgram() {
  code_.clear();
  const uint32_t headAddr = model_ < 10 ? SimCodeHeaderAddrOld : plc_head_adr_;

  std::vector<SimZipEntry> zipEntries{{alc_entry_name_, alc_text_}};
  if (shape_.TwoEntryArchive) zipEntries.push_back({"readme.txt", "Second entry.\r\n"});
  alc_archive_ = BuildZipArchive(zipEntries, transfer_date_, shape_.CorruptArchiveCrc);

  std::vector<SimFileEntry> files = shape_.EntriesBefore;
  files.push_back({shape_.AlcName, shape_.AlcNameLength,
                   std::string(alc_archive_.begin(), alc_archive_.end()), shape_.AlcSize});

  // The table follows the header unaligned and the files follow the table, so the
  // client's reads start and end inside segments as they do on real controllers.
  file_table_addr_ = headAddr + CodeHeader::WireSize + 2;
  uint32_t fileAddr = file_table_addr_ + static_cast<uint32_t>(files.size()) * FileEntrySize;
  std::vector<uint8_t> table;
  for (const SimFileEntry& f : files) {
    fileAddr = (fileAddr + 3) & ~3u;
    uint8_t name[FileNameField]{};
    std::memcpy(name, f.Name.data(), std::min<size_t>(f.Name.size(), FileNameField));
    table.insert(table.end(), name, name + FileNameField);
    PutLE(table, f.NameLength < 0 ? f.Name.size() : static_cast<size_t>(f.NameLength), 2);
    PutLE(table, fileAddr, 4);
    PutLE(table, f.Size < 0 ? f.Content.size() : static_cast<uint64_t>(f.Size), 4);
    PutLE(table, 0, 4);
    WriteCode(fileAddr, reinterpret_cast<const uint8_t*>(f.Content.data()), f.Content.size());
    fileAddr += static_cast<uint32_t>(f.Content.size());
  }
  WriteCode(file_table_addr_, table.data(), table.size());

  CodeHeader h{};
  h.empty = shape_.HeaderEmpty;
  h.magic = shape_.HeaderMagic >= 0 ? static_cast<uint16_t>(shape_.HeaderMagic)
            : model_ < 10           ? CodeHeaderMagicOld
                                    : CodeHeaderMagicNew;
  h.alloc_crc = CalcBufCRC(alc_archive_.data(), static_cast<int>(alc_archive_.size()), 0);
  h.transfer_date = transfer_date_;
  h.total_size = fileAddr - headAddr;
  h.file_size = static_cast<uint32_t>(alc_archive_.size());
  h.task_count = 1;
  h.autostart = 1;
  h.file_adr = file_table_addr_;
  h.file_count = static_cast<uint16_t>(shape_.FileCount >= 0 ? shape_.FileCount : files.size());
  uint8_t head[CodeHeader::WireSize];
  h.ToBytes(head);
  h.crc = CalcBufCRC(head + 6, CodeHeader::WireSize - 6, 0);
  h.ToBytes(head);
  WriteCode(headAddr, head, sizeof head);
}

std::vector<uint8_t> SimController::KernelHeaderBytes() const {
  KernelHeader k{};
  k.major_version = 3;
  k.minor_version = 7;
  k.magic = 0x4B52;
  k.kernel_size = 0x18000;
  k.transfer_date = transfer_date_;
  k.model = model_;
  k.plc_head_adr = model_ < 10 ? 0 : plc_head_adr_;
  k.ksr_baudrate = 38400 / 100;
  k.release = 1;
  k.nad_alias = static_cast<uint32_t>(nad_);
  std::vector<uint8_t> b(KernelHeader::WireSize);
  k.ToBytes(b.data());
  return b;
}

std::vector<uint8_t> SimController::LoaderHeaderBytes() const {
  LoaderHeader l{};
  l.major_version = 1;
  l.minor_version = 4;
  l.signature = 0x4C4F4144;
  l.serial = 100000u + static_cast<uint32_t>(nad_);
  std::vector<uint8_t> b(LoaderHeader::WireSize);
  l.ToBytes(b.data());
  return b;
}

void SimController::WriteCode(uint32_t Address, const uint8_t* Bytes, size_t Count) {
  for (size_t i = 0; i < Count; ++i) {
    const uint32_t a = Address + static_cast<uint32_t>(i);
    auto [it, added] = code_.try_emplace(a >> 8);
    if (added) it->second.fill(0xFF);
    it->second[a & 0xFF] = Bytes[i];
  }
}

void SimController::ReadCode(uint32_t Address, uint8_t* Bytes, size_t Count) const {
  for (size_t i = 0; i < Count; ++i) {
    const uint32_t a = Address + static_cast<uint32_t>(i);
    auto it = code_.find(a >> 8);
    Bytes[i] = it == code_.end() ? 0xFF : it->second[a & 0xFF];
  }
}

// Data addresses are 16 bits wide and wrap.
void SimController::ReadData(uint16_t Address, uint8_t* Bytes, size_t Count) const {
  for (size_t i = 0; i < Count; ++i) Bytes[i] = data_[(Address + i) & 0xFFFF];
}

void SimController::WriteData(uint16_t Address, const uint8_t* Bytes, size_t Count) {
  for (size_t i = 0; i < Count; ++i) data_[(Address + i) & 0xFFFF] = Bytes[i];
}

void SimController::WriteVarValue(const SimVariable& V, int Index, double Value) {
  uint32_t pattern;
  if (V.Kind == kSimReal) {
    const float f = static_cast<float>(Value);
    std::memcpy(&pattern, &f, 4);
  } else {
    pattern = IntegerPattern(Value);
  }
  uint8_t b[4];
  PutU32LE(b, pattern);
  WriteData(V.ElementAddress(Index), b, static_cast<size_t>(V.Width()));
}

double SimController::ReadVarValue(const SimVariable& V, int Index) const {
  uint8_t b[4]{};
  ReadData(V.ElementAddress(Index), b, static_cast<size_t>(V.Width()));
  const uint32_t pattern = GetU32LE(b);
  switch (V.Kind) {
    case kSimBit:
    case kSimWord:
      return pattern;
    case kSimInt:
      return static_cast<int16_t>(pattern);
    case kSimLong:
      return static_cast<int32_t>(pattern);
    case kSimReal: {
      float f;
      std::memcpy(&f, &pattern, 4);
      return f;
    }
    case kSimOther:
      break;
  }
  return 0;
}

void SimController::ApplyBehaviours() {
  if (behaviours_.empty()) return;
  const int64_t now = clock_();
  for (auto& [name, b] : behaviours_) {
    const SimVariable* v = layout_.Find(name);
    if (!v) continue;  // the program changed and no longer has it
    double value = 0;
    const int64_t phase = ((now - b.Start) % b.PeriodMs + b.PeriodMs) % b.PeriodMs;
    switch (b.Kind) {
      case Behaviour::Ramp:
        value = b.Low + (b.High - b.Low) * static_cast<double>(phase) / b.PeriodMs;
        break;
      case Behaviour::Square:
        value = phase < b.PeriodMs / 2 ? b.Low : b.High;
        break;
      case Behaviour::Trigger:
        if (now < b.NextDue) continue;
        // One firing however long nobody looked; the next falls on the original grid.
        b.NextDue += ((now - b.NextDue) / b.PeriodMs + 1) * b.PeriodMs;
        value = b.High;
        break;
    }
    for (int i = 0; i < std::max(v->ArrayCount, 1); ++i) WriteVarValue(*v, i, value);
  }
}

bool SimController::AddBehaviour(const std::string& Name, Behaviour B) {
  if (B.PeriodMs <= 0) return false;
  std::lock_guard lock(lock_);
  const SimVariable* v = layout_.Find(Name);
  if (!v || v->Width() == 0) return false;
  B.Start = clock_();
  B.NextDue = B.Start + B.PeriodMs;
  behaviours_.insert_or_assign(Name, B);
  return true;
}

bool SimController::SetRamp(const std::string& Name, int PeriodMs, double Low, double High) {
  return AddBehaviour(Name, {Behaviour::Ramp, PeriodMs, Low, High, 0, 0});
}

bool SimController::SetSquare(const std::string& Name, int PeriodMs, double Low, double High) {
  return AddBehaviour(Name, {Behaviour::Square, PeriodMs, Low, High, 0, 0});
}

bool SimController::SetTrigger(const std::string& Name, double Value, int EveryMs) {
  return AddBehaviour(Name, {Behaviour::Trigger, EveryMs, 0, Value, 0, 0});
}

void SimController::ClearBehaviours() {
  std::lock_guard lock(lock_);
  behaviours_.clear();
}

bool SimController::SetValue(const std::string& Name, double Value, int Index) {
  std::lock_guard lock(lock_);
  const SimVariable* v = layout_.Find(Name);
  if (!v || v->Width() == 0 || Index < 0 || Index >= std::max(v->ArrayCount, 1)) return false;
  WriteVarValue(*v, Index, Value);
  return true;
}

std::optional<double> SimController::Value(const std::string& Name, int Index) {
  std::lock_guard lock(lock_);
  ApplyBehaviours();
  const SimVariable* v = layout_.Find(Name);
  if (!v || v->Width() == 0 || Index < 0 || Index >= std::max(v->ArrayCount, 1))
    return std::nullopt;
  return ReadVarValue(*v, Index);
}

std::vector<uint8_t> SimController::ReadDataMemory(uint16_t Address, int Count) const {
  std::lock_guard lock(lock_);
  std::vector<uint8_t> b(static_cast<size_t>(std::max(Count, 0)));
  ReadData(Address, b.data(), b.size());
  return b;
}

void SimController::WriteDataMemory(uint16_t Address, const std::vector<uint8_t>& Bytes) {
  std::lock_guard lock(lock_);
  WriteData(Address, Bytes.data(), Bytes.size());
}

void SimController::SetFaults(const SimFaults& Faults) {
  std::lock_guard lock(lock_);
  faults_ = Faults;
}

SimFaults SimController::Faults() const {
  std::lock_guard lock(lock_);
  return faults_;
}

void SimController::SetAnswerOverride(uint8_t Command, uint8_t Direction,
                                      std::vector<uint8_t> Data) {
  std::lock_guard lock(lock_);
  overrides_[Command] = {Direction, std::move(Data)};
}

void SimController::ClearAnswerOverrides() {
  std::lock_guard lock(lock_);
  overrides_.clear();
}

void SimController::SetCodeShape(const SimCodeShape& Shape) {
  std::lock_guard lock(lock_);
  shape_ = Shape;
  BuildProgram();
}

void SimController::ChangeProgram(std::optional<std::string> NewAlcText,
                                  std::optional<uint32_t> NewDate) {
  std::lock_guard lock(lock_);
  if (NewDate) {
    transfer_date_ = *NewDate;
  } else {
    // The logger notices a change only by the date, so it must differ even when the
    // transfer happens within the same two-second step of the clock.
    const int64_t next = std::max(NowSeconds(), TimeFromDosDateTime(transfer_date_) + 2);
    transfer_date_ = DosDateTimeFromTime(next);
  }
  if (NewAlcText) {
    alc_text_ = NewAlcText->empty() ? DemoAlcText() : *NewAlcText;
    std::fill(data_.begin(), data_.end(), 0);
    LayOut(alc_text_);
  }
  BuildProgram();
}

uint32_t SimController::TransferDate() const {
  std::lock_guard lock(lock_);
  return transfer_date_;
}

uint32_t SimController::FileTableAddr() const {
  std::lock_guard lock(lock_);
  return file_table_addr_;
}

std::vector<uint8_t> SimController::AlcArchive() const {
  std::lock_guard lock(lock_);
  return alc_archive_;
}

std::string SimController::ParseError() const {
  std::lock_guard lock(lock_);
  return layout_.ParseError;
}

std::vector<SimVariable> SimController::Variables() const {
  std::lock_guard lock(lock_);
  return layout_.Vars;
}

uint8_t SimController::SysStatus() const {
  std::lock_guard lock(lock_);
  return sys_status_;
}

uint8_t SimController::PLCStatus() const {
  std::lock_guard lock(lock_);
  return plc_status_;
}

void SimController::SetStatus(uint8_t Sys, uint8_t PLC) {
  std::lock_guard lock(lock_);
  sys_status_ = Sys;
  plc_status_ = PLC;
}

uint64_t SimController::RequestCount(uint8_t Command) const {
  std::lock_guard lock(lock_);
  return request_count_[Command];
}

uint64_t SimController::TotalRequests() const {
  std::lock_guard lock(lock_);
  return total_requests_;
}

uint64_t SimController::AnswerCount() const {
  std::lock_guard lock(lock_);
  return answers_;
}

void SimController::ResetCounters() {
  std::lock_guard lock(lock_);
  request_count_.fill(0);
  total_requests_ = 0;
  answers_ = 0;
}

bool SimController::WaitForRequests(uint64_t Count, int TimeoutMs) const {
  std::unique_lock lock(lock_);
  return request_seen_.wait_for(lock, std::chrono::milliseconds(TimeoutMs),
                                [&] { return total_requests_ >= Count; });
}

std::vector<SimDatagram> SimController::HandleRequest(const SimRequest& Request) {
  std::vector<SimDatagram> out;
  {
    std::lock_guard lock(lock_);
    ++request_count_[Request.Command];
    ++total_requests_;
    const bool dropped = faults_.DropEvery > 0 && total_requests_ % faults_.DropEvery == 0;
    if (!faults_.Silent && !dropped) {
      std::vector<uint8_t> data;
      uint8_t direction;
      if (faults_.RefuseCode != 0) {
        direction = faults_.RefuseCode;
      } else if (auto it = overrides_.find(Request.Command); it != overrides_.end()) {
        direction = it->second.first;
        data = it->second.second;
      } else if (!password_.empty() && Request.Command != kPing &&
                 Request.PasswordCRC != password_crc_) {
        // The ping stays open: it is how a client learns which password CRC to send.
        direction = kBadPassword;
      } else {
        ApplyBehaviours();
        direction = Execute(Request, data);
        if (direction != kAcknowledge) data.clear();
      }
      out = Shape(direction, data, Request.SenderNAD);
      ++answers_;
    }
  }
  // Notified after the answer is ready, so a test that waited sees the answer's effects.
  request_seen_.notify_all();
  return out;
}

std::vector<SimDatagram> SimController::Shape(uint8_t Direction, const std::vector<uint8_t>& Data,
                                              int32_t ReceiverNAD) const {
  const int32_t sender = faults_.WrongSenderNAD != 0 ? faults_.WrongSenderNAD : nad_;
  std::vector<uint8_t> frame = BuildAnswerFrame(sender, ReceiverNAD, Direction, kCommandMessage,
                                                Data.data(), static_cast<int>(Data.size()));
  if (faults_.BadChecksum) frame[frame.size() - 2] ^= 0xFF;
  frame.insert(frame.begin(), static_cast<size_t>(std::max(faults_.GarbageCount, 0)),
               faults_.GarbageByte);
  const int delay = std::max(faults_.DelayMs, 0);
  if (!faults_.Split || frame.size() < 2) return {{delay, std::move(frame)}};
  const size_t at =
      faults_.SplitAt > 0 ? std::min<size_t>(faults_.SplitAt, frame.size() - 1) : frame.size() / 2;
  return {{delay, std::vector<uint8_t>(frame.begin(), frame.begin() + at)},
          {delay + std::max(faults_.SplitGapMs, 0),
           std::vector<uint8_t>(frame.begin() + at, frame.end())}};
}

uint8_t SimController::Execute(const SimRequest& Request, std::vector<uint8_t>& Answer) {
  const std::vector<uint8_t>& d = Request.Data;
  const bool kernel = sys_status_ == ssKernelCode;
  switch (Request.Command) {
    case kStartLoader:
      sys_status_ = ssLoaderCode;
      plc_status_ = psStopCode;
      return kAcknowledge;
    case kStartKernel:
      sys_status_ = ssKernelCode;
      return kAcknowledge;
    case kPing:
      if (!password_.empty()) PutLE(Answer, password_crc_, 2);
      return kAcknowledge;
    case kReadStatus:
      Answer = {sys_status_, plc_status_};
      return kAcknowledge;
    case kReadLoaderHeader:
      Answer = LoaderHeaderBytes();
      return kAcknowledge;
    case kReadKernelHeader:
      Answer = KernelHeaderBytes();
      return kAcknowledge;
    case kReadCode:
    case kWriteCode: {
      if (d.size() < 4) return kBadParameter;
      const uint32_t addr = static_cast<uint32_t>(GetU16LE(d.data())) << 8;
      const uint16_t size = GetU16LE(d.data() + 2);
      if (Request.Command == kWriteCode) {
        if (d.size() < 4u + size) return kBadParameter;
        WriteCode(addr, d.data() + 4, size);
        return kAcknowledge;
      }
      if (size > MaxAnswerData) return kBadParameter;
      Answer.resize(size);
      ReadCode(addr, Answer.data(), size);
      return kAcknowledge;
    }
    case kDataInit:
      if (!kernel) return kNoKernel;
      std::fill(data_.begin(), data_.end(), 0);
      return kAcknowledge;
    case kReadData:
    case kWriteData: {
      if (!kernel) return kNoKernel;
      if (d.size() < 4) return kBadParameter;
      const uint16_t addr = GetU16LE(d.data());
      const uint16_t size = GetU16LE(d.data() + 2);
      if (Request.Command == kWriteData) {
        if (d.size() < 4u + size) return kBadParameter;
        WriteData(addr, d.data() + 4, size);
        return kAcknowledge;
      }
      if (size > MaxAnswerData) return kBadParameter;
      Answer.resize(size);
      ReadData(addr, Answer.data(), size);
      return kAcknowledge;
    }
    case kReadRandom:
    case kWriteRandom:
      if (!kernel) return kNoKernel;
      return ExecuteRandom(Request, Request.Command == kWriteRandom, Answer);
    case kStartPlc:
    case kStopPlc:
      if (!kernel) return kNoKernel;
      plc_status_ = Request.Command == kStartPlc ? psRunCode : psStopCode;
      return kAcknowledge;
    case kKsrMessages: {
      // No expansion bus here: the messages come back as they were sent.
      if (d.size() < 2) return kBadParameter;
      const uint16_t n = GetU16LE(d.data());
      if (d.size() < 2u + n) return kBadParameter;
      Answer.assign(d.begin(), d.begin() + 2 + n);
      return kAcknowledge;
    }
    default:
      return kBadCommand;
  }
}

uint8_t SimController::ExecuteRandom(const SimRequest& Request, bool Write,
                                     std::vector<uint8_t>& Answer) {
  const std::vector<uint8_t>& d = Request.Data;
  if (d.size() < 6) return kBadParameter;
  const size_t counts[3] = {GetU16LE(d.data()), GetU16LE(d.data() + 2), GetU16LE(d.data() + 4)};
  const size_t n = counts[0] + counts[1] + counts[2];
  const size_t valueBytes = counts[0] + 2 * counts[1] + 4 * counts[2];
  const size_t need = 6 + 2 * n + (Write ? valueBytes : 0);
  if (d.size() < need || (!Write && valueBytes > MaxAnswerData)) return kBadParameter;
  const uint8_t* addr = d.data() + 6;
  const uint8_t* value = addr + 2 * n;
  const int widths[3] = {1, 2, 4};
  for (int g = 0; g < 3; ++g) {
    for (size_t i = 0; i < counts[g]; ++i, addr += 2) {
      const size_t w = static_cast<size_t>(widths[g]);
      if (Write) {
        WriteData(GetU16LE(addr), value, w);
        value += w;
      } else {
        Answer.resize(Answer.size() + w);
        ReadData(GetU16LE(addr), Answer.data() + Answer.size() - w, w);
      }
    }
  }
  return kAcknowledge;
}
