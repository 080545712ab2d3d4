/*
 * Simulates one controller on a QLink connection: request frames are checked and decoded, run
 * against in-memory code and data images, and answered with timed datagrams. BuildProgram fills
 * the code image with header, file table and zip archive, while LayOut assigns the program's
 * variables their places in data memory. HandleRequest counts a request, decides on faults,
 * overrides and password, lets ApplyBehaviours refresh the simulated values, then passes through
 * Execute to Shape. The public methods that touch changeable state take lock_, which is not
 * recursive, so the private helpers rely on their caller holding it and must not call those
 * methods.
 */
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

constexpr size_t kDataMemorySize = 0x10000;
// Reads that would need more answer data than this are refused with kBadParameter, not cut short.
constexpr int kMaxAnswerData = kQLinkMaxFrameL - 2;
// 32 name bytes, 2 for the name length and 4 each for address, size and a zero field: 32 + 2 + 4 +
// 4 + 4 = 46. It must match what BuildProgram puts in the table, because the file addresses are
// computed from it.
constexpr uint32_t kFileEntrySize = 46;
constexpr uint32_t kFileNameField = 32;
constexpr uint8_t kSsLoaderCode = static_cast<uint8_t>(SystemStatus::kLoader);
constexpr uint8_t kSsKernelCode = static_cast<uint8_t>(SystemStatus::kKernel);
constexpr uint8_t kPsStopCode = static_cast<uint8_t>(PlcStatus::kStop);
constexpr uint8_t kPsRunCode = static_cast<uint8_t>(PlcStatus::kRun);

// Inverse of DosDateTimeFromTime, in local time. For example 0x586F73C5 gives year 44 (2024),
// month 3, day 15, 14:30 and 5 two-second steps, so 10 seconds.
int64_t TimeFromDosDateTime(uint32_t d) {
  std::tm tm{};
  // The packed year counts from 1980 and tm_year from 1900, hence the 80.
  tm.tm_year = static_cast<int>((d >> 25) & 0x7F) + 80;
  tm.tm_mon = static_cast<int>((d >> 21) & 0x0F) - 1;
  tm.tm_mday = static_cast<int>((d >> 16) & 0x1F);
  tm.tm_hour = static_cast<int>((d >> 11) & 0x1F);
  tm.tm_min = static_cast<int>((d >> 5) & 0x3F);
  tm.tm_sec = static_cast<int>(d & 0x1F) * 2;
  // The packed form does not say whether summer time applies, so mktime has to work it out.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Double to the controller's integer pattern: nearest integer, then the low bits.
uint32_t IntegerPattern(double v) {
  // In the default rounding mode halves go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4.
  const double r = std::nearbyint(v);
  // Written as a negated range test because both comparisons are false for NaN. The limit lies
  // just under 2^63, so the cast below stays defined.
  if (!(r > -9.2e18 && r < 9.2e18)) return 0;  // NaN or beyond any register
  // The step through int64_t keeps negative numbers defined: -1 becomes 0xFFFFFFFF. A narrower
  // variable later stores just the low bytes, so 70000 in two bytes reads back as 4464.
  return static_cast<uint32_t>(static_cast<int64_t>(r));
}

}  // namespace

// The default SimClock. A steady clock keeps ramps and triggers even when the system time is
// changed.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint32_t DosDateTimeFromTime(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  // Seven bits hold the years 1980 to 2107. A year outside is pulled to the nearest end while
  // month, day and time stay as they are.
  const uint32_t year = static_cast<uint32_t>(std::clamp(tm.tm_year - 80, 0, 127));
  const uint32_t date =
      (year << 9) | (static_cast<uint32_t>(tm.tm_mon + 1) << 5) | static_cast<uint32_t>(tm.tm_mday);
  // Seconds are stored in steps of two, so 13 is stored as 6 and reads back as 12. A leap second
  // is first lowered to 59 so that the field stays at 29 or below.
  const uint32_t time = (static_cast<uint32_t>(tm.tm_hour) << 11) |
                        (static_cast<uint32_t>(tm.tm_min) << 5) |
                        static_cast<uint32_t>(std::min(tm.tm_sec, 59) / 2);
  return (date << 16) | time;
}

