#pragma once

// Wire images of controller memory: the loader, kernel and code headers. Packed
// and little-endian on the wire; read and written field by field, never by
// laying a struct over the bytes.

#include <cstddef>
#include <cstdint>

enum class SystemStatus : uint8_t { kLoader, kKernel, kNone };
// Scoped, because the connection's ConnectionState also has a kStateRun.
enum class PlcStatus : uint8_t { kStop, kPause, kRun, kNoValidProgram, kCongestionError, kNone };

// Code header magic of models below 10, and of models 10 and above.
constexpr uint16_t kCodeHeaderMagicOld = 31415;
constexpr uint16_t kCodeHeaderMagicNew = 31416;

struct LoaderHeader {
  uint16_t major_version = 0;
  uint16_t minor_version = 0;
  uint32_t signature = 0;
  uint32_t authdate = 0;
  uint32_t serial = 0;
  uint32_t approval = 0;
  uint32_t authority = 0;

  static constexpr size_t kWireSize = 24;
  static LoaderHeader FromBytes(const uint8_t* p);
  void ToBytes(uint8_t* p) const;
};

struct KernelHeader {
  uint16_t major_version = 0;
  uint16_t minor_version = 0;
  uint16_t magic = 0;
  uint16_t crc = 0;
  uint32_t kernel_size = 0;
  uint32_t transfer_date = 0;
  uint16_t model = 0;
  uint32_t plc_head_adr = 0;
  uint16_t ksr_baudrate = 0;
  uint16_t release = 0;
  uint32_t nad_alias = 0;
  uint32_t ip_address = 0;
  uint32_t subnet_mask = 0;
  uint32_t gateway = 0;
  uint32_t dns_server = 0;
  uint16_t push_event = 0;
  uint32_t push_ip = 0;
  uint16_t push_port = 0;
  uint8_t push_domain[32] = {};
  uint16_t push_domain_len = 0;

  static constexpr size_t kWireSize = 88;
  static KernelHeader FromBytes(const uint8_t* p);
  void ToBytes(uint8_t* p) const;
};

// The first 16 bytes of CodeHeader: enough to check the magic and the transfer date.
struct CodeHeaderShort {
  uint16_t empty = 0;
  uint16_t magic = 0;
  uint16_t crc = 0;
  uint16_t code_crc = 0;
  uint16_t alloc_crc = 0;
  uint16_t retentive_crc = 0;
  uint32_t transfer_date = 0;

  static constexpr size_t kWireSize = 16;
  static CodeHeaderShort FromBytes(const uint8_t* p);
  void ToBytes(uint8_t* p) const;
};

// Offsets 0 to 15 are the short header's fields.
struct CodeHeader : CodeHeaderShort {
  uint32_t total_size = 0;
  uint16_t slot_count = 0;
  uint16_t socket_count = 0;
  uint32_t file_size = 0;
  uint16_t eth_sock_start = 0;
  uint16_t eth_sock_count = 0;
  uint16_t output_retentive = 0;
  uint16_t task_count = 0;
  uint16_t dummy_4 = 0;
  uint16_t dummy_5 = 0;
  uint16_t preset_varlist = 0;
  uint16_t preset_data = 0;
  uint16_t retset_varlist = 0;
  uint16_t retset_data = 0;
  uint16_t perset_varlist = 0;
  uint16_t perset_data = 0;
  uint16_t mask_adr = 0;
  uint16_t mask_count = 0;
  uint16_t scan_overrun = 0;
  uint16_t autostart = 0;
  uint16_t com2_mode = 0;
  uint16_t dummy_6 = 0;
  uint32_t file_adr = 0;
  uint16_t file_count = 0;
  uint16_t com1_mode = 0;
  uint16_t com1_baudrate = 0;
  uint16_t com1_data = 0;
  uint16_t com2_baudrate = 0;
  uint16_t com2_data = 0;
  uint16_t mb_device = 0;
  uint16_t mb_delay = 0;
  uint16_t mb_registers = 0;
  uint16_t mb_model = 0;
  uint16_t plc_coil_adr = 0;
  uint16_t plc_reg_adr = 0;
  uint16_t mb_coil_adr = 0;
  uint16_t mb_reg_adr = 0;
  uint16_t eth_modbus = 0;
  uint16_t push_event = 0;
  uint32_t push_ip = 0;
  uint16_t push_port = 0;
  uint16_t push_domain_adr = 0;
  uint16_t push_domain_len = 0;
  uint16_t password_level = 0;
  uint16_t password_hash = 0;

  static constexpr size_t kWireSize = 114;
  static CodeHeader FromBytes(const uint8_t* p);
  void ToBytes(uint8_t* p) const;
};
