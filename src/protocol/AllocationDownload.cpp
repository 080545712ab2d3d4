/*
 * Follows a chain of addresses through the controller's code memory, from code header to file
 * table to archive, and turns the archive's first entry into variables. LoadInto drives the
 * sequence: it repeats ReadArchive until an attempt succeeds, passes the bytes to FirstEntryText
 * and gives the split lines to the list. The order inside ReadArchive is fixed, because each read
 * needs what the one before it returned.
 */
#include "protocol/AllocationDownload.h"

#include <cstring>

#include "model/TextLines.h"
#include "protocol/LittleEndian.h"
#include "protocol/ZipFile.h"

bool AllocationDownload::ReadArchive(std::vector<uint8_t>& archive) {
  archive.clear();
  QLinkClient& client = commands_.Client();
  if (!commands_.KernelHeaderRead()) {
    KernelHeader kernel;
    if (!commands_.ReadKernelHeader(kernel)) return false;
  }
  CodeHeader header;
  if (!commands_.ReadCodeHeader(header)) return false;
  if (!commands_.IsValidCodeHeader(header)) {
    client.SetLastError(ExchangeErrorKind::kBadAnswer, "no valid code header");
    return false;
  }
  if (header.file_count == 0) {
    client.SetLastError(ExchangeErrorKind::kBadAnswer, "the file table is empty");
    return false;
  }
  commands_.SetTransferDate(header.transfer_date);
  MemoryStream table;
  if (!commands_.ReadCodeToStream(static_cast<int32_t>(header.file_adr),
                                  header.file_count * kFileEntrySize, &table))
    return false;
  for (int k = 0; k < header.file_count; ++k) {
    // An entry holds the name from byte 0, its length at 32, the address at 34 and the size at 38.
    // Entry 2, for example, starts at byte 92 of the table.
    const uint8_t* entry = table.Bytes().data() + k * kFileEntrySize;
    const uint16_t name_length = GetU16LE(entry + 32);
    const uint32_t address = GetU32LE(entry + 34);
    const uint32_t size = GetU32LE(entry + 38);
    if (name_length < 1 || name_length > 32 || size == 0) continue;
    if (std::string(reinterpret_cast<const char*>(entry), name_length) != kArchiveName) continue;
    // Larger values would turn negative in the int32_t casts below. Leaving the loop ends in the
    // same "no file" error as a missing entry.
    if (address > INT32_MAX || size > INT32_MAX) break;
    MemoryStream stream;
    if (!commands_.ReadCodeToStream(static_cast<int32_t>(address), static_cast<int32_t>(size),
                                    &stream))
      return false;
    archive.assign(stream.Bytes().begin(), stream.Bytes().end());
    return true;
  }
  client.SetLastError(ExchangeErrorKind::kBadAnswer,
                      std::string("no file ") + kArchiveName + " in the file table");
  return false;
}

std::string AllocationDownload::FirstEntryText(std::span<const uint8_t> archive) {
  ZipFile zip;
  zip.LoadFromStream(archive);
  if (zip.Count() == 0) return {};
  std::string bytes;
  try {
    bytes = zip.GetUncompressed(0);
  } catch (const ZipFileError&) {
    return {};  // an entry that cannot be extracted counts as an empty one: no variables
  }
  return DecodeTextBytes(bytes);
}

AllocationDownload::Result AllocationDownload::LoadInto(ControllerVariableList& list, int32_t nad,
                                                        bool arrays_as_single_var, int tries) {
  std::vector<uint8_t> archive;
  bool read = false;
  // Each attempt starts over from the headers with an emptied archive. With tries at 0 or below
  // nothing is read and the result is kNotRead.
  for (int attempt = 0; attempt < tries && !read; ++attempt) read = ReadArchive(archive);
  if (!read) return Result::kNotRead;
  const std::string text = FirstEntryText(archive);
  if (text.empty()) {
    commands_.Client().SetLastError(ExchangeErrorKind::kBadAnswer,
                                    std::string(kArchiveName) + " holds no allocation text");
    return Result::kNoText;
  }
  list.LoadFromStr(SplitTextLines(text), nad, arrays_as_single_var);
  return Result::kLoaded;
}
