/*
 * Converts the header structs to and from their little-endian wire bytes. Each field-list template
 * hands its fields, with their offsets, to an operation: FromBytes runs the list with FieldReader
 * and ToBytes runs it with FieldWriter. The declared type of a field decides how many bytes are
 * moved, so changing a type in the struct also changes the wire layout. Only a pointer is passed
 * in, so the caller must provide kWireSize bytes.
 */
#include "protocol/CodeMemory.h"

#include <cstring>

#include "protocol/LittleEndian.h"

namespace {

// Each record lists its fields with their wire offsets once; reading and
// writing both walk that list, so the two directions cannot disagree.

struct FieldReader {
  const uint8_t* p;
  void operator()(size_t offset, uint16_t& f) const { f = GetU16LE(p + offset); }
  void operator()(size_t offset, uint32_t& f) const { f = GetU32LE(p + offset); }
  // N comes from the array's declared length, so push_domain moves 32 bytes, in order and without
  // any byte swapping.
  template <size_t N>
  void operator()(size_t offset, uint8_t (&f)[N]) const {
    std::memcpy(f, p + offset, N);
  }
};

struct FieldWriter {
  uint8_t* p;
  // The low byte goes first: a code header magic of 31415 (0x7AB7) at offset 2 puts B7 in byte 2
  // and 7A in byte 3.
  void operator()(size_t offset, uint16_t f) const { PutU16LE(p + offset, f); }
  void operator()(size_t offset, uint32_t f) const { PutU32LE(p + offset, f); }
  template <size_t N>
  void operator()(size_t offset, const uint8_t (&f)[N]) const {
    std::memcpy(p + offset, f, N);
  }
};

// R becomes the plain struct when reading and the const struct when writing, which lets one list
// serve both directions.
template <class R, class Op>
void LoaderHeaderFields(R& h, const Op& f) {
  f(0, h.major_version);
  f(2, h.minor_version);
  f(4, h.signature);
  f(8, h.authdate);
  f(12, h.serial);
  f(16, h.approval);
  f(20, h.authority);
}

// Some 32-bit fields sit at offsets that are not multiples of 4, such as plc_head_adr at 18. The
// last field starts at 86 and takes two bytes, which gives the kWireSize of 88.
template <class R, class Op>
void KernelHeaderFields(R& h, const Op& f) {
  f(0, h.major_version);
  f(2, h.minor_version);
  f(4, h.magic);
  f(6, h.crc);
  f(8, h.kernel_size);
  f(12, h.transfer_date);
  f(16, h.model);
  f(18, h.plc_head_adr);
  f(22, h.ksr_baudrate);
  f(24, h.release);
  f(26, h.nad_alias);
  f(30, h.ip_address);
  f(34, h.subnet_mask);
  f(38, h.gateway);
  f(42, h.dns_server);
  f(46, h.push_event);
  f(48, h.push_ip);
  f(52, h.push_port);
  f(54, h.push_domain);
  f(86, h.push_domain_len);
}

// Shared by CodeHeaderShort and the first 16 bytes of CodeHeader.
template <class R, class Op>
void CodeHeaderShortFields(R& h, const Op& f) {
  f(0, h.empty);
  f(2, h.magic);
  f(4, h.crc);
  f(6, h.code_crc);
  f(8, h.alloc_crc);
  f(10, h.retentive_crc);
  f(12, h.transfer_date);
}

// The short list runs first on the same object, so the offsets here are counted from the start of
// the whole header and go on at 16. The last field ends at 112 + 2 = 114, the kWireSize.
template <class R, class Op>
void CodeHeaderFields(R& h, const Op& f) {
  CodeHeaderShortFields(h, f);
  f(16, h.total_size);
  f(20, h.slot_count);
  f(22, h.socket_count);
  f(24, h.file_size);
  f(28, h.eth_sock_start);
  f(30, h.eth_sock_count);
  f(32, h.output_retentive);
  f(34, h.task_count);
  f(36, h.dummy_4);
  f(38, h.dummy_5);
  f(40, h.preset_varlist);
  f(42, h.preset_data);
  f(44, h.retset_varlist);
  f(46, h.retset_data);
  f(48, h.perset_varlist);
  f(50, h.perset_data);
  f(52, h.mask_adr);
  f(54, h.mask_count);
  f(56, h.scan_overrun);
  f(58, h.autostart);
  f(60, h.com2_mode);
  f(62, h.dummy_6);
  f(64, h.file_adr);
  f(68, h.file_count);
  f(70, h.com1_mode);
  f(72, h.com1_baudrate);
  f(74, h.com1_data);
  f(76, h.com2_baudrate);
  f(78, h.com2_data);
  f(80, h.mb_device);
  f(82, h.mb_delay);
  f(84, h.mb_registers);
  f(86, h.mb_model);
  f(88, h.plc_coil_adr);
  f(90, h.plc_reg_adr);
  f(92, h.mb_coil_adr);
  f(94, h.mb_reg_adr);
  f(96, h.eth_modbus);
  f(98, h.push_event);
  f(100, h.push_ip);
  f(104, h.push_port);
  f(106, h.push_domain_adr);
  f(108, h.push_domain_len);
  f(110, h.password_level);
  f(112, h.password_hash);
}

// Naming T in the call fixes the function pointer's type, and from that the compiler picks the
// matching instance of the field list.
template <class T>
T ReadRecord(const uint8_t* p, void (*fields)(T&, const FieldReader&)) {
  T h;
  fields(h, FieldReader{p});
  return h;
}

template <class T>
void WriteRecord(const T& h, uint8_t* p, void (*fields)(const T&, const FieldWriter&)) {
  fields(h, FieldWriter{p});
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
