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
constexpr uint8_t ssLoaderCode = static_cast<uint8_t>(TSysStatus::ssLoader);
constexpr uint8_t ssKernelCode = static_cast<uint8_t>(TSysStatus::ssKernel);
constexpr uint8_t psStopCode = static_cast<uint8_t>(TPLCStatus::psStop);
constexpr uint8_t psRunCode = static_cast<uint8_t>(TPLCStatus::psRun);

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

bool ParseRequestFrame(const uint8_t* Buf, size_t Count, TSimRequest& Request) {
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

TSimController::TSimController(const TSimControllerConfig& Config, TSimClock Clock)
    : fNAD(Config.NAD),
      fClock(std::move(Clock)),
      fModel(Config.Model),
      fPlcHeadAdr(Config.PlcHeadAdr),
      fPassword(Config.Password),
      fPasswordCRC(CalcStrCRC(Config.Password, 0)),
      fAlcText(Config.AlcText.empty() ? DemoAlcText() : Config.AlcText),
      fAlcEntryName(Config.AlcEntryName),
      fTransferDate(Config.TransferDate ? Config.TransferDate : DosDateTimeFromTime(NowSeconds())),
      fSysStatus(ssKernelCode),
      fPLCStatus(psRunCode),
      fData(DataMemorySize, 0) {
  LayOut(fAlcText);
  BuildProgram();
}

void TSimController::LayOut(const std::string& AlcText) {
  fLayout = LayOutVariables(AlcText, fNAD);
}

uint32_t TSimController::CodeHeaderAddr() const {
  std::lock_guard lock(fLock);
  return fModel < 10 ? SimCodeHeaderAddrOld : fPlcHeadAdr;
}

void TSimController::BuildProgram() {
  fCode.clear();
  const uint32_t headAddr = fModel < 10 ? SimCodeHeaderAddrOld : fPlcHeadAdr;

  std::vector<TSimZipEntry> zipEntries{{fAlcEntryName, fAlcText}};
  if (fShape.TwoEntryArchive) zipEntries.push_back({"readme.txt", "Second entry.\r\n"});
  fAlcArchive = BuildZipArchive(zipEntries, fTransferDate, fShape.CorruptArchiveCrc);

  std::vector<TSimFileEntry> files = fShape.EntriesBefore;
  files.push_back({fShape.AlcName, fShape.AlcNameLength,
                   std::string(fAlcArchive.begin(), fAlcArchive.end()), fShape.AlcSize});

  // The table follows the header unaligned and the files follow the table, so the
  // client's reads start and end inside segments as they do on real controllers.
  fFileTableAddr = headAddr + TCodeHeader::WireSize + 2;
  uint32_t fileAddr = fFileTableAddr + static_cast<uint32_t>(files.size()) * FileEntrySize;
  std::vector<uint8_t> table;
  for (const TSimFileEntry& f : files) {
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
  WriteCode(fFileTableAddr, table.data(), table.size());

  TCodeHeader h{};
  h.empty = fShape.HeaderEmpty;
  h.magic = fShape.HeaderMagic >= 0 ? static_cast<uint16_t>(fShape.HeaderMagic)
            : fModel < 10           ? CodeHeaderMagicOld
                                    : CodeHeaderMagicNew;
  h.alloc_crc = CalcBufCRC(fAlcArchive.data(), static_cast<int>(fAlcArchive.size()), 0);
  h.transfer_date = fTransferDate;
  h.total_size = fileAddr - headAddr;
  h.file_size = static_cast<uint32_t>(fAlcArchive.size());
  h.task_count = 1;
  h.autostart = 1;
  h.file_adr = fFileTableAddr;
  h.file_count = static_cast<uint16_t>(fShape.FileCount >= 0 ? fShape.FileCount : files.size());
  uint8_t head[TCodeHeader::WireSize];
  h.ToBytes(head);
  h.crc = CalcBufCRC(head + 6, TCodeHeader::WireSize - 6, 0);
  h.ToBytes(head);
  WriteCode(headAddr, head, sizeof head);
}

std::vector<uint8_t> TSimController::KernelHeaderBytes() const {
  TKernelHeader k{};
  k.major_version = 3;
  k.minor_version = 7;
  k.magic = 0x4B52;
  k.kernel_size = 0x18000;
  k.transfer_date = fTransferDate;
  k.model = fModel;
  k.plc_head_adr = fModel < 10 ? 0 : fPlcHeadAdr;
  k.ksr_baudrate = 38400 / 100;
  k.release = 1;
  k.nad_alias = static_cast<uint32_t>(fNAD);
  std::vector<uint8_t> b(TKernelHeader::WireSize);
  k.ToBytes(b.data());
  return b;
}

std::vector<uint8_t> TSimController::LoaderHeaderBytes() const {
  TLoaderHeader l{};
  l.major_version = 1;
  l.minor_version = 4;
  l.signature = 0x4C4F4144;
  l.serial = 100000u + static_cast<uint32_t>(fNAD);
  std::vector<uint8_t> b(TLoaderHeader::WireSize);
  l.ToBytes(b.data());
  return b;
}

void TSimController::WriteCode(uint32_t Address, const uint8_t* Bytes, size_t Count) {
  for (size_t i = 0; i < Count; ++i) {
    const uint32_t a = Address + static_cast<uint32_t>(i);
    auto [it, added] = fCode.try_emplace(a >> 8);
    if (added) it->second.fill(0xFF);
    it->second[a & 0xFF] = Bytes[i];
  }
}

void TSimController::ReadCode(uint32_t Address, uint8_t* Bytes, size_t Count) const {
  for (size_t i = 0; i < Count; ++i) {
    const uint32_t a = Address + static_cast<uint32_t>(i);
    auto it = fCode.find(a >> 8);
    Bytes[i] = it == fCode.end() ? 0xFF : it->second[a & 0xFF];
  }
}

// Data addresses are 16 bits wide and wrap.
void TSimController::ReadData(uint16_t Address, uint8_t* Bytes, size_t Count) const {
  for (size_t i = 0; i < Count; ++i) Bytes[i] = fData[(Address + i) & 0xFFFF];
}

void TSimController::WriteData(uint16_t Address, const uint8_t* Bytes, size_t Count) {
  for (size_t i = 0; i < Count; ++i) fData[(Address + i) & 0xFFFF] = Bytes[i];
}

void TSimController::WriteVarValue(const TSimVar& V, int Index, double Value) {
  uint32_t pattern;
  if (V.Kind == skReal) {
    const float f = static_cast<float>(Value);
    std::memcpy(&pattern, &f, 4);
  } else {
    pattern = IntegerPattern(Value);
  }
  uint8_t b[4];
  PutU32LE(b, pattern);
  WriteData(V.ElementAddress(Index), b, static_cast<size_t>(V.Width()));
}

double TSimController::ReadVarValue(const TSimVar& V, int Index) const {
  uint8_t b[4]{};
  ReadData(V.ElementAddress(Index), b, static_cast<size_t>(V.Width()));
  const uint32_t pattern = GetU32LE(b);
  switch (V.Kind) {
    case skBit:
    case skWord:
      return pattern;
    case skInt:
      return static_cast<int16_t>(pattern);
    case skLong:
      return static_cast<int32_t>(pattern);
    case skReal: {
      float f;
      std::memcpy(&f, &pattern, 4);
      return f;
    }
    case skOther:
      break;
  }
  return 0;
}

void TSimController::ApplyBehaviours() {
  if (fBehaviours.empty()) return;
  const int64_t now = fClock();
  for (auto& [name, b] : fBehaviours) {
    const TSimVar* v = fLayout.Find(name);
    if (!v) continue;  // the program changed and no longer has it
    double value = 0;
    const int64_t phase = ((now - b.Start) % b.PeriodMs + b.PeriodMs) % b.PeriodMs;
    switch (b.Kind) {
      case TBehaviour::Ramp:
        value = b.Low + (b.High - b.Low) * static_cast<double>(phase) / b.PeriodMs;
        break;
      case TBehaviour::Square:
        value = phase < b.PeriodMs / 2 ? b.Low : b.High;
        break;
      case TBehaviour::Trigger:
        if (now < b.NextDue) continue;
        // One firing however long nobody looked; the next falls on the original grid.
        b.NextDue += ((now - b.NextDue) / b.PeriodMs + 1) * b.PeriodMs;
        value = b.High;
        break;
    }
    for (int i = 0; i < std::max(v->ArrayCount, 1); ++i) WriteVarValue(*v, i, value);
  }
}

bool TSimController::AddBehaviour(const std::string& Name, TBehaviour B) {
  if (B.PeriodMs <= 0) return false;
  std::lock_guard lock(fLock);
  const TSimVar* v = fLayout.Find(Name);
  if (!v || v->Width() == 0) return false;
  B.Start = fClock();
  B.NextDue = B.Start + B.PeriodMs;
  fBehaviours.insert_or_assign(Name, B);
  return true;
}

bool TSimController::SetRamp(const std::string& Name, int PeriodMs, double Low, double High) {
  return AddBehaviour(Name, {TBehaviour::Ramp, PeriodMs, Low, High, 0, 0});
}

bool TSimController::SetSquare(const std::string& Name, int PeriodMs, double Low, double High) {
  return AddBehaviour(Name, {TBehaviour::Square, PeriodMs, Low, High, 0, 0});
}

bool TSimController::SetTrigger(const std::string& Name, double Value, int EveryMs) {
  return AddBehaviour(Name, {TBehaviour::Trigger, EveryMs, 0, Value, 0, 0});
}

void TSimController::ClearBehaviours() {
  std::lock_guard lock(fLock);
  fBehaviours.clear();
}

bool TSimController::SetValue(const std::string& Name, double Value, int Index) {
  std::lock_guard lock(fLock);
  const TSimVar* v = fLayout.Find(Name);
  if (!v || v->Width() == 0 || Index < 0 || Index >= std::max(v->ArrayCount, 1)) return false;
  WriteVarValue(*v, Index, Value);
  return true;
}

std::optional<double> TSimController::Value(const std::string& Name, int Index) {
  std::lock_guard lock(fLock);
  ApplyBehaviours();
  const TSimVar* v = fLayout.Find(Name);
  if (!v || v->Width() == 0 || Index < 0 || Index >= std::max(v->ArrayCount, 1))
    return std::nullopt;
  return ReadVarValue(*v, Index);
}

std::vector<uint8_t> TSimController::ReadDataMemory(uint16_t Address, int Count) const {
  std::lock_guard lock(fLock);
  std::vector<uint8_t> b(static_cast<size_t>(std::max(Count, 0)));
  ReadData(Address, b.data(), b.size());
  return b;
}

void TSimController::WriteDataMemory(uint16_t Address, const std::vector<uint8_t>& Bytes) {
  std::lock_guard lock(fLock);
  WriteData(Address, Bytes.data(), Bytes.size());
}

void TSimController::SetFaults(const TSimFaults& Faults) {
  std::lock_guard lock(fLock);
  fFaults = Faults;
}

TSimFaults TSimController::Faults() const {
  std::lock_guard lock(fLock);
  return fFaults;
}

void TSimController::SetAnswerOverride(uint8_t Command, uint8_t Direction,
                                       std::vector<uint8_t> Data) {
  std::lock_guard lock(fLock);
  fOverrides[Command] = {Direction, std::move(Data)};
}

void TSimController::ClearAnswerOverrides() {
  std::lock_guard lock(fLock);
  fOverrides.clear();
}

void TSimController::SetCodeShape(const TSimCodeShape& Shape) {
  std::lock_guard lock(fLock);
  fShape = Shape;
  BuildProgram();
}

void TSimController::ChangeProgram(std::optional<std::string> NewAlcText,
                                   std::optional<uint32_t> NewDate) {
  std::lock_guard lock(fLock);
  if (NewDate) {
    fTransferDate = *NewDate;
  } else {
    // The logger notices a change only by the date, so it must differ even when the
    // transfer happens within the same two-second step of the clock.
    const int64_t next = std::max(NowSeconds(), TimeFromDosDateTime(fTransferDate) + 2);
    fTransferDate = DosDateTimeFromTime(next);
  }
  if (NewAlcText) {
    fAlcText = NewAlcText->empty() ? DemoAlcText() : *NewAlcText;
    std::fill(fData.begin(), fData.end(), 0);
    LayOut(fAlcText);
  }
  BuildProgram();
}

uint32_t TSimController::TransferDate() const {
  std::lock_guard lock(fLock);
  return fTransferDate;
}

uint32_t TSimController::FileTableAddr() const {
  std::lock_guard lock(fLock);
  return fFileTableAddr;
}

std::vector<uint8_t> TSimController::AlcArchive() const {
  std::lock_guard lock(fLock);
  return fAlcArchive;
}

std::string TSimController::ParseError() const {
  std::lock_guard lock(fLock);
  return fLayout.ParseError;
}

std::vector<TSimVar> TSimController::Variables() const {
  std::lock_guard lock(fLock);
  return fLayout.Vars;
}

uint8_t TSimController::SysStatus() const {
  std::lock_guard lock(fLock);
  return fSysStatus;
}

uint8_t TSimController::PLCStatus() const {
  std::lock_guard lock(fLock);
  return fPLCStatus;
}

void TSimController::SetStatus(uint8_t Sys, uint8_t PLC) {
  std::lock_guard lock(fLock);
  fSysStatus = Sys;
  fPLCStatus = PLC;
}

uint64_t TSimController::RequestCount(uint8_t Command) const {
  std::lock_guard lock(fLock);
  return fRequestCount[Command];
}

uint64_t TSimController::TotalRequests() const {
  std::lock_guard lock(fLock);
  return fTotalRequests;
}

uint64_t TSimController::AnswerCount() const {
  std::lock_guard lock(fLock);
  return fAnswers;
}

void TSimController::ResetCounters() {
  std::lock_guard lock(fLock);
  fRequestCount.fill(0);
  fTotalRequests = 0;
  fAnswers = 0;
}

bool TSimController::WaitForRequests(uint64_t Count, int TimeoutMs) const {
  std::unique_lock lock(fLock);
  return fRequestSeen.wait_for(lock, std::chrono::milliseconds(TimeoutMs),
                               [&] { return fTotalRequests >= Count; });
}

std::vector<TSimDatagram> TSimController::HandleRequest(const TSimRequest& Request) {
  std::vector<TSimDatagram> out;
  {
    std::lock_guard lock(fLock);
    ++fRequestCount[Request.Command];
    ++fTotalRequests;
    const bool dropped = fFaults.DropEvery > 0 && fTotalRequests % fFaults.DropEvery == 0;
    if (!fFaults.Silent && !dropped) {
      std::vector<uint8_t> data;
      uint8_t direction;
      if (fFaults.RefuseCode != 0) {
        direction = fFaults.RefuseCode;
      } else if (auto it = fOverrides.find(Request.Command); it != fOverrides.end()) {
        direction = it->second.first;
        data = it->second.second;
      } else if (!fPassword.empty() && Request.Command != cmdPing &&
                 Request.PasswordCRC != fPasswordCRC) {
        // The ping stays open: it is how a client learns which password CRC to send.
        direction = md_BADPASS;
      } else {
        ApplyBehaviours();
        direction = Execute(Request, data);
        if (direction != md_ACK) data.clear();
      }
      out = Shape(direction, data, Request.SenderNAD);
      ++fAnswers;
    }
  }
  // Notified after the answer is ready, so a test that waited sees the answer's effects.
  fRequestSeen.notify_all();
  return out;
}

std::vector<TSimDatagram> TSimController::Shape(uint8_t Direction, const std::vector<uint8_t>& Data,
                                                int32_t ReceiverNAD) const {
  const int32_t sender = fFaults.WrongSenderNAD != 0 ? fFaults.WrongSenderNAD : fNAD;
  std::vector<uint8_t> frame = BuildAnswerFrame(sender, ReceiverNAD, Direction, mt_COMMAND,
                                                Data.data(), static_cast<int>(Data.size()));
  if (fFaults.BadChecksum) frame[frame.size() - 2] ^= 0xFF;
  frame.insert(frame.begin(), static_cast<size_t>(std::max(fFaults.GarbageCount, 0)),
               fFaults.GarbageByte);
  const int delay = std::max(fFaults.DelayMs, 0);
  if (!fFaults.Split || frame.size() < 2) return {{delay, std::move(frame)}};
  const size_t at =
      fFaults.SplitAt > 0 ? std::min<size_t>(fFaults.SplitAt, frame.size() - 1) : frame.size() / 2;
  return {{delay, std::vector<uint8_t>(frame.begin(), frame.begin() + at)},
          {delay + std::max(fFaults.SplitGapMs, 0),
           std::vector<uint8_t>(frame.begin() + at, frame.end())}};
}

uint8_t TSimController::Execute(const TSimRequest& Request, std::vector<uint8_t>& Answer) {
  const std::vector<uint8_t>& d = Request.Data;
  const bool kernel = fSysStatus == ssKernelCode;
  switch (Request.Command) {
    case cmdStartLoader:
      fSysStatus = ssLoaderCode;
      fPLCStatus = psStopCode;
      return md_ACK;
    case cmdStartKernel:
      fSysStatus = ssKernelCode;
      return md_ACK;
    case cmdPing:
      if (!fPassword.empty()) PutLE(Answer, fPasswordCRC, 2);
      return md_ACK;
    case cmdReadStatus:
      Answer = {fSysStatus, fPLCStatus};
      return md_ACK;
    case cmdReadLoaderHeader:
      Answer = LoaderHeaderBytes();
      return md_ACK;
    case cmdReadKernelHeader:
      Answer = KernelHeaderBytes();
      return md_ACK;
    case cmdReadCode:
    case cmdWriteCode: {
      if (d.size() < 4) return md_BADPARA;
      const uint32_t addr = static_cast<uint32_t>(GetU16LE(d.data())) << 8;
      const uint16_t size = GetU16LE(d.data() + 2);
      if (Request.Command == cmdWriteCode) {
        if (d.size() < 4u + size) return md_BADPARA;
        WriteCode(addr, d.data() + 4, size);
        return md_ACK;
      }
      if (size > MaxAnswerData) return md_BADPARA;
      Answer.resize(size);
      ReadCode(addr, Answer.data(), size);
      return md_ACK;
    }
    case cmdDataInit:
      if (!kernel) return md_NOKERN;
      std::fill(fData.begin(), fData.end(), 0);
      return md_ACK;
    case cmdReadData:
    case cmdWriteData: {
      if (!kernel) return md_NOKERN;
      if (d.size() < 4) return md_BADPARA;
      const uint16_t addr = GetU16LE(d.data());
      const uint16_t size = GetU16LE(d.data() + 2);
      if (Request.Command == cmdWriteData) {
        if (d.size() < 4u + size) return md_BADPARA;
        WriteData(addr, d.data() + 4, size);
        return md_ACK;
      }
      if (size > MaxAnswerData) return md_BADPARA;
      Answer.resize(size);
      ReadData(addr, Answer.data(), size);
      return md_ACK;
    }
    case cmdReadRandom:
    case cmdWriteRandom:
      if (!kernel) return md_NOKERN;
      return ExecuteRandom(Request, Request.Command == cmdWriteRandom, Answer);
    case cmdStartPLC:
    case cmdStopPLC:
      if (!kernel) return md_NOKERN;
      fPLCStatus = Request.Command == cmdStartPLC ? psRunCode : psStopCode;
      return md_ACK;
    case cmdKSR_Messages: {
      // No expansion bus here: the messages come back as they were sent.
      if (d.size() < 2) return md_BADPARA;
      const uint16_t n = GetU16LE(d.data());
      if (d.size() < 2u + n) return md_BADPARA;
      Answer.assign(d.begin(), d.begin() + 2 + n);
      return md_ACK;
    }
    default:
      return md_BADCMD;
  }
}

uint8_t TSimController::ExecuteRandom(const TSimRequest& Request, bool Write,
                                      std::vector<uint8_t>& Answer) {
  const std::vector<uint8_t>& d = Request.Data;
  if (d.size() < 6) return md_BADPARA;
  const size_t counts[3] = {GetU16LE(d.data()), GetU16LE(d.data() + 2), GetU16LE(d.data() + 4)};
  const size_t n = counts[0] + counts[1] + counts[2];
  const size_t valueBytes = counts[0] + 2 * counts[1] + 4 * counts[2];
  const size_t need = 6 + 2 * n + (Write ? valueBytes : 0);
  if (d.size() < need || (!Write && valueBytes > MaxAnswerData)) return md_BADPARA;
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
  return md_ACK;
}