// Bytes after the frame are ignored, and the request is left untouched unless all checks pass.
bool ParseRequestFrame(const uint8_t* buf, size_t count, SimRequest& request) {
  // Smallest request: the 14 framing bytes plus command and password CRC.
  if (count < 19 || buf[0] != 0xAA || buf[1] != 0x55) return false;
  // The length counts from the direction byte through the password CRC, so the data takes l - 5
  // bytes and the frame l + 14. With l = 9 the data is at 15 to 18, the password CRC at 19 and the
  // checksum at 21, 23 bytes in all.
  const uint16_t l = GetU16LE(buf + 2);
  if (l < 5 || l > kQLinkMaxRequestData + 5 || count < static_cast<size_t>(l) + 14) return false;
  // The checksum covers everything before it, the two start bytes included. The length has to be
  // checked against count first, or this would read past the buffer.
  if (CalcBufCRC(buf, l + 12, 0) != GetU16LE(buf + 12 + l)) return false;
  request.sender_nad = static_cast<int32_t>(GetU32LE(buf + 4));
  request.receiver_nad = static_cast<int32_t>(GetU32LE(buf + 8));
  request.direction = buf[12];
  request.msg_type = buf[13];
  request.command = buf[14];
  request.data.assign(buf + 15, buf + 10 + l);
  request.password_crc = GetU16LE(buf + 10 + l);
  return true;
}

// Starts with the kernel up, the PLC running and data memory zeroed. No lock is needed for the two
// calls in the body, as no other thread can know the object yet.
SimController::SimController(const SimControllerConfig& config, SimClock clock)
    : nad_(config.nad),
      clock_(std::move(clock)),
      model_(config.model),
      plc_head_adr_(config.plc_head_adr),
      password_(config.password),
      password_crc_(CalcStrCRC(config.password, 0)),
      alc_text_(config.alc_text.empty() ? DemoAlcText() : config.alc_text),
      alc_entry_name_(config.alc_entry_name),
      transfer_date_(config.transfer_date ? config.transfer_date
                                          : DosDateTimeFromTime(NowSeconds())),
      sys_status_(kSsKernelCode),
      plc_status_(kPsRunCode),
      data_(kDataMemorySize, 0) {
  LayOut(alc_text_);
  BuildProgram();
}

// Replaces all variables at once, so SimVariable pointers obtained from layout_.Find before this
// call must not be used after it.
void SimController::LayOut(const std::string& alc_text) {
  layout_ = LayOutVariables(alc_text, nad_);
}

// Repeats the choice made in BuildProgram, which cannot call this method because its callers
// already hold lock_.
uint32_t SimController::CodeHeaderAddr() const {
  std::lock_guard lock(lock_);
  return model_ < 10 ? kSimCodeHeaderAddrOld : plc_head_adr_;
}

