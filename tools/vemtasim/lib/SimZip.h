#pragma once
// ZIP archives as a controller keeps them: every entry raw-deflated, with a local
// header, a central directory and the end record, so any ZIP reader opens them.

#include <cstdint>
#include <string>
#include <vector>

struct SimZipEntry {
  std::string name;
  std::string data;
};

// DosDateTime: the packed date (high word) and time (low word) written into every
// header. CorruptCrc stores the inverted CRC-32 of each entry, for readers' error paths.
std::vector<uint8_t> BuildZipArchive(const std::vector<SimZipEntry>& entries,
                                     uint32_t dos_date_time, bool corrupt_crc = false);

// Raw deflate (no zlib header) of Data; throws std::runtime_error when zlib fails.
std::vector<uint8_t> RawDeflate(const std::string& data);
