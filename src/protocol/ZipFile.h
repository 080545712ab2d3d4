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
// An entry claims more than ZipFile::MaxUncompressedSize bytes.
class ZipFileSizeError : public ZipFileError {
 public:
  using ZipFileError::ZipFileError;
};

constexpr uint32_t ZipLocalFileHeaderSignature = 0x04034B50;
constexpr uint32_t ZipCentralFileHeaderSignature = 0x02014B50;
constexpr uint32_t ZipEndOfCentralDirSignature = 0x06054B50;
constexpr uint32_t ZipDataDescriptorSignature = 0x08074B50;
// General-purpose flag: crc and sizes follow the data instead of standing in the local header.
constexpr uint16_t ZipFlagDataDescriptor = 0x0008;
constexpr uint16_t ZipMethodStored = 0;
constexpr uint16_t ZipMethodDeflated = 8;

// The 26 bytes after a local file header's signature. For an entry that defers its
// sizes to a data descriptor, Crc32 and the sizes hold the central directory's values.
struct CommonFileHeader {
  uint16_t VersionNeededToExtract = 0;
  uint16_t GeneralPurposeBitFlag = 0;
  uint16_t CompressionMethod = 0;
  uint32_t LastModFileTimeDate = 0;
  uint32_t Crc32 = 0;
  uint32_t CompressedSize = 0;
  uint32_t UncompressedSize = 0;
  uint16_t FilenameLength = 0;
  uint16_t ExtraFieldLength = 0;

  static constexpr size_t WireSize = 26;
};

struct LocalFile {
  uint32_t LocalFileHeaderSignature = ZipLocalFileHeaderSignature;
  CommonFileHeader CommonFileHeader;
  std::string filename;  // byte strings, as they stand in the archive
  std::string extrafield;
  std::string CompressedData;
};

class ZipFile {
 public:
  // An allocation text is a few hundred kilobytes at most; anything claiming
  // more than this is damaged or hostile, and is refused before inflating.
  static constexpr uint32_t MaxUncompressedSize = 64u * 1024 * 1024;

  // Reads the archive that starts at the first byte of ZipFileStream (the caller
  // passes its stream from the current position). Replaces what was loaded before;
  // raises ZipFileFormatError for a damaged archive and then holds no entries.
  void LoadFromStream(std::span<const uint8_t> ZipFileStream);
  int Count() const { return static_cast<int>(files_.size()); }
  // The inflated bytes of entry i; empty when the data yields fewer bytes than the
  // entry's size. Raises ZipFileIndexError, ZipFileSizeError, ZipFileCrcError.
  std::string GetUncompressed(int i) const;
  const std::vector<LocalFile>& Files() const { return files_; }

 private:
  std::vector<LocalFile> files_;
};
