#pragma once

// The command set of a controller over one QLinkClient: status, the loader, kernel and code
// headers, block transfers of code and data memory, random access to variables, discovery
// and the password checksum. Each command states the shape of the answer it expects, so a
// late answer to another request is not taken for its own.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "model/ControllerVariable.h"
#include "protocol/CodeMemory.h"
#include "protocol/MemoryStream.h"
#include "protocol/QLinkClient.h"

class ControllerCommands {
 public:
  static constexpr int32_t kFlashInitWaitTime = 10000;
  static constexpr int kReadVarsBatch = 200;
  static constexpr int kWriteVarsBatch = 100;

  explicit ControllerCommands(QLinkClient& client) : client_(client) {}

  QLinkClient& Client() { return client_; }

  // A ping; on success the controller's address is the one its answer came from.
  bool Connect();
  bool SendCommand(uint8_t command);
  bool Ping() { return SendCommand(kPing); }
  bool FlashInit(uint8_t sector_flags, uint8_t clear_plc_var);
  bool ReadStatus(SystemStatus& sys_status, PlcStatus& plc_status);
  // Kernel running its program; the status is asked up to retries + 1 times.
  bool CheckRunning();
  bool ReadLoaderHeader(LoaderHeader& header);
  // Also records the model and where the code header lies.
  bool ReadKernelHeader(KernelHeader& header);
  bool CheckModel();
  bool ReadCode(uint16_t segment, uint16_t block_size, std::span<uint8_t> data);
  bool WriteCode(uint16_t segment, uint16_t block_size, std::span<const uint8_t> data);
  bool ReadData(uint16_t address, uint16_t block_size, std::span<uint8_t> data);
  bool WriteData(uint16_t address, uint16_t block_size, std::span<const uint8_t> data);
  bool ReadCodeToStream(int32_t address, int32_t size, MemoryStream* stream);
  bool SendCodeStream(uint32_t address, const MemoryStream* stream);
  bool ReadDataToStream(int32_t address, int32_t size, MemoryStream* stream);
  bool SendDataStream(uint32_t address, const MemoryStream* stream);
  // At the code start address; valid once a kernel header was read (0 before).
  bool ReadCodeHeader(CodeHeader& header);
  bool ReadCodeHeaderShort(CodeHeaderShort& header);
  bool IsValidCodeHeader(const CodeHeaderShort& header) const;
  bool CheckCode();
  // True when the header's transfer date equals the one recorded before; records it.
  bool CheckDateNotChanged();
  bool KsrMessages(int32_t& block_size, std::span<uint8_t> data);

  bool ReadRandom(int32_t count1, int32_t count2, int32_t count4,
                  std::span<const uint16_t> addresses, std::span<uint8_t> data);
  bool WriteRandom(int32_t count1, int32_t count2, int32_t count4,
                   std::span<const uint16_t> addresses, std::span<const uint8_t> data);
  bool ReadVars(const ControllerVariableList* list);
  bool WriteVars(const ControllerVariableList* list);
  // Raises what the value conversion raises.
  bool WriteVar(ControllerVariable* var, const Variant& value);
  // Pings NAD 0 by broadcast and collects every controller that answers within timeout_ms.
  bool DetectControllers(std::vector<std::string>& nads, std::vector<std::string>& ips,
                         int32_t timeout_ms);
  bool ReadPasswordCrc(uint16_t& crc);

  uint16_t Model() const { return model_; }
  uint32_t CodeStartAddress() const { return code_start_address_; }
  bool KernelHeaderRead() const { return kernel_header_read_; }
  uint32_t TransferDate() const { return transfer_date_; }
  void SetTransferDate(uint32_t date) { transfer_date_ = date; }

 private:
  bool Request(uint8_t command, std::span<const uint8_t> data, AnswerShape expected);
  bool ReadBlock(uint8_t command, uint16_t address, uint16_t block_size, std::span<uint8_t> data);
  bool WriteBlock(uint8_t command, uint16_t address, uint16_t block_size,
                  std::span<const uint8_t> data);
  bool SendStream(uint32_t address, const MemoryStream* stream, bool code);
  // The answer's data refused for its content: the reason is kept as the client's error.
  bool BadAnswer(const std::string& why);

  QLinkClient& client_;
  uint16_t model_ = 0;
  uint32_t code_start_address_ = 0;
  bool kernel_header_read_ = false;
  uint32_t transfer_date_ = 0;
};
