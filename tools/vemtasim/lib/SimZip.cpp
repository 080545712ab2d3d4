/*
 * Builds a ZIP archive in memory by appending to one byte vector. BuildZipArchive first writes
 * each entry's header, name and deflated data, remembering its checksum and offset in a
 * PackedEntry, then writes the central directory from those records and closes with the end
 * record. This order matters, because the directory needs the offsets and the end record needs the
 * directory's start and size.
 */
#include "vemtasim/lib/SimZip.h"

#include <zlib.h>

#include <stdexcept>

#include "vemtasim/lib/SimBytes.h"

namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034B50;
constexpr uint32_t kCentralHeaderSignature = 0x02014B50;
constexpr uint32_t kEndRecordSignature = 0x06054B50;
constexpr uint16_t kVersionNeeded = 20;  // 2.0: deflate
constexpr uint16_t kMethodDeflate = 8;

// The source pointer leads into the caller's entries, so a PackedEntry must not outlive them.
struct PackedEntry {
  const SimZipEntry* source;
  std::vector<uint8_t> compressed;
  uint32_t crc;
  uint32_t local_offset;
};

// From "version needed" to "extra field length": the run of fields that a local
// header and its central directory entry share.
void PutSharedHeaderFields(std::vector<uint8_t>& zip, const PackedEntry& p, uint16_t time,
                           uint16_t date) {
  PutLE(zip, kVersionNeeded, 2);
  // Zero also says that no data descriptor follows the data: the CRC and both sizes are known
  // before the header is written.
  PutLE(zip, 0, 2);  // general purpose flags
  PutLE(zip, kMethodDeflate, 2);
  PutLE(zip, time, 2);
  PutLE(zip, date, 2);
  PutLE(zip, p.crc, 4);
  PutLE(zip, p.compressed.size(), 4);
  PutLE(zip, p.source->data.size(), 4);
  PutLE(zip, p.source->name.size(), 2);
  PutLE(zip, 0, 2);  // extra field length
}

}  // namespace

std::vector<uint8_t> RawDeflate(const std::string& data) {
  z_stream zs{};
  // Negative window bits: raw deflate, which is what a ZIP entry holds.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // With deflateBound bytes of room, a single deflate call with Z_FINISH can take all the input,
  // so no output loop is needed.
  std::vector<uint8_t> out(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  // Comes before the check of rc so that zlib's state is freed on failure too.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

std::vector<uint8_t> BuildZipArchive(const std::vector<SimZipEntry>& entries,
                                     uint32_t dos_date_time, bool corrupt_crc) {
  // For example, 0x58210C00 splits into date 0x5821 and time 0x0C00.
  const uint16_t time = static_cast<uint16_t>(dos_date_time & 0xFFFF);
  const uint16_t date = static_cast<uint16_t>(dos_date_time >> 16);
  std::vector<uint8_t> zip;
  std::vector<PackedEntry> packed;
  for (const SimZipEntry& e : entries) {
    // The offset is taken before the entry's own header is appended. After a first entry with a
    // 5-byte name and 20 compressed bytes, the second starts at 30 + 5 + 20 = 55.
    PackedEntry p{&e, RawDeflate(e.data), 0, static_cast<uint32_t>(zip.size())};
    p.crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    // Changed before either header is written, so both carry the same wrong value while the
    // deflated data stays intact.
    if (corrupt_crc) p.crc = ~p.crc;
    PutLE(zip, kLocalHeaderSignature, 4);
    PutSharedHeaderFields(zip, p, time, date);
    zip.insert(zip.end(), e.name.begin(), e.name.end());
    zip.insert(zip.end(), p.compressed.begin(), p.compressed.end());
    packed.push_back(std::move(p));
  }
  const size_t central_start = zip.size();
  for (const PackedEntry& p : packed) {
    const SimZipEntry& e = *p.source;
    PutLE(zip, kCentralHeaderSignature, 4);
    PutLE(zip, kVersionNeeded, 2);  // version made by
    PutSharedHeaderFields(zip, p, time, date);
    PutLE(zip, 0, 2);  // comment length
    PutLE(zip, 0, 2);  // disk number
    PutLE(zip, 0, 2);  // internal attributes
    PutLE(zip, 0, 4);  // external attributes
    PutLE(zip, p.local_offset, 4);
    zip.insert(zip.end(), e.name.begin(), e.name.end());
  }
  // Must be measured before the end record is appended, which is not part of the directory.
  const size_t central_size = zip.size() - central_start;
  PutLE(zip, kEndRecordSignature, 4);
  PutLE(zip, 0, 2);  // this disk
  PutLE(zip, 0, 2);  // disk of the central directory
  // Entries on this disk, then entries in total; the two are equal in a single-piece archive. With
  // no entries, the 22 bytes of this record are the whole archive.
  PutLE(zip, packed.size(), 2);
  PutLE(zip, packed.size(), 2);
  PutLE(zip, central_size, 4);
  PutLE(zip, central_start, 4);
  PutLE(zip, 0, 2);  // comment length
  return zip;
}
