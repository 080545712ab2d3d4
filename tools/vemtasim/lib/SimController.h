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
uint32_t DosDateTimeFromTime(int64_t unix_seconds);

struct SimControllerConfig {
  int32_t nad = 1000;
  uint16_t model = 10;
  uint32_t plc_head_adr = 0x30000;  // code header address on models 10 and above
  std::string password{};           // empty: requests are not checked
  std::string alc_text{};           // served in "alc.zip"; empty: DemoAlcText()
  std::string alc_entry_name = "program.alc";
  uint32_t transfer_date = 0;  // 0: the current local time
};

// Answer faults; the default value switches all of them off.
struct SimFaults {
  bool silent = false;      // no answer at all
  uint8_t refuse_code = 0;  // not 0: every request is answered with this direction, no data
  int delay_ms = 0;         // answers leave this much later
  bool split = false;       // the answer frame goes out as two datagrams
  int split_at = -1;        // bytes in the first part; -1: half the frame
  int split_gap_ms = 0;     // pause between the two parts
  int garbage_count = 0;    // bytes put before the frame (in the first datagram)
  uint8_t garbage_byte = 0x00;
  bool bad_checksum = false;     // the checksum's low byte is inverted
  int32_t wrong_sender_nad = 0;  // not 0: answers claim this sender NAD
  int drop_every = 0;            // k > 0: the k-th, 2k-th, ... request gets no answer
  int late_every = 0;            // k > 0: the answer to the k-th, 2k-th, ... request leaves
  int late_ms = 0;               // this much later again
  int copies = 0;                // the answer goes out this many more times (a network that
  int copy_gap_ms = 0;           // duplicates it), each copy this much after the one before
  // k > 0: the next k requests that write data memory are lost on their way: neither
  // carried out nor answered (counted down as they come, the client's retries included)
  int drop_writes = 0;
};

// The file table and headers as served; the default is a valid program whose table
// lists only "alc.zip". Tests shape it to reach the client's failure paths.
struct SimFileEntry {
  std::string name{};    // up to 32 bytes are stored
  int name_length = -1;  // the name length field; -1: Name's length
  std::string content{};
  int64_t size = -1;  // the size field; -1: Content's length
};

struct SimCodeShape {
  std::vector<SimFileEntry> entries_before{};  // listed before "alc.zip"
  std::string alc_name = "alc.zip";
  int alc_name_length = -1;
  int64_t alc_size = -1;
  bool two_entry_archive = false;  // a second entry "readme.txt" follows the allocation text
  bool corrupt_archive_crc = false;
  int file_count = -1;  // -1: the number of entries
  uint16_t header_empty = 0;
  int header_magic = -1;  // -1: the magic of the model
};

struct SimRequest {
  int32_t sender_nad = 0;
  int32_t receiver_nad = 0;
  uint8_t direction = 0;
  uint8_t msg_type = 0;
  uint8_t command = 0;
  std::vector<uint8_t> data;
  uint16_t password_crc = 0;
};

// A whole request frame in Buf, checksum included; false for anything else.
bool ParseRequestFrame(const uint8_t* buf, size_t count, SimRequest& request);

struct SimDatagram {
  int delay_ms = 0;
  std::vector<uint8_t> bytes;
};

constexpr uint32_t kSimCodeHeaderAddrOld = 0x20000;  // models below 10

class SimController {
 public:
  SimController(const SimControllerConfig& config, SimClock clock = SteadyMs);

  int32_t NAD() const { return nad_; }

  // The datagrams that answer Request (none when a fault keeps it silent).
  std::vector<SimDatagram> HandleRequest(const SimRequest& request);

  void SetFaults(const SimFaults& faults);
  SimFaults Faults() const;
  void ClearFaults() { SetFaults(SimFaults{}); }
  // A fixed answer for one command code, whatever the request says (a short header,
  // an out-of-range status, a ping with three bytes, ...).
  void SetAnswerOverride(uint8_t command, uint8_t direction, std::vector<uint8_t> data);
  void ClearAnswerOverrides();

  void SetCodeShape(const SimCodeShape& shape);
  // A new transfer of the program: a new transfer date (NewDate, or a later one than the
  // current) and, with NewAlcText, a new archive and variables laid out anew (data
  // memory cleared; an empty text is the demo program).
  void ChangeProgram(std::optional<std::string> new_alc_text = std::nullopt,
                     std::optional<uint32_t> new_date = std::nullopt);
  uint32_t TransferDate() const;
  uint32_t CodeHeaderAddr() const;
  uint32_t FileTableAddr() const;
  std::vector<uint8_t> AlcArchive() const;
  std::string ParseError() const;
  std::vector<SimVariable> Variables() const;

  // Values by variable name (exact case) and element index; false / nullopt for an unknown
  // name, an index outside the array or a kind the controller does not store.
  bool SetValue(const std::string& name, double value, int index = 0);
  std::optional<double> Value(const std::string& name, int index = 0);
  std::vector<uint8_t> ReadDataMemory(uint16_t address, int count) const;
  void WriteDataMemory(uint16_t address, const std::vector<uint8_t>& bytes);

  // Value behaviours, evaluated whenever the variable is read. Ramp: Low rising to
  // High over PeriodMs, then again. Square: Low for the first half of PeriodMs, High for
  // the second. Trigger: the variable is set to Value every EveryMs (the reader clears it).
  bool SetRamp(const std::string& name, int period_ms, double low = 0, double high = 100);
  bool SetSquare(const std::string& name, int period_ms, double low = 0, double high = 1);
  bool SetTrigger(const std::string& name, double value, int every_ms);
  void ClearBehaviours();

  uint8_t SysStatus() const;
  uint8_t PLCStatus() const;
  void SetStatus(uint8_t sys, uint8_t plc);

  // Requests addressed to this controller with a sound checksum, counted per command
  // code before any fault applies; discovery pings count too.
  uint64_t RequestCount(uint8_t command) const;
  uint64_t TotalRequests() const;
  uint64_t AnswerCount() const;  // requests answered (not kept silent)
  void ResetCounters();
  // Waits until TotalRequests() reaches Count; false after TimeoutMs.
  bool WaitForRequests(uint64_t count, int timeout_ms) const;

 private:
  struct Behaviour {
    enum Kind { kRamp, kSquare, kTrigger } kind;
    int period_ms;
    double low, high;
    int64_t start;
    int64_t next_due;
  };

  void BuildProgram();  // code memory from the headers, shape, text and date
  void LayOut(const std::string& alc_text);
  void ApplyBehaviours();
  void WriteVarValue(const SimVariable& v, int index, double value);
  double ReadVarValue(const SimVariable& v, int index) const;
  bool AddBehaviour(const std::string& name, Behaviour b);
  void WriteCode(uint32_t address, const uint8_t* bytes, size_t count);
  void ReadCode(uint32_t address, uint8_t* bytes, size_t count) const;
  void ReadData(uint16_t address, uint8_t* bytes, size_t count) const;
  void WriteData(uint16_t address, const uint8_t* bytes, size_t count);
  uint8_t Execute(const SimRequest& request, std::vector<uint8_t>& answer);
  uint8_t ExecuteRandom(const SimRequest& request, bool write, std::vector<uint8_t>& answer);
  std::vector<uint8_t> KernelHeaderBytes() const;
  std::vector<uint8_t> LoaderHeaderBytes() const;
  std::vector<SimDatagram> Shape(uint8_t direction, const std::vector<uint8_t>& data,
                                 int32_t receiver_nad) const;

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
