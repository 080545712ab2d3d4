/*
 * Checks that the records of the controller's memory are read from and written to raw bytes at
 * fixed little-endian positions. A byte pattern is decoded by FromBytes, and each field is
 * compared with a number computed independently from the same bytes at the offset and width listed
 * in the test. The round trip then writes the decoded record back and compares all its bytes. Both
 * kinds are needed: a round trip alone would miss two fields swapped in reading and writing alike,
 * and the offset tables say nothing about writing.
 */
#include <gtest/gtest.h>

#include <vector>

#include "protocol/CodeMemory.h"

namespace {

// Every byte different, so a field read from a wrong offset or with a wrong
// width gives a different number.
std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> p(size);
  // Starts at 1, so no byte of these short records is zero and a field left at zero cannot pass
  // for one that was read. The values would repeat only beyond 256 bytes.
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i + 1);
  return p;
}

// Computes the expected number without using the code under test. In the pattern, offset 4 with
// width 2 holds the bytes 5 and 6 and gives 0x0605. Widths above 4 would lose their high bytes.
uint32_t LittleEndianAt(const std::vector<uint8_t>& p, size_t offset, int width) {
  uint32_t v = 0;
  // Runs from the last byte down, since the byte at the highest address is the most significant
  // and must be shifted the furthest.
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[offset + i];
  return v;
}

// One row of a layout table: where a field must lie, how many bytes it takes, and what the record
// delivered for it, widened to 32 bits so that both widths fit one type.
struct Field {
  const char* name;
  size_t offset;
  int width;
  uint32_t read;
};

void ExpectFields(const std::vector<uint8_t>& p, const std::vector<Field>& fields) {
  // Name and offset go into the message, because all rows share this one line and a failure could
  // not be traced to its field otherwise.
  for (const Field& f : fields)
    EXPECT_EQ(f.read, LittleEndianAt(p, f.offset, f.width)) << f.name << " at " << f.offset;
}

// The layout is packed: plc_head_adr takes four bytes from offset 18, where a naturally aligned
// struct would move it to 20. Copying the bytes over such a struct would therefore misplace this
// field and those after it.
TEST(CodeMemory, KernelHeaderFieldsSitAtTheirOffsets) {
  const std::vector<uint8_t> p = Pattern(KernelHeader::kWireSize);
  const KernelHeader h = KernelHeader::FromBytes(p.data());
  ExpectFields(p, {{"major_version", 0, 2, h.major_version},
                   {"minor_version", 2, 2, h.minor_version},
                   {"magic", 4, 2, h.magic},
                   {"crc", 6, 2, h.crc},
                   {"kernel_size", 8, 4, h.kernel_size},
                   {"transfer_date", 12, 4, h.transfer_date},
                   {"model", 16, 2, h.model},
                   {"plc_head_adr", 18, 4, h.plc_head_adr},
                   {"ksr_baudrate", 22, 2, h.ksr_baudrate},
                   {"release", 24, 2, h.release},
                   {"nad_alias", 26, 4, h.nad_alias},
                   {"ip_address", 30, 4, h.ip_address},
                   {"subnet_mask", 34, 4, h.subnet_mask},
                   {"gateway", 38, 4, h.gateway},
                   {"dns_server", 42, 4, h.dns_server},
                   {"push_event", 46, 2, h.push_event},
                   {"push_ip", 48, 4, h.push_ip},
                   {"push_port", 52, 2, h.push_port},
                   {"push_domain_len", 86, 2, h.push_domain_len}});
  // The domain is a byte array and does not fit the table. Its 32 bytes fill offsets 54 to 85,
  // right between push_port and push_domain_len at 86.
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(h.push_domain[i], p[54 + i]) << "push_domain " << i;
}

