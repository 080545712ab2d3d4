#include "protocol/CodeMemory.h"

#include <cstring>

#include "protocol/LittleEndian.h"

namespace {

// Each record lists its fields with their wire offsets once; reading and
// writing both walk that list, so the two directions cannot disagree.

struct FieldReader {
  const uint8_t* p;
  void operator()(size_t Offset, uint16_t& F) const { F = GetU16LE(p + Offset); }
  void operator()(size_t Offset, uint32_t& F) const { F = GetU32LE(p + Offset); }
  template <size_t N>
  void operator()(size_t Offset, uint8_t (&F)[N]) const {
    std::memcpy(F, p + Offset, N);
  }
};

struct FieldWriter {
  uint8_t* p;
  void operator()(size_t Offset, uint16_t F) const { PutU16LE(p + Offset, F); }
  void operator()(size_t Offset, uint32_t F) const { PutU32LE(p + Offset, F); }
  template <size_t N>
  void operator()(size_t Offset, const uint8_t (&F)[N]) const {
    std::memcpy(p + Offset, F, N);
  }
};

template <class R, class Op>
void LoaderHeaderFields(R& H, const Op& F) {
  F(0, H.major_version);
  F(2, H.minor_version);
  F(4, H.signature);
  F(8, H.authdate);
  F(12, H.serial);
  F(16, H.approval);
  F(20, H.authority);
}

template <class R, class Op>
void KernelHeaderFields(R& H, const Op& F) {
  F(0, H.major_version);
  F(2, H.minor_version);
  F(4, H.magic);
  F(6, H.crc);
  F(8, H.kernel_size);
  F(12, H.transfer_date);
  F(16, H.model);
  F(18, H.plc_head_adr);
  F(22, H.ksr_baudrate);
  F(24, H.release);
  F(26, H.nad_alias);
  F(30, H.ip_address);
  F(34, H.subnet_mask);
  F(38, H.gateway);
  F(42, H.dns_server);
  F(46, H.push_event);
  F(48, H.push_ip);
  F(52, H.push_port);
  F(54, H.push_domain);
  F(86, H.push_domain_len);
}

// Shared by CodeHeaderShort and the first 16 bytes of CodeHeader.
template <class R, class Op>
void CodeHeaderShortFields(R& H, const Op& F) {
  F(0, H.empty);
  F(2, H.magic);
  F(4, H.crc);
  F(6, H.code_crc);
  F(8, H.alloc_crc);
  F(10, H.retentive_crc);
  F(12, H.transfer_date);
}

template <class R, class Op>
void CodeHeaderFields(R& H, const Op& F) {
  CodeHeaderShortFields(H, F);
  F(16, H.total_size);
  F(20, H.slot_count);
  F(22, H.socket_count);
  F(24, H.file_size);
  F(28, H.eth_sock_start);
  F(30, H.eth_sock_count);
  F(32, H.output_retentive);
  F(34, H.task_count);
  F(36, H.dummy_4);
  F(38, H.dummy_5);
  F(40, H.preset_varlist);
  F(42, H.preset_data);
  F(44, H.retset_varlist);
  F(46, H.retset_data);
  F(48, H.perset_varlist);
  F(50, H.perset_data);
  F(52, H.mask_adr);
  F(54, H.mask_count);
  F(56, H.scan_overrun);
  F(58, H.autostart);
  F(60, H.com2_mode);
  F(62, H.dummy_6);
  F(64, H.file_adr);
  F(68, H.file_count);
  F(70, H.com1_mode);
  F(72, H.com1_baudrate);
  F(74, H.com1_data);
  F(76, H.com2_baudrate);
  F(78, H.com2_data);
  F(80, H.mb_device);
  F(82, H.mb_delay);
  F(84, H.mb_registers);
  F(86, H.mb_model);
  F(88, H.plc_coil_adr);
  F(90, H.plc_reg_adr);
  F(92, H.mb_coil_adr);
  F(94, H.mb_reg_adr);
  F(96, H.eth_modbus);
  F(98, H.push_event);
  F(100, H.push_ip);
  F(104, H.push_port);
  F(106, H.push_domain_adr);
  F(108, H.push_domain_len);
  F(110, H.password_level);
  F(112, H.password_hash);
}

template <class T>
T ReadRecord(const uint8_t* p, void (*Fields)(T&, const FieldReader&)) {
  T H;
  Fields(H, FieldReader{p});
  return H;
}

template <class T>
void WriteRecord(const T& H, uint8_t* p, void (*Fields)(const T&, const FieldWriter&)) {
  Fields(H, FieldWriter{p});
}

}  // namespace

LoaderHeader LoaderHeader::FromBytes(const uint8_t* p) {
  return ReadRecord<LoaderHeader>(p, LoaderHeaderFields);
}
void LoaderHeader::ToBytes(uint8_t* p) const {
  WriteRecord(*this, p, LoaderHeaderFields);
}

KernelHeader KernelHeader::FromBytes(const uint8_t* p) {
  return ReadRecord<KernelHeader>(p, KernelHeaderFields);
}
void KernelHeader::ToBytes(uint8_t* p) const {
  WriteRecord(*this, p, KernelHeaderFields);
}

CodeHeaderShort CodeHeaderShort::FromBytes(const uint8_t* p) {
  return ReadRecord<CodeHeaderShort>(p, CodeHeaderShortFields);
}
void CodeHeaderShort::ToBytes(uint8_t* p) const {
  WriteRecord(*this, p, CodeHeaderShortFields);
}

CodeHeader CodeHeader::FromBytes(const uint8_t* p) {
  return ReadRecord<CodeHeader>(p, CodeHeaderFields);
}
void CodeHeader::ToBytes(uint8_t* p) const {
  WriteRecord(*this, p, CodeHeaderFields);
}