// Rebuilds code memory from nothing, so whatever a client stored with kWriteCode is lost. Data
// memory and the variable layout are not touched.
void SimController::BuildProgram() {
  code_.clear();
  const uint32_t head_addr = model_ < 10 ? kSimCodeHeaderAddrOld : plc_head_adr_;

  std::vector<SimZipEntry> zip_entries{{alc_entry_name_, alc_text_}};
  if (shape_.two_entry_archive) zip_entries.push_back({"readme.txt", "Second entry.\r\n"});
  alc_archive_ = BuildZipArchive(zip_entries, transfer_date_, shape_.corrupt_archive_crc);

  std::vector<SimFileEntry> files = shape_.entries_before;
  // The archive comes last, after the shape's own entries, so a client has to search the table
  // when entries_before is not empty.
  files.push_back({shape_.alc_name, shape_.alc_name_length,
                   std::string(alc_archive_.begin(), alc_archive_.end()), shape_.alc_size});

  // The table follows the header unaligned and the files follow the table, so the
  // client's reads start and end inside segments as they do on real controllers.
  file_table_addr_ = head_addr + CodeHeader::kWireSize + 2;
  // Reserves the whole table first: with two files the first content starts at least 92 bytes
  // after the table's start.
  uint32_t file_addr = file_table_addr_ + static_cast<uint32_t>(files.size()) * kFileEntrySize;
  std::vector<uint8_t> table;
  for (const SimFileEntry& f : files) {
    // Rounds up to a multiple of four: 0x3005D becomes 0x30060, and 0x30060 stays.
    file_addr = (file_addr + 3) & ~3u;
    uint8_t name[kFileNameField]{};
    // A longer name is cut at 32 bytes and a shorter one is padded with zeros. A name of exactly
    // 32 bytes has no terminator, which leaves the length field to tell its end.
    std::memcpy(name, f.name.data(), std::min<size_t>(f.name.size(), kFileNameField));
    table.insert(table.end(), name, name + kFileNameField);
    // Without an override this is the full name length, even when it exceeds the 32 bytes stored.
    PutLE(table, f.name_length < 0 ? f.name.size() : static_cast<size_t>(f.name_length), 2);
    PutLE(table, file_addr, 4);
    // An override changes this field alone; the whole content is still written below.
    PutLE(table, f.size < 0 ? f.content.size() : static_cast<uint64_t>(f.size), 4);
    PutLE(table, 0, 4);
    WriteCode(file_addr, reinterpret_cast<const uint8_t*>(f.content.data()), f.content.size());
    file_addr += static_cast<uint32_t>(f.content.size());
  }
  // Written after the loop because the file addresses in it are known only once the files have
  // been placed.
  WriteCode(file_table_addr_, table.data(), table.size());

  CodeHeader h{};
  h.empty = shape_.header_empty;
  h.magic = shape_.header_magic >= 0 ? static_cast<uint16_t>(shape_.header_magic)
            : model_ < 10            ? kCodeHeaderMagicOld
                                     : kCodeHeaderMagicNew;
  // Taken over the packed archive, not over the allocation text inside it.
  h.alloc_crc = CalcBufCRC(alc_archive_.data(), static_cast<int>(alc_archive_.size()), 0);
  h.transfer_date = transfer_date_;
  // Spans from the header to the end of the last file, alignment gaps included.
  h.total_size = file_addr - head_addr;
  h.file_size = static_cast<uint32_t>(alc_archive_.size());
  h.task_count = 1;
  h.autostart = 1;
  h.file_adr = file_table_addr_;
  h.file_count = static_cast<uint16_t>(shape_.file_count >= 0 ? shape_.file_count : files.size());
  uint8_t head[CodeHeader::kWireSize];
  // The CRC covers the serialised bytes from offset 6 on, so a first pass produces them and a
  // second one stores the result.
  h.ToBytes(head);
  h.crc = CalcBufCRC(head + 6, CodeHeader::kWireSize - 6, 0);
  h.ToBytes(head);
  WriteCode(head_addr, head, sizeof head);
}

// Built anew for each call, so the transfer date follows ChangeProgram without a separate update.
std::vector<uint8_t> SimController::KernelHeaderBytes() const {
  KernelHeader k{};
  k.major_version = 3;
  k.minor_version = 7;
  k.magic = 0x4B52;
  k.kernel_size = 0x18000;
  k.transfer_date = transfer_date_;
  k.model = model_;
  // Models below 10 report 0, as their code header sits at the fixed kSimCodeHeaderAddrOld.
  k.plc_head_adr = model_ < 10 ? 0 : plc_head_adr_;
  // The field counts in hundreds of baud, so 38400 is sent as 384.
  k.ksr_baudrate = 38400 / 100;
  k.release = 1;
  k.nad_alias = static_cast<uint32_t>(nad_);
  std::vector<uint8_t> b(KernelHeader::kWireSize);
  k.ToBytes(b.data());
  return b;
}

std::vector<uint8_t> SimController::LoaderHeaderBytes() const {
  LoaderHeader l{};
  l.major_version = 1;
  l.minor_version = 4;
  l.signature = 0x4C4F4144;
  // Derived from the NAD so that simulated controllers with different NADs show different serials:
  // NAD 1000 gives 101000.
  l.serial = 100000u + static_cast<uint32_t>(nad_);
  std::vector<uint8_t> b(LoaderHeader::kWireSize);
  l.ToBytes(b.data());
  return b;
}

