#pragma once
// One simulated controller: its headers, code memory with the file table and
// "alc.zip", data memory with the program's variables, status, password, value
// behaviours, switchable faults and request counters. Every public method locks the
// controller, so a test thread may switch faults while the socket thread answers.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vemtasim/lib/SimLayout.h"

// Milliseconds of a monotonic clock; injectable so value behaviours can be tested exactly.
using SimClock = std::function<int64_t()>;
int64_t SteadyMs();

// Packed local date and time as file dates carry it (date in the high word).
uint32_t DosDateTimeFromTime(int64_t UnixSeconds);

struct SimControllerConfig {
  int32_t NAD = 1000;
  uint16_t Model = 10;
  uint32_t PlcHeadAdr = 0x30000;  // code header address on models 10 and above
  std::string Password{};         // empty: requests are not checked
  std::string AlcText{};          // served in "alc.zip"; empty: DemoAlcText()
  std::string AlcEntryName = "program.alc";
  uint32_t TransferDate = 0;  // 0: the current local time
};

// Answer faults; the default value switches all of them off.
struct SimFaults {
  bool Silent = false;     // no answer at all
  uint8_t RefuseCode = 0;  // not 0: every request is answered with this direction, no data
  int DelayMs = 0;         // answers leave this much later
  bool Split = false;      // the answer frame goes out as two datagrams
  int SplitAt = -1;        // bytes in the first part; -1: half the frame
  int SplitGapMs = 0;      // pause between the two parts
  int GarbageCount = 0;    // bytes put before the frame (in the first datagram)
  uint8_t GarbageByte = 0x00;
  bool BadChecksum = false;    // the checksum's low byte is inverted
  int32_t WrongSenderNAD = 0;  // not 0: answers claim this sender NAD
  int DropEvery = 0;           // k > 0: the k-th, 2k-th, ... request gets no answer
};

// The file table and headers as served; the default is a valid program whose table
// lists only "alc.zip". Tests shape it to reach the client's failure paths.
struct SimFileEntry {
  std::string Name{};   // up to 32 bytes are stored
  int NameLength = -1;  // the name length field; -1: Name's length
  std::string Content{};
  int64_t Size = -1;  // the size field; -1: Content's length
};

struct SimCodeShape {
  std::vector<SimFileEntry> EntriesBefore{};  // listed before "alc.zip"
  std::string AlcName = "alc.zip";
  int AlcNameLength = -1;
  int64_t AlcSize = -1;
  bool TwoEntryArchive = false;  // a second entry "readme.txt" follows the allocation text
  bool CorruptArchiveCrc = false;
  int FileCount = -1;  // -1: the number of entries
  uint16_t HeaderEmpty = 0;
  int HeaderMagic = -1;  // -1: the magic of the model
};

struct SimRequest {
  int32_t SenderNAD = 0;
  int32_t ReceiverNAD = 0;
  uint8_t Direction = 0;
  uint8_t MsgType = 0;
  uint8_t Command = 0;
  std::vector<uint8_t> Data;
  uint16_t PasswordCRC = 0;
};

// A whole request frame in Buf, checksum included; false for anything else.
bool ParseRequestFrame(const uint8_t* Buf, size_t Count, SimRequest& Request);

struct SimDatagram {
  int DelayMs = 0;
  std::vector<uint8_t> Bytes;
};

constexpr uint32_t SimCodeHeaderAddrOld = 0x20000;  // models below 10

class SimController {
 public:
  SimController(const SimControllerConfig& Config, SimClock Clock = SteadyMs);

  int32_t NAD() const { return nad_; }

  // The datagrams that answer Request (none when a fault keeps it silent).
  std::vector<SimDatagram> HandleRequest(const SimRequest& Request);

  void SetFaults(const SimFaults& Faults);
  SimFaults Faults() const;
  void ClearFaults() { SetFaults(SimFaults{}); }
  // A fixed answer for one command code, whatever the request says (a short header,
  // an out-of-range status, a ping with three bytes, ...).
  void SetAnswerOverride(uint8_t Command, uint8_t Direction, std::vector<uint8_t> Data);
  void ClearAnswerOverrides();

