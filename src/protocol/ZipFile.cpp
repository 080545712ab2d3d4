#include "protocol/ZipFile.h"

#include <zlib.h>

#include <algorithm>
#include <optional>

#include "protocol/LittleEndian.h"

namespace {

// Cursor over the archive bytes; every read says whether the bytes were there.
class ByteReader {
 public:
  ByteReader(std::span<const uint8_t> bytes, size_t pos = 0)
      : bytes_(bytes), pos_(std::min(pos, bytes.size())) {}

  size_t Pos() const { return pos_; }
  size_t Remaining() const { return bytes_.size() - pos_; }

  bool Take(size_t n, const uint8_t*& p) {
    if (n > Remaining()) return false;
    p = bytes_.data() + pos_;
    pos_ += n;
    return true;
  }
  bool Take(size_t n, std::string& s) {
    const uint8_t* p;
    if (!Take(n, p)) return false;
    s.assign(reinterpret_cast<const char*>(p), n);
    return true;
  }
  bool TakeU32(uint32_t& v) {
    const uint8_t* p;
    if (!Take(4, p)) return false;
    v = GetU32LE(p);
    return true;
  }
  bool Skip(size_t n) {
    const uint8_t* p;
    return Take(n, p);
  }
  bool NextU32Is(uint32_t v) const {
    return Remaining() >= 4 && GetU32LE(bytes_.data() + pos_) == v;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_;
};

constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndOfCentralDirSize = 22;
constexpr size_t kMaxArchiveCommentSize = 0xFFFF;

struct CentralEntry {
  uint32_t local_header_offset;
  std::string name;
  uint32_t crc32, compressed_size, uncompressed_size;
};

// The central directory as far as it can be read; an archive without one, or
// with one cut short, gives what was there.
std::vector<CentralEntry> ReadCentralDirectory(std::span<const uint8_t> a) {
  std::vector<CentralEntry> result;
  if (a.size() < kEndOfCentralDirSize) return result;
  const size_t last = a.size() - kEndOfCentralDirSize;
  const size_t first = last > kMaxArchiveCommentSize ? last - kMaxArchiveCommentSize : 0;
  for (size_t at = last + 1; at-- > first;) {
    const uint8_t* e = a.data() + at;
    if (GetU32LE(e) != kZipEndOfCentralDirSignature) continue;
    const uint16_t entries = GetU16LE(e + 10);
    const uint32_t size = GetU32LE(e + 12);
    ByteReader r(a, GetU32LE(e + 16));
    // Bytes put before the archive shift it; the directory then ends where
    // the end record begins.
    if (!r.NextU32Is(kZipCentralFileHeaderSignature) && size <= at) r = ByteReader(a, at - size);
    for (uint16_t k = 0; k < entries; ++k) {
      const uint8_t* h;
      if (!r.Take(kCentralHeaderSize, h) || GetU32LE(h) != kZipCentralFileHeaderSignature) break;
      CentralEntry c{GetU32LE(h + 42), {}, GetU32LE(h + 16), GetU32LE(h + 20), GetU32LE(h + 24)};
      if (!r.Take(GetU16LE(h + 28), c.name) ||
          !r.Skip(static_cast<size_t>(GetU16LE(h + 30)) + GetU16LE(h + 32)))
        break;
      result.push_back(std::move(c));
    }
    break;
  }
  return result;
}

// By the local header's offset; by name when the archive was moved behind
// other bytes and its offsets no longer count from our first byte.
const CentralEntry* FindCentralEntry(const std::vector<CentralEntry>& central, size_t offset,
                                     const std::string& name) {
  for (const CentralEntry& c : central)
    if (c.local_header_offset == offset) return &c;
  for (const CentralEntry& c : central)
    if (c.name == name) return &c;
  return nullptr;
}

void SkipDataDescriptor(ByteReader& r) {
  const size_t size = r.NextU32Is(kZipDataDescriptorSignature) ? 16 : 12;
  // A descriptor cut short only means no further entry follows.
  if (!r.Skip(size)) r.Skip(r.Remaining());
}

CommonFileHeader ReadCommonFileHeader(const uint8_t* h) {
  CommonFileHeader c;
  c.version_needed_to_extract = GetU16LE(h + 0);
  c.general_purpose_bit_flag = GetU16LE(h + 2);
  c.compression_method = GetU16LE(h + 4);
  c.last_mod_file_time_date = GetU32LE(h + 6);
  c.crc32 = GetU32LE(h + 10);
  c.compressed_size = GetU32LE(h + 14);
  c.uncompressed_size = GetU32LE(h + 18);
  c.filename_length = GetU16LE(h + 22);
  c.extra_field_length = GetU16LE(h + 24);
  return c;
}

std::string Quoted(const std::string& name) {
  return "\"" + name + "\"";
}

// Inflates a raw deflate stream until Size bytes came out. The output grows
// only as data really comes out, so a small entry claiming a large size costs
// nothing. Fewer bytes than Size give the empty text.
std::string InflateRaw(const std::string& data, uint32_t size) {
  std::string out;
  if (size == 0) return out;
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  constexpr size_t kChunk = 64 * 1024;
  while (out.size() < size) {
    const size_t before = out.size();
    const size_t want = std::min<size_t>(kChunk, size - before);
    out.resize(before + want);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    z.avail_out = static_cast<uInt>(want);
    const int ret = inflate(&z, Z_NO_FLUSH);
    out.resize(before + (want - z.avail_out));
    if (ret != Z_OK) break;  // stream end, damaged data, or no progress possible
  }
  inflateEnd(&z);
  if (out.size() < size) out.clear();
  return out;
}

}  // namespace

void ZipFile::LoadFromStream(std::span<const uint8_t> zip_file_stream) {
  files_.clear();
  ByteReader r(zip_file_stream);
  uint32_t sig = 0;
  do {
    if (!r.TakeU32(sig)) return;  // no local file header: no entries
  } while (sig != kZipLocalFileHeaderSignature);

  std::vector<LocalFile> files;
  std::optional<std::vector<CentralEntry>> central;
  while (sig == kZipLocalFileHeaderSignature) {
    const size_t header_offset = r.Pos() - 4;
    LocalFile f;
    f.local_file_header_signature = sig;
    const uint8_t* h;
    if (!r.Take(CommonFileHeader::kWireSize, h))
      throw ZipFileFormatError("The ZIP archive ends inside a local file header.");
    CommonFileHeader& c = f.common_file_header;
    c = ReadCommonFileHeader(h);
    if (!r.Take(c.filename_length, f.filename) || !r.Take(c.extra_field_length, f.extrafield))
      throw ZipFileFormatError("The ZIP archive ends inside a local file header.");

    // Streaming writers leave crc and sizes 0 here and put them after the
    // data; the central directory has them too, and tells where the data ends.
    const bool deferred = (c.general_purpose_bit_flag & kZipFlagDataDescriptor) != 0;
    if (deferred) {
      if (!central) central = ReadCentralDirectory(zip_file_stream);
      const CentralEntry* e = FindCentralEntry(*central, header_offset, f.filename);
      if (e == nullptr)
        throw ZipFileFormatError("No central directory entry for " + Quoted(f.filename) + ".");
      c.crc32 = e->crc32;
      c.compressed_size = e->compressed_size;
      c.uncompressed_size = e->uncompressed_size;
    }
    if (!r.Take(c.compressed_size, f.compressed_data))
      throw ZipFileFormatError("The ZIP archive ends inside the data of " + Quoted(f.filename) +
                               ".");
    if (deferred) SkipDataDescriptor(r);
    files.push_back(std::move(f));
    // What follows is the central directory, or nothing; neither is needed further.
    if (!r.TakeU32(sig)) break;
  }
  files_ = std::move(files);
}

std::string ZipFile::GetUncompressed(int i) const {
  if (i < 0 || i >= Count()) throw ZipFileIndexError("Index out of range.");
  const LocalFile& f = files_[static_cast<size_t>(i)];
  const CommonFileHeader& c = f.common_file_header;
  if (c.uncompressed_size > kMaxUncompressedSize)
    throw ZipFileSizeError("The entry " + Quoted(f.filename) + " is too large.");
  std::string out;
  if (c.compression_method == kZipMethodStored) {
    if (f.compressed_data.size() >= c.uncompressed_size)
      out = f.compressed_data.substr(0, c.uncompressed_size);
  } else {
    out = InflateRaw(f.compressed_data, c.uncompressed_size);
  }
  const uLong crc =
      crc32(0L, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()));
  if (crc != c.crc32) throw ZipFileCrcError("CRC Error in " + Quoted(f.filename) + ".");
  return out;
}