// Splits the bytes over 256-byte segments and creates those that are absent. Four bytes at 0x300FE
// fill offsets 0xFE and 0xFF of segment 0x300, then 0 and 1 of segment 0x301.
void SimController::WriteCode(uint32_t address, const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const uint32_t a = address + static_cast<uint32_t>(i);
    auto [it, added] = code_.try_emplace(a >> 8);
    // Only a new segment is filled, so neighbouring data written earlier survives.
    if (added) it->second.fill(0xFF);
    it->second[a & 0xFF] = bytes[i];
  }
}

// An absent segment reads as 0xFF and is not created, which keeps reading free of side effects.
void SimController::ReadCode(uint32_t address, uint8_t* bytes, size_t count) const {
  for (size_t i = 0; i < count; ++i) {
    const uint32_t a = address + static_cast<uint32_t>(i);
    auto it = code_.find(a >> 8);
    bytes[i] = it == code_.end() ? 0xFF : it->second[a & 0xFF];
  }
}

// Data addresses are 16 bits wide and wrap.
void SimController::ReadData(uint16_t address, uint8_t* bytes, size_t count) const {
  // Four bytes from 0xFFFE come from 0xFFFE, 0xFFFF, 0 and 1. The mask matches kDataMemorySize and
  // keeps the index inside the vector.
  for (size_t i = 0; i < count; ++i) bytes[i] = data_[(address + i) & 0xFFFF];
}

void SimController::WriteData(uint16_t address, const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) data_[(address + i) & 0xFFFF] = bytes[i];
}

// Turns the value into a 32-bit pattern and stores its low Width() bytes; little-endian order puts
// those first. For example -2 in a two-byte variable is stored as FE FF.
void SimController::WriteVarValue(const SimVariable& v, int index, double value) {
  uint32_t pattern;
  if (v.kind == kSimReal) {
    const float f = static_cast<float>(value);
    std::memcpy(&pattern, &f, 4);
  } else {
    pattern = IntegerPattern(value);
  }
  uint8_t b[4];
  PutU32LE(b, pattern);
  WriteData(v.ElementAddress(index), b, static_cast<size_t>(v.Width()));
}

