#include <gtest/gtest.h>

#include <vector>

#include "protocol/CodeMemory.h"

namespace {

// Every byte different, so a field read from a wrong offset or with a wrong
// width gives a different number.
std::vector<uint8_t> Pattern(size_t Size) {
  std::vector<uint8_t> P(Size);
  for (size_t I = 0; I < Size; ++I) P[I] = static_cast<uint8_t>(I + 1);
  return P;
}

uint32_t LittleEndianAt(const std::vector<uint8_t>& P, size_t Offset, int Width) {
  uint32_t V = 0;
  for (int I = Width - 1; I >= 0; --I) V = (V << 8) | P[Offset + I];
  return V;
}

struct Field {
  const char* Name;
  size_t Offset;
  int Width;
  uint32_t Read;
};

void ExpectFields(const std::vector<uint8_t>& P, const std::vector<Field>& Fields) {
  for (const Field& F : Fields)
    EXPECT_EQ(F.Read, LittleEndianAt(P, F.Offset, F.Width)) << F.Name << " at " << F.Offset;
}

TEST(CodeMemory, KernelHeaderFieldsSitAtTheirOffsets) {
  const std::vector<uint8_t> P = Pattern(KernelHeader::WireSize);
  const KernelHeader H = KernelHeader::FromBytes(P.data());
  ExpectFields(P, {{"major_version", 0, 2, H.major_version},
                   {"minor_version", 2, 2, H.minor_version},
                   {"magic", 4, 2, H.magic},
                   {"crc", 6, 2, H.crc},
                   {"kernel_size", 8, 4, H.kernel_size},
                   {"transfer_date", 12, 4, H.transfer_date},
                   {"model", 16, 2, H.model},
                   {"plc_head_adr", 18, 4, H.plc_head_adr},
                   {"ksr_baudrate", 22, 2, H.ksr_baudrate},
                   {"release", 24, 2, H.release},
                   {"nad_alias", 26, 4, H.nad_alias},
                   {"ip_address", 30, 4, H.ip_address},
                   {"subnet_mask", 34, 4, H.subnet_mask},
                   {"gateway", 38, 4, H.gateway},
                   {"dns_server", 42, 4, H.dns_server},
                   {"push_event", 46, 2, H.push_event},
                   {"push_ip", 48, 4, H.push_ip},
                   {"push_port", 52, 2, H.push_port},
                   {"push_domain_len", 86, 2, H.push_domain_len}});
  for (size_t I = 0; I < 32; ++I) EXPECT_EQ(H.push_domain[I], P[54 + I]) << "push_domain " << I;
}

TEST(CodeMemory, CodeHeaderFieldsSitAtTheirOffsets) {
  const std::vector<uint8_t> P = Pattern(CodeHeader::WireSize);
  const CodeHeader H = CodeHeader::FromBytes(P.data());
  ExpectFields(P, {{"empty", 0, 2, H.empty},
                   {"magic", 2, 2, H.magic},
                   {"crc", 4, 2, H.crc},
                   {"code_crc", 6, 2, H.code_crc},
                   {"alloc_crc", 8, 2, H.alloc_crc},
                   {"retentive_crc", 10, 2, H.retentive_crc},
                   {"transfer_date", 12, 4, H.transfer_date},
                   {"total_size", 16, 4, H.total_size},
                   {"slot_count", 20, 2, H.slot_count},
                   {"socket_count", 22, 2, H.socket_count},
                   {"file_size", 24, 4, H.file_size},
                   {"eth_sock_start", 28, 2, H.eth_sock_start},
                   {"eth_sock_count", 30, 2, H.eth_sock_count},
                   {"output_retentive", 32, 2, H.output_retentive},
                   {"task_count", 34, 2, H.task_count},
                   {"dummy_4", 36, 2, H.dummy_4},
                   {"dummy_5", 38, 2, H.dummy_5},
                   {"preset_varlist", 40, 2, H.preset_varlist},
                   {"preset_data", 42, 2, H.preset_data},
                   {"retset_varlist", 44, 2, H.retset_varlist},
                   {"retset_data", 46, 2, H.retset_data},
                   {"perset_varlist", 48, 2, H.perset_varlist},
                   {"perset_data", 50, 2, H.perset_data},
                   {"mask_adr", 52, 2, H.mask_adr},
                   {"mask_count", 54, 2, H.mask_count},
                   {"scan_overrun", 56, 2, H.scan_overrun},
                   {"autostart", 58, 2, H.autostart},
                   {"com2_mode", 60, 2, H.com2_mode},
                   {"dummy_6", 62, 2, H.dummy_6},
                   {"file_adr", 64, 4, H.file_adr},
                   {"file_count", 68, 2, H.file_count},
                   {"com1_mode", 70, 2, H.com1_mode},
                   {"com1_baudrate", 72, 2, H.com1_baudrate},
                   {"com1_data", 74, 2, H.com1_data},
                   {"com2_baudrate", 76, 2, H.com2_baudrate},
                   {"com2_data", 78, 2, H.com2_data},
                   {"mb_device", 80, 2, H.mb_device},
                   {"mb_delay", 82, 2, H.mb_delay},
                   {"mb_registers", 84, 2, H.mb_registers},
                   {"mb_model", 86, 2, H.mb_model},
                   {"plc_coil_adr", 88, 2, H.plc_coil_adr},
                   {"plc_reg_adr", 90, 2, H.plc_reg_adr},
                   {"mb_coil_adr", 92, 2, H.mb_coil_adr},
                   {"mb_reg_adr", 94, 2, H.mb_reg_adr},
                   {"eth_modbus", 96, 2, H.eth_modbus},
                   {"push_event", 98, 2, H.push_event},
                   {"push_ip", 100, 4, H.push_ip},
                   {"push_port", 104, 2, H.push_port},
                   {"push_domain_adr", 106, 2, H.push_domain_adr},
                   {"push_domain_len", 108, 2, H.push_domain_len},
                   {"password_level", 110, 2, H.password_level},
                   {"password_hash", 112, 2, H.password_hash}});
}

TEST(CodeMemory, ShortHeaderIsTheStartOfTheCodeHeader) {
  const std::vector<uint8_t> P = Pattern(CodeHeader::WireSize);
  const CodeHeader long_header = CodeHeader::FromBytes(P.data());
  const CodeHeaderShort short_header = CodeHeaderShort::FromBytes(P.data());
  EXPECT_EQ(short_header.empty, long_header.empty);
  EXPECT_EQ(short_header.magic, long_header.magic);
  EXPECT_EQ(short_header.retentive_crc, long_header.retentive_crc);
  EXPECT_EQ(short_header.transfer_date, long_header.transfer_date);
}

TEST(CodeMemory, LoaderHeaderReadsHandPlacedBytes) {
  const std::vector<uint8_t> P = {0x01, 0x00, 0x02, 0x00, 0x78, 0x56, 0x34, 0x12,
                                  0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80,
                                  0x10, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00};
  const LoaderHeader H = LoaderHeader::FromBytes(P.data());
  EXPECT_EQ(H.major_version, 1);
  EXPECT_EQ(H.minor_version, 2);
  EXPECT_EQ(H.signature, 0x12345678u);
  EXPECT_EQ(H.authdate, 0xFFFFFFFFu);
  EXPECT_EQ(H.serial, 0x80000000u);
  EXPECT_EQ(H.approval, 0x10u);
  EXPECT_EQ(H.authority, 0x20u);
}

// Writing what was read gives the same bytes back and touches nothing past the record.
template <class T>
void ExpectRoundTrip() {
  const std::vector<uint8_t> P = Pattern(T::WireSize);
  std::vector<uint8_t> Out(T::WireSize + 4, 0xEE);
  T::FromBytes(P.data()).ToBytes(Out.data());
  EXPECT_EQ(std::vector<uint8_t>(Out.begin(), Out.begin() + T::WireSize), P);
  for (size_t I = T::WireSize; I < Out.size(); ++I) EXPECT_EQ(Out[I], 0xEE);
}

TEST(CodeMemory, RecordsRoundTrip) {
  ExpectRoundTrip<LoaderHeader>();
  ExpectRoundTrip<KernelHeader>();
  ExpectRoundTrip<CodeHeaderShort>();
  ExpectRoundTrip<CodeHeader>();
}

}  // namespace
