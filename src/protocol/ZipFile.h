#pragma once

// Reader of the allocation archive: walks the local file headers of a ZIP
// archive and inflates an entry on request. Every size and offset in the
// archive is checked against the bytes actually there.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

class ZipFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// "Index out of range."
class ZipFileIndexError : public ZipFileError {
 public:
  using ZipFileError::ZipFileError;
};
// "CRC Error in "<file name>"."
class ZipFileCrcError : public ZipFileError {
 public:
  using ZipFileError::ZipFileError;
};
// The archive ends inside an entry, or an entry's sizes cannot be found.
class ZipFileFormatError : public ZipFileError {
 public:
  using ZipFileError::ZipFileError;
};
// An entry claims more than ZipFile::kMaxUncompressedSize bytes.
class ZipFileSizeError : public ZipFileError {
 public:
  using ZipFileError::ZipFileError;
};

constexpr uint32_t kZipLocalFileHeaderSignature = 0x04034B50;
constexpr uint32_t kZipCentralFileHeaderSignature = 0x02014B50;
constexpr uint32_t kZipEndOfCentralDirSignature = 0x06054B50;
constexpr uint32_t kZipDataDescriptorSignature = 0x08074B50;
// General-purpose flag: crc and sizes follow the data instead of standing in the local header.
constexpr uint16_t kZipFlagDataDescriptor = 0x0008;
constexpr uint16_t kZipMethodStored = 0;
constexpr uint16_t kZipMethodDeflated = 8;

// The 26 bytes after a local file header's signature. For an entry that defers its
// sizes to a data descriptor, Crc32 and the sizes hold the central directory's values.
struct CommonFileHeader {
  uint16_t version_needed_to_extract = 0;
  uint16_t general_purpose_bit_flag = 0;
  uint16_t compression_method = 0;
  uint32_t last_mod_file_time_date = 0;
  uint32_t crc32 = 0;
  uint32_t compressed_size = 0;
  uint32_t uncompressed_size = 0;
  uint16_t filename_length = 0;
  uint16_t extra_field_length = 0;

  static constexpr size_t kWireSize = 26;
};

struct LocalFile {
  uint32_t local_file_header_signature = kZipLocalFileHeaderSignature;
  CommonFileHeader common_file_header;
  std::string filename;  // byte strings, as they stand in the archive
  std::string extrafield;
  std::string compressed_data;
};

class ZipFile {
 public:
  // An allocation text is a few hundred kilobytes at most; anything claiming
  // more than this is damaged or hostile, and is refused before inflating.
  static constexpr uint32_t kMaxUncompressedSize = 64u * 1024 * 1024;

  // Reads the archive that starts at the first byte of ZipFileStream (the caller
  // passes its stream from the current position). Replaces what was loaded before;
  // raises ZipFileFormatError for a damaged archive and then holds no entries.
  void LoadFromStream(std::span<const uint8_t> zip_file_stream);
  int Count() const { return static_cast<int>(files_.size()); }
  // The inflated bytes of entry i; empty when the data yields fewer bytes than the
  // entry's size. Raises ZipFileIndexError, ZipFileSizeError, ZipFileCrcError.
  std::string GetUncompressed(int i) const;
  const std::vector<LocalFile>& Files() const { return files_; }

 private:
  std::vector<LocalFile> files_;
};