  void SetCodeShape(const SimCodeShape& Shape);
  // A new transfer of the program: a new transfer date (NewDate, or a later one than the
  // current) and, with NewAlcText, a new archive and variables laid out anew (data
  // memory cleared; an empty text is the demo program).
  void ChangeProgram(std::optional<std::string> NewAlcText = std::nullopt,
                     std::optional<uint32_t> NewDate = std::nullopt);
  uint32_t TransferDate() const;
  uint32_t CodeHeaderAddr() const;
  uint32_t FileTableAddr() const;
  std::vector<uint8_t> AlcArchive() const;
  std::string ParseError() const;
  std::vector<SimVariable> Variables() const;

  // Values by variable name (exact case) and element index; false / nullopt for an unknown
  // name, an index outside the array or a kind the controller does not store.
  bool SetValue(const std::string& Name, double Value, int Index = 0);
  std::optional<double> Value(const std::string& Name, int Index = 0);
  std::vector<uint8_t> ReadDataMemory(uint16_t Address, int Count) const;
  void WriteDataMemory(uint16_t Address, const std::vector<uint8_t>& Bytes);

  // Value behaviours, evaluated whenever the variable is read. Ramp: Low rising to
  // High over PeriodMs, then again. Square: Low for the first half of PeriodMs, High for
  // the second. Trigger: the variable is set to Value every EveryMs (the reader clears it).
  bool SetRamp(const std::string& Name, int PeriodMs, double Low = 0, double High = 100);
  bool SetSquare(const std::string& Name, int PeriodMs, double Low = 0, double High = 1);
  bool SetTrigger(const std::string& Name, double Value, int EveryMs);
  void ClearBehaviours();

  uint8_t SysStatus() const;
  uint8_t PLCStatus() const;
  void SetStatus(uint8_t Sys, uint8_t PLC);

  // Requests addressed to this controller with a sound checksum, counted per command
  // code before any fault applies; discovery pings count too.
  uint64_t RequestCount(uint8_t Command) const;
  uint64_t TotalRequests() const;
  uint64_t AnswerCount() const;  // requests answered (not kept silent)
  void ResetCounters();
  // Waits until TotalRequests() reaches Count; false after TimeoutMs.
  bool WaitForRequests(uint64_t Count, int TimeoutMs) const;

 private:
  struct Behaviour {
    enum Kind { Ramp, Square, Trigger } Kind;
    int PeriodMs;
    double Low, High;
    int64_t Start;
    int64_t NextDue;
  };

  void BuildProgram();  // code memory from the headers, shape, text and date
  void LayOut(const std::string& AlcText);
  void ApplyBehaviours();
  void WriteVarValue(const SimVariable& V, int Index, double Value);
  double ReadVarValue(const SimVariable& V, int Index) const;
  bool AddBehaviour(const std::string& Name, Behaviour B);
  void WriteCode(uint32_t Address, const uint8_t* Bytes, size_t Count);
  void ReadCode(uint32_t Address, uint8_t* Bytes, size_t Count) const;
  void ReadData(uint16_t Address, uint8_t* Bytes, size_t Count) const;
  void WriteData(uint16_t Address, const uint8_t* Bytes, size_t Count);
  uint8_t Execute(const SimRequest& Request, std::vector<uint8_t>& Answer);
  uint8_t ExecuteRandom(const SimRequest& Request, bool Write, std::vector<uint8_t>& Answer);
  std::vector<uint8_t> KernelHeaderBytes() const;
  std::vector<uint8_t> LoaderHeaderBytes() const;
  std::vector<SimDatagram> Shape(uint8_t Direction, const std::vector<uint8_t>& Data,
                                 int32_t ReceiverNAD) const;

  const int32_t nad_;
  const SimClock clock_;
  mutable std::mutex lock_;
  mutable std::condition_variable request_seen_;
  uint16_t model_;
  uint32_t plc_head_adr_;
  std::string password_;
  uint16_t password_crc_;
  std::string alc_text_;
  std::string alc_entry_name_;
  uint32_t transfer_date_;
  SimCodeShape shape_;
  SimFaults faults_;
  std::map<uint8_t, std::pair<uint8_t, std::vector<uint8_t>>> overrides_;
  uint8_t sys_status_;
  uint8_t plc_status_;
  SimLayout layout_;
  std::map<std::string, Behaviour> behaviours_;
  std::vector<uint8_t> alc_archive_;
  uint32_t file_table_addr_ = 0;
  std::map<uint32_t, std::array<uint8_t, 256>> code_;  // 256-byte segments; absent: erased
  std::vector<uint8_t> data_;                          // 64 KiB
  std::array<uint64_t, 256> request_count_{};
  uint64_t total_requests_ = 0;
  uint64_t answers_ = 0;
};
