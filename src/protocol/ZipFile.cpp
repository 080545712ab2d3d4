#include "protocol/ZipFile.h"

#include <zlib.h>

#include <algorithm>
#include <optional>

#include "protocol/LittleEndian.h"

namespace {

// Cursor over the archive bytes; every read says whether the bytes were there.
class ByteReader {
 public:
  ByteReader(std::span<const uint8_t> Bytes, size_t Pos = 0)
      : bytes_(Bytes), pos_(std::min(Pos, Bytes.size())) {}

  size_t Pos() const { return pos_; }
  size_t Remaining() const { return bytes_.size() - pos_; }

  bool Take(size_t N, const uint8_t*& P) {
    if (N > Remaining()) return false;
    P = bytes_.data() + pos_;
    pos_ += N;
    return true;
  }
  bool Take(size_t N, std::string& S) {
    const uint8_t* P;
    if (!Take(N, P)) return false;
    S.assign(reinterpret_cast<const char*>(P), N);
    return true;
  }
  bool TakeU32(uint32_t& V) {
    const uint8_t* P;
    if (!Take(4, P)) return false;
    V = GetU32LE(P);
    return true;
  }
  bool Skip(size_t N) {
    const uint8_t* P;
    return Take(N, P);
  }
  bool NextU32Is(uint32_t V) const {
    return Remaining() >= 4 && GetU32LE(bytes_.data() + pos_) == V;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_;
};

constexpr size_t CentralHeaderSize = 46;
constexpr size_t EndOfCentralDirSize = 22;
constexpr size_t MaxArchiveCommentSize = 0xFFFF;

struct CentralEntry {
  uint32_t LocalHeaderOffset;
  std::string Name;
  uint32_t Crc32, CompressedSize, UncompressedSize;
};

// The central directory as far as it can be read; an archive without one, or
// with one cut short, gives what was there.
std::vector<CentralEntry> ReadCentralDirectory(std::span<const uint8_t> A) {
  std::vector<CentralEntry> Result;
  if (A.size() < EndOfCentralDirSize) return Result;
  const size_t Last = A.size() - EndOfCentralDirSize;
  const size_t First = Last > MaxArchiveCommentSize ? Last - MaxArchiveCommentSize : 0;
  for (size_t At = Last + 1; At-- > First;) {
    const uint8_t* E = A.data() + At;
    if (GetU32LE(E) != ZipEndOfCentralDirSignature) continue;
    const uint16_t Entries = GetU16LE(E + 10);
    const uint32_t Size = GetU32LE(E + 12);
    ByteReader R(A, GetU32LE(E + 16));
    // Bytes put before the archive shift it; the directory then ends where
    // the end record begins.
    if (!R.NextU32Is(ZipCentralFileHeaderSignature) && Size <= At) R = ByteReader(A, At - Size);
    for (uint16_t K = 0; K < Entries; ++K) {
      const uint8_t* H;
      if (!R.Take(CentralHeaderSize, H) || GetU32LE(H) != ZipCentralFileHeaderSignature) break;
      CentralEntry C{GetU32LE(H + 42), {}, GetU32LE(H + 16), GetU32LE(H + 20), GetU32LE(H + 24)};
      if (!R.Take(GetU16LE(H + 28), C.Name) ||
          !R.Skip(static_cast<size_t>(GetU16LE(H + 30)) + GetU16LE(H + 32)))
        break;
      Result.push_back(std::move(C));
    }
    break;
  }
  return Result;
}

// By the local header's offset; by name when the archive was moved behind
// other bytes and its offsets no longer count from our first byte.
const CentralEntry* FindCentralEntry(const std::vector<CentralEntry>& Central, size_t Offset,
                                     const std::string& Name) {
  for (const CentralEntry& C : Central)
    if (C.LocalHeaderOffset == Offset) return &C;
  for (const CentralEntry& C : Central)
    if (C.Name == Name) return &C;
  return nullptr;
}

void SkipDataDescriptor(ByteReader& R) {
  const size_t Size = R.NextU32Is(ZipDataDescriptorSignature) ? 16 : 12;
  // A descriptor cut short only means no further entry follows.
  if (!R.Skip(Size)) R.Skip(R.Remaining());
}

CommonFileHeader ReadCommonFileHeader(const uint8_t* H) {
  CommonFileHeader C;
  C.VersionNeededToExtract = GetU16LE(H + 0);
  C.GeneralPurposeBitFlag = GetU16LE(H + 2);
  C.CompressionMethod = GetU16LE(H + 4);
  C.LastModFileTimeDate = GetU32LE(H + 6);
  C.Crc32 = GetU32LE(H + 10);
  C.CompressedSize = GetU32LE(H + 14);
  C.UncompressedSize = GetU32LE(H + 18);
  C.FilenameLength = GetU16LE(H + 22);
  C.ExtraFieldLength = GetU16LE(H + 24);
  return C;
}

std::string Quoted(const std::string& Name) {
  return "\"" + Name + "\"";
}

// Inflates a raw deflate stream until Size bytes came out. The output grows
// only as data really comes out, so a small entry claiming a large size costs
// nothing. Fewer bytes than Size give the empty text.
std::string InflateRaw(const std::string& Data, uint32_t Size) {
  std::string Out;
  if (Size == 0) return Out;
  z_stream Z{};
  if (inflateInit2(&Z, -MAX_WBITS) != Z_OK) return Out;
  Z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Data.data()));
  Z.avail_in = static_cast<uInt>(Data.size());
  constexpr size_t Chunk = 64 * 1024;
  while (Out.size() < Size) {
    const size_t Before = Out.size();
    const size_t Want = std::min<size_t>(Chunk, Size - Before);
    Out.resize(Before + Want);
    Z.next_out = reinterpret_cast<Bytef*>(Out.data() + Before);
    Z.avail_out = static_cast<uInt>(Want);
    const int Ret = inflate(&Z, Z_NO_FLUSH);
    Out.resize(Before + (Want - Z.avail_out));
    if (Ret != Z_OK) break;  // stream end, damaged data, or no progress possible
  }
  inflateEnd(&Z);
  if (Out.size() < Size) Out.clear();
  return Out;
}

}  // namespace