double SimController::ReadVarValue(const SimVariable& v, int index) const {
  // Zeroed so that the bytes a narrow variable does not fill are 0 in the pattern.
  uint8_t b[4]{};
  ReadData(v.ElementAddress(index), b, static_cast<size_t>(v.Width()));
  const uint32_t pattern = GetU32LE(b);
  // The kind decides the sign: the bytes FE FF give 65534 for a kSimWord and -2 for a kSimInt.
  switch (v.kind) {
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

// Values are worked out when somebody looks, not by a timer. Value() and HandleRequest call this
// before reading, so a ramp or square overwrites whatever a client wrote to its variable, while a
// trigger leaves it alone until the next firing.
void SimController::ApplyBehaviours() {
  if (behaviours_.empty()) return;
  // Read once so that all behaviours see the same instant. An injected clock runs under lock_ here
  // and must not call back into a locking method.
  const int64_t now = clock_();
  for (auto& [name, b] : behaviours_) {
    const SimVariable* v = layout_.Find(name);
    if (!v) continue;  // the program changed and no longer has it
    double value = 0;
    // Adding the period and taking the remainder again keeps the phase at 0 or above when the
    // clock lies before the start: -250 with a period of 1000 gives 750.
    const int64_t phase = ((now - b.start) % b.period_ms + b.period_ms) % b.period_ms;
    switch (b.kind) {
      case Behaviour::kRamp:
        // From 0 to 100 over 1000 ms, phase 250 gives 25. The phase stays below the period, so
        // high itself is not computed, though 99.9 rounds to 100 in an integer variable.
        value = b.low + (b.high - b.low) * static_cast<double>(phase) / b.period_ms;
        break;
      case Behaviour::kSquare:
        // With an odd period the second half is longer: 5 ms is low for phases 0 and 1 and high
        // for 2 to 4.
        value = phase < b.period_ms / 2 ? b.low : b.high;
        break;
      case Behaviour::kTrigger:
        // Skips the write too, so a value the client has cleared stays cleared. When due at 1000
        // with a period of 1000 but first looked at in 3500, it fires once and is next due at
        // 4000.
        if (now < b.next_due) continue;
        // One firing however long nobody looked; the next falls on the original grid.
        b.next_due += ((now - b.next_due) / b.period_ms + 1) * b.period_ms;
        value = b.high;
        break;
    }
    // A variable that is no array still gets one write; in an array all elements receive the same
    // value.
    for (int i = 0; i < std::max(v->array_count, 1); ++i) WriteVarValue(*v, i, value);
  }
}

bool SimController::AddBehaviour(const std::string& name, Behaviour b) {
  // The period is used as a divisor in ApplyBehaviours, so zero must not get in.
  if (b.period_ms <= 0) return false;
  std::lock_guard lock(lock_);
  const SimVariable* v = layout_.Find(name);
  if (!v || v->Width() == 0) return false;
  // Start and due time are set here, and the zeros passed by the callers are placeholders. A
  // trigger first fires one full period after it was added.
  b.start = clock_();
  b.next_due = b.start + b.period_ms;
  // A variable has one behaviour at a time; a new one replaces the old and starts its period
  // afresh.
  behaviours_.insert_or_assign(name, b);
  return true;
}

bool SimController::SetRamp(const std::string& name, int period_ms, double low, double high) {
  return AddBehaviour(name, {Behaviour::kRamp, period_ms, low, high, 0, 0});
}

bool SimController::SetSquare(const std::string& name, int period_ms, double low, double high) {
  return AddBehaviour(name, {Behaviour::kSquare, period_ms, low, high, 0, 0});
}

bool SimController::SetTrigger(const std::string& name, double value, int every_ms) {
  // The value travels in the high field, which is what ApplyBehaviours writes for a trigger.
  return AddBehaviour(name, {Behaviour::kTrigger, every_ms, 0, value, 0, 0});
}

void SimController::ClearBehaviours() {
  std::lock_guard lock(lock_);
  // The variables keep the values last written to them.
  behaviours_.clear();
}

// Does not stop a behaviour on the same variable, which overwrites this value when it is next
// applied.
bool SimController::SetValue(const std::string& name, double value, int index) {
  std::lock_guard lock(lock_);
  const SimVariable* v = layout_.Find(name);
  if (!v || v->Width() == 0 || index < 0 || index >= std::max(v->array_count, 1)) return false;
  WriteVarValue(*v, index, value);
  return true;
}

// Not const, because looking at a value can fire a trigger that has come due.
std::optional<double> SimController::Value(const std::string& name, int index) {
  std::lock_guard lock(lock_);
  ApplyBehaviours();
  const SimVariable* v = layout_.Find(name);
  if (!v || v->Width() == 0 || index < 0 || index >= std::max(v->array_count, 1))
    return std::nullopt;
  return ReadVarValue(*v, index);
}

// Shows the bytes as last stored, without applying behaviours first. A negative count gives an
// empty result.
std::vector<uint8_t> SimController::ReadDataMemory(uint16_t address, int count) const {
  std::lock_guard lock(lock_);
  std::vector<uint8_t> b(static_cast<size_t>(std::max(count, 0)));
  ReadData(address, b.data(), b.size());
  return b;
}

void SimController::WriteDataMemory(uint16_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard lock(lock_);
  WriteData(address, bytes.data(), bytes.size());
}

// Replaces the whole set, including the remaining count in drop_writes.
void SimController::SetFaults(const SimFaults& faults) {
  std::lock_guard lock(lock_);
  faults_ = faults;
}

// Returns the live state: after drop_writes was set to 3 and one write request came, it reads 2.
SimFaults SimController::Faults() const {
  std::lock_guard lock(lock_);
  return faults_;
}

// An overridden command is not executed, so an overridden write leaves memory as it was. The
// override also skips the password check, but a refuse_code goes before it.
void SimController::SetAnswerOverride(uint8_t command, uint8_t direction,
                                      std::vector<uint8_t> data) {
  std::lock_guard lock(lock_);
  overrides_[command] = {direction, std::move(data)};
}

void SimController::ClearAnswerOverrides() {
  std::lock_guard lock(lock_);
  overrides_.clear();
}

void SimController::SetCodeShape(const SimCodeShape& shape) {
  std::lock_guard lock(lock_);
  shape_ = shape;
  BuildProgram();
}

// Without a new text the variables and their data stay, and only code memory and date change.
// Behaviours are kept by name and rest while the new program lacks their variable.
void SimController::ChangeProgram(std::optional<std::string> new_alc_text,
                                  std::optional<uint32_t> new_date) {
  std::lock_guard lock(lock_);
  if (new_date) {
    transfer_date_ = *new_date;
  } else {
    // The logger notices a change only by the date, so it must differ even when the
    // transfer happens within the same two-second step of the clock.
    const int64_t next = std::max(NowSeconds(), TimeFromDosDateTime(transfer_date_) + 2);
    transfer_date_ = DosDateTimeFromTime(next);
  }
  if (new_alc_text) {
    alc_text_ = new_alc_text->empty() ? DemoAlcText() : *new_alc_text;
    // The old bytes would otherwise show up as values of variables that now lie at other
    // addresses.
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

// Returns a copy, so a later rebuild does not change what the caller holds.
std::vector<uint8_t> SimController::AlcArchive() const {
  std::lock_guard lock(lock_);
  return alc_archive_;
}

std::string SimController::ParseError() const {
  std::lock_guard lock(lock_);
  return layout_.parse_error;
}

std::vector<SimVariable> SimController::Variables() const {
  std::lock_guard lock(lock_);
  return layout_.vars;
}

uint8_t SimController::SysStatus() const {
  std::lock_guard lock(lock_);
  return sys_status_;
}

uint8_t SimController::PLCStatus() const {
  std::lock_guard lock(lock_);
  return plc_status_;
}

// The values are not checked, so a test can serve a status outside the known codes. Any system
// status but the kernel's makes the data and PLC commands answer kNoKernel.
void SimController::SetStatus(uint8_t sys, uint8_t plc) {
  std::lock_guard lock(lock_);
  sys_status_ = sys;
  plc_status_ = plc;
}

uint64_t SimController::RequestCount(uint8_t command) const {
  std::lock_guard lock(lock_);
  return request_count_[command];
}

uint64_t SimController::TotalRequests() const {
  std::lock_guard lock(lock_);
  return total_requests_;
}

uint64_t SimController::AnswerCount() const {
  std::lock_guard lock(lock_);
  return answers_;
}

// Also restarts the rhythm of drop_every and late_every, which count by total_requests_.
void SimController::ResetCounters() {
  std::lock_guard lock(lock_);
  request_count_.fill(0);
  total_requests_ = 0;
  answers_ = 0;
}

// The count is a total since the last reset, not a number of further requests: after 5 requests,
// pass 7 to wait for two more. Returns at once if it is already reached.
bool SimController::WaitForRequests(uint64_t count, int timeout_ms) const {
  std::unique_lock lock(lock_);
  return request_seen_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                [&] { return total_requests_ >= count; });
}

std::vector<SimDatagram> SimController::HandleRequest(const SimRequest& request) {
  std::vector<SimDatagram> out;
  {
    std::lock_guard lock(lock_);
    ++request_count_[request.command];
    ++total_requests_;
    // The counter already includes this request, so drop_every = 3 drops the 3rd, 6th and 9th.
    bool dropped = faults_.drop_every > 0 && total_requests_ % faults_.drop_every == 0;
    if ((request.command == kWriteRandom || request.command == kWriteData) &&
        faults_.drop_writes > 0) {
      // Counts down even when the request would have gone unanswered through another fault.
      --faults_.drop_writes;
      dropped = true;
    }
    const bool late = faults_.late_every > 0 && total_requests_ % faults_.late_every == 0;
    // A lost request is not executed either, so it leaves memory and status unchanged.
    if (!faults_.silent && !dropped) {
      std::vector<uint8_t> data;
      uint8_t direction;
      if (faults_.refuse_code != 0) {
        direction = faults_.refuse_code;
      } else if (auto it = overrides_.find(request.command); it != overrides_.end()) {
        direction = it->second.first;
        data = it->second.second;
      } else if (!password_.empty() && request.command != kPing &&
                 request.password_crc != password_crc_) {
        // The ping stays open: it is how a client learns which password CRC to send.
        direction = kBadPassword;
      } else {
        ApplyBehaviours();
        direction = Execute(request, data);
        // A refusal carries no data, whatever Execute had already put there.
        if (direction != kAcknowledge) data.clear();
      }
      out = Shape(direction, data, request.sender_nad);
      // Every part and copy is shifted alike, so the gaps between them stay the same.
      if (late)
        for (SimDatagram& d : out) d.delay_ms += std::max(faults_.late_ms, 0);
      // Counts once per request, refusals included, however many datagrams go out.
      ++answers_;
    }
  }
  // Notified after the answer is ready, so a test that waited sees the answer's effects.
  request_seen_.notify_all();
  return out;
}

// Applies the frame faults in layers: checksum, garbage in front, split, then copies of the
// resulting datagrams.
std::vector<SimDatagram> SimController::Shape(uint8_t direction, const std::vector<uint8_t>& data,
                                              int32_t receiver_nad) const {
  const int32_t sender = faults_.wrong_sender_nad != 0 ? faults_.wrong_sender_nad : nad_;
  std::vector<uint8_t> frame = BuildAnswerFrame(sender, receiver_nad, direction, kCommandMessage,
                                                data.data(), static_cast<int>(data.size()));
  if (faults_.bad_checksum) frame[frame.size() - 2] ^= 0xFF;
  frame.insert(frame.begin(), static_cast<size_t>(std::max(faults_.garbage_count, 0)),
               faults_.garbage_byte);
  const int delay = std::max(faults_.delay_ms, 0);
  std::vector<SimDatagram> once;
  if (!faults_.split || frame.size() < 2) {
    once = {{delay, std::move(frame)}};
  } else {
    // Limited to size - 1 so that the second part has at least one byte. Garbage counts as well:
    // with 3 garbage bytes and split_at = 5, the first part holds 2 bytes of the real frame.
    const size_t at = faults_.split_at > 0 ? std::min<size_t>(faults_.split_at, frame.size() - 1)
                                           : frame.size() / 2;
    once = {{delay, std::vector<uint8_t>(frame.begin(), frame.begin() + at)},
            {delay + std::max(faults_.split_gap_ms, 0),
             std::vector<uint8_t>(frame.begin() + at, frame.end())}};
  }
  std::vector<SimDatagram> out = once;
  for (int k = 1; k <= faults_.copies; ++k)
    for (SimDatagram d : once) {
      // With a delay of 10, a gap of 50 and two copies, an unsplit answer leaves at 10, 60 and
      // 110. The list is ordered by copy, not by delay, so parts of a split answer can overlap
      // with the next copy.
      d.delay_ms += k * std::max(faults_.copy_gap_ms, 0);
      out.push_back(std::move(d));
    }
  return out;
}

// Returns the answer's direction code and fills in its data. The code commands and headers also
// work in the loader, while data and PLC commands need the kernel.
uint8_t SimController::Execute(const SimRequest& request, std::vector<uint8_t>& answer) {
  const std::vector<uint8_t>& d = request.data;
  const bool kernel = sys_status_ == kSsKernelCode;
  switch (request.command) {
    case kStartLoader:
      sys_status_ = kSsLoaderCode;
      plc_status_ = kPsStopCode;
      return kAcknowledge;
    case kStartKernel:
      // The PLC status is left alone, so after a loader start the program stays stopped until
      // kStartPlc.
      sys_status_ = kSsKernelCode;
      return kAcknowledge;
    case kPing:
      if (!password_.empty()) PutLE(answer, password_crc_, 2);
      return kAcknowledge;
    case kReadStatus:
      answer = {sys_status_, plc_status_};
      return kAcknowledge;
    case kReadLoaderHeader:
      answer = LoaderHeaderBytes();
      return kAcknowledge;
    case kReadKernelHeader:
      answer = KernelHeaderBytes();
      return kAcknowledge;
    case kReadCode:
    case kWriteCode: {
      if (d.size() < 4) return kBadParameter;
      // Code is addressed by 256-byte segment: 0x0300 on the wire means address 0x30000.
      const uint32_t addr = static_cast<uint32_t>(GetU16LE(d.data())) << 8;
      const uint16_t size = GetU16LE(d.data() + 2);
      if (request.command == kWriteCode) {
        if (d.size() < 4u + size) return kBadParameter;
        // Changes code memory alone; the variable layout still follows alc_text_.
        WriteCode(addr, d.data() + 4, size);
        return kAcknowledge;
      }
      if (size > kMaxAnswerData) return kBadParameter;
      answer.resize(size);
      ReadCode(addr, answer.data(), size);
      return kAcknowledge;
    }
    case kDataInit:
      if (!kernel) return kNoKernel;
      std::fill(data_.begin(), data_.end(), 0);
      return kAcknowledge;
    case kReadData:
    case kWriteData: {
      // Checked before the parameters, so a malformed request in the loader also gets kNoKernel.
      if (!kernel) return kNoKernel;
      if (d.size() < 4) return kBadParameter;
      const uint16_t addr = GetU16LE(d.data());
      const uint16_t size = GetU16LE(d.data() + 2);
      if (request.command == kWriteData) {
        if (d.size() < 4u + size) return kBadParameter;
        WriteData(addr, d.data() + 4, size);
        return kAcknowledge;
      }
      if (size > kMaxAnswerData) return kBadParameter;
      answer.resize(size);
      ReadData(addr, answer.data(), size);
      return kAcknowledge;
    }
    case kReadRandom:
    case kWriteRandom:
      if (!kernel) return kNoKernel;
      return ExecuteRandom(request, request.command == kWriteRandom, answer);
    case kStartPlc:
    case kStopPlc:
      if (!kernel) return kNoKernel;
      plc_status_ = request.command == kStartPlc ? kPsRunCode : kPsStopCode;
      return kAcknowledge;
    case kKsrMessages: {
      // No expansion bus here: the messages come back as they were sent.
      if (d.size() < 2) return kBadParameter;
      const uint16_t n = GetU16LE(d.data());
      if (d.size() < 2u + n) return kBadParameter;
      answer.assign(d.begin(), d.begin() + 2 + n);
      return kAcknowledge;
    }
    default:
      return kBadCommand;
  }
}

// The data holds three counts for 1, 2 and 4-byte values, then all addresses, then for a write all
// values in the same order. Counts 1, 2 and 1 mean 4 addresses and 9 value bytes, so a read needs
// 14 bytes and a write 23.
uint8_t SimController::ExecuteRandom(const SimRequest& request, bool write,
                                     std::vector<uint8_t>& answer) {
  const std::vector<uint8_t>& d = request.data;
  if (d.size() < 6) return kBadParameter;
  const size_t counts[3] = {GetU16LE(d.data()), GetU16LE(d.data() + 2), GetU16LE(d.data() + 4)};
  const size_t n = counts[0] + counts[1] + counts[2];
  const size_t value_bytes = counts[0] + 2 * counts[1] + 4 * counts[2];
  const size_t need = 6 + 2 * n + (write ? value_bytes : 0);
  // Checked in full before the loop, so a request that is too short changes no memory.
  if (d.size() < need || (!write && value_bytes > kMaxAnswerData)) return kBadParameter;
  const uint8_t* addr = d.data() + 6;
  const uint8_t* value = addr + 2 * n;
  const int widths[3] = {1, 2, 4};
  for (int g = 0; g < 3; ++g) {
    // The address pointer is not reset between groups, because the addresses of all three follow
    // one another.
    for (size_t i = 0; i < counts[g]; ++i, addr += 2) {
      const size_t w = static_cast<size_t>(widths[g]);
      if (write) {
        WriteData(GetU16LE(addr), value, w);
        value += w;
      } else {
        // The pointer into the answer is taken after resize, which may move the buffer.
        answer.resize(answer.size() + w);
        ReadData(GetU16LE(addr), answer.data() + answer.size() - w, w);
      }
    }
  }
  return kAcknowledge;
}
