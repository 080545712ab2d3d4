#include "vemtasim/lib/SimZip.h"

#include <zlib.h>

#include <stdexcept>

#include "vemtasim/lib/SimBytes.h"

namespace {

constexpr uint32_t LocalHeaderSignature = 0x04034B50;
constexpr uint32_t CentralHeaderSignature = 0x02014B50;
constexpr uint32_t EndRecordSignature = 0x06054B50;
constexpr uint16_t VersionNeeded = 20;  // 2.0: deflate
constexpr uint16_t MethodDeflate = 8;

struct PackedEntry {
  const SimZipEntry* Source;
  std::vector<uint8_t> Compressed;
  uint32_t Crc;
  uint32_t LocalOffset;
};

// From "version needed" to "extra field length": the run of fields that a local
// header and its central directory entry share.
void PutSharedHeaderFields(std::vector<uint8_t>& Zip, const PackedEntry& P, uint16_t Time,
                           uint16_t Date) {
  PutLE(Zip, VersionNeeded, 2);
  PutLE(Zip, 0, 2);  // general purpose flags
  PutLE(Zip, MethodDeflate, 2);
  PutLE(Zip, Time, 2);
  PutLE(Zip, Date, 2);
  PutLE(Zip, P.Crc, 4);
  PutLE(Zip, P.Compressed.size(), 4);
  PutLE(Zip, P.Source->Data.size(), 4);
  PutLE(Zip, P.Source->Name.size(), 2);
  PutLE(Zip, 0, 2);  // extra field length
}

}  // namespace

std::vector<uint8_t> RawDeflate(const std::string& Data) {
  z_stream zs{};
  // Negative window bits: raw deflate, which is what a ZIP entry holds.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::vector<uint8_t> out(deflateBound(&zs, static_cast<uLong>(Data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Data.data()));
  zs.avail_in = static_cast<uInt>(Data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

std::vector<uint8_t> BuildZipArchive(const std::vector<SimZipEntry>& Entries, uint32_t DosDateTime,
                                     bool CorruptCrc) {
  const uint16_t time = static_cast<uint16_t>(DosDateTime & 0xFFFF);
  const uint16_t date = static_cast<uint16_t>(DosDateTime >> 16);
  std::vector<uint8_t> zip;
  std::vector<PackedEntry> packed;
  for (const SimZipEntry& e : Entries) {
    PackedEntry p{&e, RawDeflate(e.Data), 0, static_cast<uint32_t>(zip.size())};
    p.Crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.Data.data()), static_cast<uInt>(e.Data.size())));
    if (CorruptCrc) p.Crc = ~p.Crc;
    PutLE(zip, LocalHeaderSignature, 4);
    PutSharedHeaderFields(zip, p, time, date);
    zip.insert(zip.end(), e.Name.begin(), e.Name.end());
    zip.insert(zip.end(), p.Compressed.begin(), p.Compressed.end());
    packed.push_back(std::move(p));
  }
  const size_t centralStart = zip.size();
  for (const PackedEntry& p : packed) {
    const SimZipEntry& e = *p.Source;
    PutLE(zip, CentralHeaderSignature, 4);
    PutLE(zip, VersionNeeded, 2);  // version made by
    PutSharedHeaderFields(zip, p, time, date);
    PutLE(zip, 0, 2);  // comment length
    PutLE(zip, 0, 2);  // disk number
    PutLE(zip, 0, 2);  // internal attributes
    PutLE(zip, 0, 4);  // external attributes
    PutLE(zip, p.LocalOffset, 4);
    zip.insert(zip.end(), e.Name.begin(), e.Name.end());
  }
  const size_t centralSize = zip.size() - centralStart;
  PutLE(zip, EndRecordSignature, 4);
  PutLE(zip, 0, 2);  // this disk
  PutLE(zip, 0, 2);  // disk of the central directory
  PutLE(zip, packed.size(), 2);
  PutLE(zip, packed.size(), 2);
  PutLE(zip, centralSize, 4);
  PutLE(zip, centralStart, 4);
  PutLE(zip, 0, 2);  // comment length
  return zip;
}