void ZipFile::LoadFromStream(std::span<const uint8_t> ZipFileStream) {
  files_.clear();
  ByteReader R(ZipFileStream);
  uint32_t Sig = 0;
  do {
    if (!R.TakeU32(Sig)) return;  // no local file header: no entries
  } while (Sig != ZipLocalFileHeaderSignature);

  std::vector<LocalFile> Files;
  std::optional<std::vector<CentralEntry>> Central;
  while (Sig == ZipLocalFileHeaderSignature) {
    const size_t HeaderOffset = R.Pos() - 4;
    LocalFile F;
    F.LocalFileHeaderSignature = Sig;
    const uint8_t* H;
    if (!R.Take(CommonFileHeader::WireSize, H))
      throw ZipFileFormatError("The ZIP archive ends inside a local file header.");
    CommonFileHeader& C = F.CommonFileHeader;
    C = ReadCommonFileHeader(H);
    if (!R.Take(C.FilenameLength, F.filename) || !R.Take(C.ExtraFieldLength, F.extrafield))
      throw ZipFileFormatError("The ZIP archive ends inside a local file header.");

    // Streaming writers leave crc and sizes 0 here and put them after the
    // data; the central directory has them too, and tells where the data ends.
    const bool Deferred = (C.GeneralPurposeBitFlag & ZipFlagDataDescriptor) != 0;
    if (Deferred) {
      if (!Central) Central = ReadCentralDirectory(ZipFileStream);
      const CentralEntry* E = FindCentralEntry(*Central, HeaderOffset, F.filename);
      if (E == nullptr)
        throw ZipFileFormatError("No central directory entry for " + Quoted(F.filename) + ".");
      C.Crc32 = E->Crc32;
      C.CompressedSize = E->CompressedSize;
      C.UncompressedSize = E->UncompressedSize;
    }
    if (!R.Take(C.CompressedSize, F.CompressedData))
      throw ZipFileFormatError("The ZIP archive ends inside the data of " + Quoted(F.filename) +
                               ".");
    if (Deferred) SkipDataDescriptor(R);
    Files.push_back(std::move(F));
    // What follows is the central directory, or nothing; neither is needed further.
    if (!R.TakeU32(Sig)) break;
  }
  files_ = std::move(Files);
}

std::string ZipFile::GetUncompressed(int i) const {
  if (i < 0 || i >= Count()) throw ZipFileIndexError("Index out of range.");
  const LocalFile& F = files_[static_cast<size_t>(i)];
  const CommonFileHeader& C = F.CommonFileHeader;
  if (C.UncompressedSize > MaxUncompressedSize)
    throw ZipFileSizeError("The entry " + Quoted(F.filename) + " is too large.");
  std::string Out;
  if (C.CompressionMethod == ZipMethodStored) {
    if (F.CompressedData.size() >= C.UncompressedSize)
      Out = F.CompressedData.substr(0, C.UncompressedSize);
  } else {
    Out = InflateRaw(F.CompressedData, C.UncompressedSize);
  }
  const uLong CRC =
      crc32(0L, reinterpret_cast<const Bytef*>(Out.data()), static_cast<uInt>(Out.size()));
  if (CRC != C.Crc32) throw ZipFileCrcError("CRC Error in " + Quoted(F.filename) + ".");
  return Out;
}
