/*
 * Builds zip archives in memory, byte by byte, and checks what ZipFile reads back from them. An
 * EntrySpec describes one entry and any false claims its headers should make; MakeArchive turns a
 * list of them into local headers, data, central directory and end record. The tests load those
 * bytes whole, shifted, damaged or cut short. Several compute positions from the fixed record
 * sizes, so a change to the layout in MakeArchive must be carried into those sums.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <vector>

#include "protocol/ZipFile.h"

namespace {

// Negative window bits make zlib write bare deflate data without its own header and checksum, the
// form a zip entry holds. With deflateBound bytes of room, one call with Z_FINISH can reach
// Z_STREAM_END.
std::string DeflateRaw(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// CRC-32 started from 0, so the empty text gives 0; FewerBytesThanClaimedGiveEmptyResult relies on
// that.
uint32_t Crc(const std::string& s) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Setters return the object itself so that calls can be chained. On a temporary that reference
// lasts only to the end of the full expression, so the result must be copied at once, as the
// initializers here do.
struct EntrySpec {
  EntrySpec(std::string n, std::string c) : name(std::move(n)), content(std::move(c)) {}
  EntrySpec& Stored() { return method = kZipMethodStored, *this; }
  // Crc and sizes after the data, as streaming writers do.
  EntrySpec& WithDescriptor(bool signature = true) {
    return descriptor = true, descriptor_signature = signature, *this;
  }
  EntrySpec& ClaimingCrc(uint32_t v) { return stored_crc = v, *this; }
  EntrySpec& ClaimingSize(uint32_t v) { return uncompressed_size = v, *this; }

  std::string name;
  std::string content;
  uint16_t method = kZipMethodDeflated;
  bool descriptor = false;
  bool descriptor_signature = true;
  std::optional<uint32_t> stored_crc;         // replaces the true CRC in every header
  std::optional<uint32_t> uncompressed_size;  // replaces the true size in every header
};

// Appends in little-endian order, low byte first, as zip records need: U16(0x0102) adds 02 01.
class ArchiveWriter {
 public:
  void U16(uint16_t v) { bytes.push_back(v & 0xFF), bytes.push_back(v >> 8); }
  void U32(uint32_t v) { U16(v & 0xFFFF), U16(v >> 16); }
  void Str(const std::string& s) { bytes.insert(bytes.end(), s.begin(), s.end()); }
  std::vector<uint8_t> bytes;
};

// A complete archive (local headers, central directory, end record) as an
// ordinary zip tool writes it, with the faults an entry spec asks for.
std::vector<uint8_t> MakeArchive(const std::vector<EntrySpec>& entries) {
  ArchiveWriter w;
  struct Written {
    uint32_t offset, crc, comp_size, size;
  };
  std::vector<Written> done;
  for (const EntrySpec& e : entries) {
    const std::string data = e.method == kZipMethodStored ? e.content : DeflateRaw(e.content);
    // The offset is the buffer length before this entry's header is added, so it points at the
    // header itself.
    const Written d{static_cast<uint32_t>(w.bytes.size()), e.stored_crc.value_or(Crc(e.content)),
                    static_cast<uint32_t>(data.size()),
                    e.uncompressed_size.value_or(static_cast<uint32_t>(e.content.size()))};
    w.U32(kZipLocalFileHeaderSignature);
    w.U16(20);
    w.U16(e.descriptor ? kZipFlagDataDescriptor : 0);
    w.U16(e.method);
    w.U32(0x58A16000);  // some DOS time and date
    // With a descriptor the local header holds zeros here, and the real values come only after the
    // data and in the central directory.
    w.U32(e.descriptor ? 0 : d.crc);
    w.U32(e.descriptor ? 0 : d.comp_size);
    w.U32(e.descriptor ? 0 : d.size);
    w.U16(static_cast<uint16_t>(e.name.size()));
    w.U16(0);
    w.Str(e.name);
    w.Str(data);
    if (e.descriptor) {
      if (e.descriptor_signature) w.U32(kZipDataDescriptorSignature);
      w.U32(d.crc), w.U32(d.comp_size), w.U32(d.size);
    }
    done.push_back(d);
  }
  const uint32_t central_start = static_cast<uint32_t>(w.bytes.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const EntrySpec& e = entries[i];
    w.U32(kZipCentralFileHeaderSignature);
    w.U16(20), w.U16(20);
    w.U16(e.descriptor ? kZipFlagDataDescriptor : 0);
    w.U16(e.method);
    w.U32(0);
    w.U32(done[i].crc), w.U32(done[i].comp_size), w.U32(done[i].size);
    w.U16(static_cast<uint16_t>(e.name.size()));
    // Lengths of extra field and comment, disk number and attributes, all zero. The fixed part
    // comes to 46 bytes, which the truncation tests count on.
    w.U16(0), w.U16(0), w.U16(0), w.U16(0), w.U32(0);
    w.U32(done[i].offset);
    w.Str(e.name);
  }
  const uint32_t central_size = static_cast<uint32_t>(w.bytes.size()) - central_start;
  w.U32(kZipEndOfCentralDirSignature);
  w.U16(0), w.U16(0);
  w.U16(static_cast<uint16_t>(entries.size())), w.U16(static_cast<uint16_t>(entries.size()));
  // central_start counts from the first archive byte, so bytes put in front of the archive later
  // make this and the entry offsets too small.
  w.U32(central_size), w.U32(central_start);
  w.U16(0);
  return w.bytes;
}

const std::string kAlcText =
    "; allocation\r\nVAR_GLOBAL\r\n temperature 0x0100 4 REAL\r\n level 0x0104 2 INT\r\n"
    "END_VAR\r\n";

ZipFile Load(const std::vector<uint8_t>& bytes) {
  ZipFile z;
  z.LoadFromStream(bytes);
  return z;
}

TEST(ZipFile, ExtractsEntriesOfEveryKindTheToolsWrite) {
  struct Case {
    const char* why;
    EntrySpec entry;
  };
  const Case cases[] = {
      {"deflated", EntrySpec("alc.txt", kAlcText)},
      {"stored", EntrySpec("alc.txt", kAlcText).Stored()},
      {"data descriptor with signature", EntrySpec("alc.txt", kAlcText).WithDescriptor()},
      {"data descriptor without signature", EntrySpec("alc.txt", kAlcText).WithDescriptor(false)},
      {"stored with data descriptor", EntrySpec("alc.txt", kAlcText).Stored().WithDescriptor()},
      {"empty entry", EntrySpec("empty.txt", "")},
  };
  for (const Case& c : cases) {
    // A second entry after the first shows the reader found the next header.
    const ZipFile z = Load(MakeArchive({c.entry, EntrySpec("second.txt", "more")}));
    ASSERT_EQ(z.Count(), 2) << c.why;
    EXPECT_EQ(z.Files()[0].filename, c.entry.name) << c.why;
    // For a descriptor entry the local header says 0, so this shows the size was filled in from
    // elsewhere.
    EXPECT_EQ(z.Files()[0].common_file_header.uncompressed_size, c.entry.content.size()) << c.why;
    EXPECT_EQ(z.GetUncompressed(0), c.entry.content) << c.why;
    EXPECT_EQ(z.Files()[1].filename, "second.txt") << c.why;
    EXPECT_EQ(z.GetUncompressed(1), "more") << c.why;
  }
}

// Input without a header counts as an empty archive and raises nothing, even when it is shorter
// than one signature.
TEST(ZipFile, ArchiveWithoutLocalHeaderHasNoEntries) {
  const std::vector<std::vector<uint8_t>> inputs = {
      {},
      {0x50, 0x4B, 0x03},
      {1, 2, 3, 4, 5, 6, 7, 8, 9},
      // Only whole words are compared, so a header one byte off is not seen.
      {0, 0x50, 0x4B, 0x03, 0x04, 0, 0, 0}};
  for (const auto& in : inputs) {
    const ZipFile z = Load(in);
    EXPECT_EQ(z.Count(), 0) << in.size() << " bytes";
  }
}

TEST(ZipFile, SkipsWordsBeforeTheFirstHeader) {
  // Eight bytes are two whole words, so the header still falls where the search looks.
  std::vector<uint8_t> bytes(8, 0xEE);
  const std::vector<uint8_t> archive = MakeArchive({{"alc.txt", kAlcText}});
  bytes.insert(bytes.end(), archive.begin(), archive.end());
  const ZipFile z = Load(bytes);
  ASSERT_EQ(z.Count(), 1);
  EXPECT_EQ(z.GetUncompressed(0), kAlcText);
}

// Four bytes in front put the local header at 4 while the central directory still says 0, so only
// the name can link the two.
TEST(ZipFile, DescriptorEntryFindsItsSizesByNameWhenOffsetsAreShifted) {
  std::vector<uint8_t> bytes(4, 0xEE);
  const std::vector<uint8_t> archive =
      MakeArchive({EntrySpec("alc.txt", kAlcText).WithDescriptor()});
  bytes.insert(bytes.end(), archive.begin(), archive.end());
  const ZipFile z = Load(bytes);
  ASSERT_EQ(z.Count(), 1);
  EXPECT_EQ(z.GetUncompressed(0), kAlcText);
}

TEST(ZipFile, RaisesCRCErrorNamingTheEntry) {
  // Flipping one bit makes the claimed CRC certain to differ. Loading still succeeds; the check
  // comes when the entry is extracted.
  const ZipFile z =
      Load(MakeArchive({EntrySpec("alc.txt", kAlcText).ClaimingCrc(Crc(kAlcText) ^ 1)}));
  ASSERT_EQ(z.Count(), 1);
  try {
    z.GetUncompressed(0);
    FAIL() << "no CRC error";
  } catch (const ZipFileCrcError& e) {
    EXPECT_STREQ(e.what(), "CRC Error in \"alc.txt\".");
  }
}

TEST(ZipFile, DamagedDeflateDataGivesCRCError) {
  std::vector<uint8_t> bytes = MakeArchive({{"alc.txt", kAlcText}});
  // 30 bytes of fixed header and 7 of name put the data at 37, so bytes 37 to 44 are inverted.
  const size_t data_start = 30 + 7;
  for (size_t i = data_start; i < data_start + 8; ++i) bytes[i] ^= 0xFF;
  const ZipFile z = Load(bytes);
  EXPECT_THROW(z.GetUncompressed(0), ZipFileCrcError);
}

TEST(ZipFile, FewerBytesThanClaimedGiveEmptyResult) {
  // The stored CRC is that of the empty text, so only the length decides.
  const ZipFile z = Load(
      MakeArchive({EntrySpec("alc.txt", kAlcText).ClaimingCrc(0).ClaimingSize(100000),
                   EntrySpec("raw.txt", kAlcText).Stored().ClaimingCrc(0).ClaimingSize(100000)}));
  EXPECT_EQ(z.GetUncompressed(0), "");
  EXPECT_EQ(z.GetUncompressed(1), "");
}

TEST(ZipFile, RefusesEntryClaimingMoreThanTheLimit) {
  // The content is one byte, so the refusal rests on the claimed size; loading accepts the entry
  // and extraction raises.
  const ZipFile z = Load(MakeArchive({EntrySpec("bomb.txt", "x").ClaimingSize(0xFFFFFFFF)}));
  EXPECT_THROW(z.GetUncompressed(0), ZipFileSizeError);
}

TEST(ZipFile, IndexOutsideTheEntriesRaises) {
  const ZipFile z = Load(MakeArchive({{"alc.txt", kAlcText}}));
  for (int i : {-1, 1}) {
    try {
      z.GetUncompressed(i);
      FAIL() << "no error for index " << i;
    } catch (const ZipFileIndexError& e) {
      EXPECT_STREQ(e.what(), "Index out of range.");
    }
  }
}

TEST(ZipFile, TruncatedArchives) {
  const std::vector<uint8_t> full = MakeArchive({{"alc.txt", kAlcText}});
  // Taking off the central header (46 fixed bytes and 7 of name) and the 22-byte end record leaves
  // the position where the data ends.
  const size_t data_end = full.size() - (46 + 7) - 22;
  struct Case {
    const char* why;
    size_t keep;
    bool throws;
  };
  // The fixed header ends at 30 and the name at 37, so 20, 33 and 40 each stop in a different
  // part. Later cuts still load, because without a descriptor the local header already carries the
  // sizes.
  const Case cases[] = {
      {"inside the fixed header", 20, true},
      {"inside the file name", 33, true},
      {"inside the data", 40, true},
      {"right after the data", data_end, false},
      {"inside the central directory", data_end + 10, false},
      {"inside the end record", full.size() - 5, false},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> cut(full.begin(), full.begin() + c.keep);
    ZipFile z;
    if (c.throws) {
      EXPECT_THROW(z.LoadFromStream(cut), ZipFileFormatError) << c.why;
      EXPECT_EQ(z.Count(), 0) << c.why;
    } else {
      ASSERT_NO_THROW(z.LoadFromStream(cut)) << c.why;
      ASSERT_EQ(z.Count(), 1) << c.why;
      EXPECT_EQ(z.GetUncompressed(0), kAlcText) << c.why;
    }
  }
}

TEST(ZipFile, DescriptorEntryWithoutCentralDirectoryIsDamaged) {
  const std::vector<uint8_t> full = MakeArchive({EntrySpec("alc.txt", kAlcText).WithDescriptor()});
  // Keeps header, data and descriptor. The local header gives zero sizes, so it does not tell
  // where the data ends, and there is no directory left to ask.
  const std::vector<uint8_t> no_directory(full.begin(), full.end() - (46 + 7) - 22);
  ZipFile z;
  try {
    z.LoadFromStream(no_directory);
    FAIL() << "no error";
  } catch (const ZipFileFormatError& e) {
    EXPECT_STREQ(e.what(), "No central directory entry for \"alc.txt\".");
  }
}

TEST(ZipFile, LoadingReplacesEarlierEntries) {
  ZipFile z;
  z.LoadFromStream(MakeArchive({{"a", "1"}, {"b", "2"}}));
  ASSERT_EQ(z.Count(), 2);
  z.LoadFromStream(MakeArchive({{"c", "3"}}));
  ASSERT_EQ(z.Count(), 1);
  EXPECT_EQ(z.GetUncompressed(0), "3");
  const std::vector<uint8_t> other = MakeArchive({{"d", "4"}});
  // 25 bytes end inside the 30-byte fixed header, so this load fails; the entry loaded before it
  // must be gone as well.
  const std::vector<uint8_t> damaged(other.begin(), other.begin() + 25);
  EXPECT_THROW(z.LoadFromStream(damaged), ZipFileFormatError);
  EXPECT_EQ(z.Count(), 0);
}

}  // namespace