// The rows leave no gap: each offset is the previous one plus its width, up to the end of
// password_hash at 114. A field inserted or resized therefore shifts all rows below it.
TEST(CodeMemory, CodeHeaderFieldsSitAtTheirOffsets) {
  const std::vector<uint8_t> p = Pattern(CodeHeader::kWireSize);
  const CodeHeader h = CodeHeader::FromBytes(p.data());
  ExpectFields(p, {{"empty", 0, 2, h.empty},
                   {"magic", 2, 2, h.magic},
                   {"crc", 4, 2, h.crc},
                   {"code_crc", 6, 2, h.code_crc},
                   {"alloc_crc", 8, 2, h.alloc_crc},
                   {"retentive_crc", 10, 2, h.retentive_crc},
                   {"transfer_date", 12, 4, h.transfer_date},
                   {"total_size", 16, 4, h.total_size},
                   {"slot_count", 20, 2, h.slot_count},
                   {"socket_count", 22, 2, h.socket_count},
                   {"file_size", 24, 4, h.file_size},
                   {"eth_sock_start", 28, 2, h.eth_sock_start},
                   {"eth_sock_count", 30, 2, h.eth_sock_count},
                   {"output_retentive", 32, 2, h.output_retentive},
                   {"task_count", 34, 2, h.task_count},
                   {"dummy_4", 36, 2, h.dummy_4},
                   {"dummy_5", 38, 2, h.dummy_5},
                   {"preset_varlist", 40, 2, h.preset_varlist},
                   {"preset_data", 42, 2, h.preset_data},
                   {"retset_varlist", 44, 2, h.retset_varlist},
                   {"retset_data", 46, 2, h.retset_data},
                   {"perset_varlist", 48, 2, h.perset_varlist},
                   {"perset_data", 50, 2, h.perset_data},
                   {"mask_adr", 52, 2, h.mask_adr},
                   {"mask_count", 54, 2, h.mask_count},
                   {"scan_overrun", 56, 2, h.scan_overrun},
                   {"autostart", 58, 2, h.autostart},
                   {"com2_mode", 60, 2, h.com2_mode},
                   {"dummy_6", 62, 2, h.dummy_6},
                   {"file_adr", 64, 4, h.file_adr},
                   {"file_count", 68, 2, h.file_count},
                   {"com1_mode", 70, 2, h.com1_mode},
                   {"com1_baudrate", 72, 2, h.com1_baudrate},
                   {"com1_data", 74, 2, h.com1_data},
                   {"com2_baudrate", 76, 2, h.com2_baudrate},
                   {"com2_data", 78, 2, h.com2_data},
                   {"mb_device", 80, 2, h.mb_device},
                   {"mb_delay", 82, 2, h.mb_delay},
                   {"mb_registers", 84, 2, h.mb_registers},
                   {"mb_model", 86, 2, h.mb_model},
                   {"plc_coil_adr", 88, 2, h.plc_coil_adr},
                   {"plc_reg_adr", 90, 2, h.plc_reg_adr},
                   {"mb_coil_adr", 92, 2, h.mb_coil_adr},
                   {"mb_reg_adr", 94, 2, h.mb_reg_adr},
                   {"eth_modbus", 96, 2, h.eth_modbus},
                   {"push_event", 98, 2, h.push_event},
                   {"push_ip", 100, 4, h.push_ip},
                   {"push_port", 104, 2, h.push_port},
                   {"push_domain_adr", 106, 2, h.push_domain_adr},
                   {"push_domain_len", 108, 2, h.push_domain_len},
                   {"password_level", 110, 2, h.password_level},
                   {"password_hash", 112, 2, h.password_hash}});
}

// Both records are decoded from the same bytes, so equal fields mean equal positions. The two
// fields at offsets 10 and 12 would reveal a shift anywhere before them.
TEST(CodeMemory, ShortHeaderIsTheStartOfTheCodeHeader) {
  const std::vector<uint8_t> p = Pattern(CodeHeader::kWireSize);
  const CodeHeader long_header = CodeHeader::FromBytes(p.data());
  const CodeHeaderShort short_header = CodeHeaderShort::FromBytes(p.data());
  EXPECT_EQ(short_header.empty, long_header.empty);
  EXPECT_EQ(short_header.magic, long_header.magic);
  EXPECT_EQ(short_header.retentive_crc, long_header.retentive_crc);
  EXPECT_EQ(short_header.transfer_date, long_header.transfer_date);
}

// The expected numbers are written out, so this test does not depend on LittleEndianAt: 78 56 34
// 12 must give 0x12345678. The values with the top bit set show that those fields are unsigned and
// keep all 32 bits.
TEST(CodeMemory, LoaderHeaderReadsHandPlacedBytes) {
  const std::vector<uint8_t> p = {0x01, 0x00, 0x02, 0x00, 0x78, 0x56, 0x34, 0x12,
                                  0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80,
                                  0x10, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00};
  const LoaderHeader h = LoaderHeader::FromBytes(p.data());
  EXPECT_EQ(h.major_version, 1);
  EXPECT_EQ(h.minor_version, 2);
  EXPECT_EQ(h.signature, 0x12345678u);
  EXPECT_EQ(h.authdate, 0xFFFFFFFFu);
  EXPECT_EQ(h.serial, 0x80000000u);
  EXPECT_EQ(h.approval, 0x10u);
  EXPECT_EQ(h.authority, 0x20u);
}

// Writing what was read gives the same bytes back and touches nothing past the record.
template <class T>
void ExpectRoundTrip() {
  const std::vector<uint8_t> p = Pattern(T::kWireSize);
  // The four extra bytes are guards behind the record. The filler 0xEE is 238, which the pattern
  // does not reach in records this short, so a byte that ToBytes leaves out also shows up in the
  // comparison.
  std::vector<uint8_t> out(T::kWireSize + 4, 0xEE);
  T::FromBytes(p.data()).ToBytes(out.data());
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + T::kWireSize), p);
  for (size_t i = T::kWireSize; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE);
}

// A new record type needs its own line here, and it must offer kWireSize, FromBytes and ToBytes
// for the template to compile.
TEST(CodeMemory, RecordsRoundTrip) {
  ExpectRoundTrip<LoaderHeader>();
  ExpectRoundTrip<KernelHeader>();
  ExpectRoundTrip<CodeHeaderShort>();
  ExpectRoundTrip<CodeHeader>();
}

}  // namespace
