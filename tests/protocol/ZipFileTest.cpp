#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <vector>

#include "protocol/ZipFile.h"

namespace {

std::string DeflateRaw(const std::string& Data) {
  z_stream Z{};
  EXPECT_EQ(deflateInit2(&Z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string Out(deflateBound(&Z, Data.size()), '\0');
  Z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Data.data()));
  Z.avail_in = static_cast<uInt>(Data.size());
  Z.next_out = reinterpret_cast<Bytef*>(Out.data());
  Z.avail_out = static_cast<uInt>(Out.size());
  EXPECT_EQ(deflate(&Z, Z_FINISH), Z_STREAM_END);
  Out.resize(Z.total_out);
  deflateEnd(&Z);
  return Out;
}

uint32_t Crc(const std::string& S) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(S.data()), static_cast<uInt>(S.size())));
}

struct EntrySpec {
  EntrySpec(std::string N, std::string C) : Name(std::move(N)), Content(std::move(C)) {}
  EntrySpec& Stored() { return Method = ZipMethodStored, *this; }
  // Crc and sizes after the data, as streaming writers do.
  EntrySpec& WithDescriptor(bool Signature = true) {
    return Descriptor = true, DescriptorSignature = Signature, *this;
  }
  EntrySpec& ClaimingCrc(uint32_t V) { return StoredCrc = V, *this; }
  EntrySpec& ClaimingSize(uint32_t V) { return UncompressedSize = V, *this; }

  std::string Name;
  std::string Content;
  uint16_t Method = ZipMethodDeflated;
  bool Descriptor = false;
  bool DescriptorSignature = true;
  std::optional<uint32_t> StoredCrc;         // replaces the true CRC in every header
  std::optional<uint32_t> UncompressedSize;  // replaces the true size in every header
};

class ArchiveWriter {
 public:
  void U16(uint16_t V) { Bytes.push_back(V & 0xFF), Bytes.push_back(V >> 8); }
  void U32(uint32_t V) { U16(V & 0xFFFF), U16(V >> 16); }
  void Str(const std::string& S) { Bytes.insert(Bytes.end(), S.begin(), S.end()); }
  std::vector<uint8_t> Bytes;
};

// A complete archive (local headers, central directory, end record) as an
// ordinary zip tool writes it, with the faults an entry spec asks for.
std::vector<uint8_t> MakeArchive(const std::vector<EntrySpec>& Entries) {
  ArchiveWriter W;
  struct Written {
    uint32_t Offset, Crc, CompSize, Size;
  };
  std::vector<Written> Done;
  for (const EntrySpec& E : Entries) {
    const std::string Data = E.Method == ZipMethodStored ? E.Content : DeflateRaw(E.Content);
    const Written D{static_cast<uint32_t>(W.Bytes.size()), E.StoredCrc.value_or(Crc(E.Content)),
                    static_cast<uint32_t>(Data.size()),
                    E.UncompressedSize.value_or(static_cast<uint32_t>(E.Content.size()))};
    W.U32(ZipLocalFileHeaderSignature);
    W.U16(20);
    W.U16(E.Descriptor ? ZipFlagDataDescriptor : 0);
    W.U16(E.Method);
    W.U32(0x58A16000);  // some DOS time and date
    W.U32(E.Descriptor ? 0 : D.Crc);
    W.U32(E.Descriptor ? 0 : D.CompSize);
    W.U32(E.Descriptor ? 0 : D.Size);
    W.U16(static_cast<uint16_t>(E.Name.size()));
    W.U16(0);
    W.Str(E.Name);
    W.Str(Data);
    if (E.Descriptor) {
      if (E.DescriptorSignature) W.U32(ZipDataDescriptorSignature);
      W.U32(D.Crc), W.U32(D.CompSize), W.U32(D.Size);
    }
    Done.push_back(D);
  }
  const uint32_t CentralStart = static_cast<uint32_t>(W.Bytes.size());
  for (size_t I = 0; I < Entries.size(); ++I) {
    const EntrySpec& E = Entries[I];
    W.U32(ZipCentralFileHeaderSignature);
    W.U16(20), W.U16(20);
    W.U16(E.Descriptor ? ZipFlagDataDescriptor : 0);
    W.U16(E.Method);
    W.U32(0);
    W.U32(Done[I].Crc), W.U32(Done[I].CompSize), W.U32(Done[I].Size);
    W.U16(static_cast<uint16_t>(E.Name.size()));
    W.U16(0), W.U16(0), W.U16(0), W.U16(0), W.U32(0);
    W.U32(Done[I].Offset);
    W.Str(E.Name);
  }
  const uint32_t CentralSize = static_cast<uint32_t>(W.Bytes.size()) - CentralStart;
  W.U32(ZipEndOfCentralDirSignature);
  W.U16(0), W.U16(0);
  W.U16(static_cast<uint16_t>(Entries.size())), W.U16(static_cast<uint16_t>(Entries.size()));
  W.U32(CentralSize), W.U32(CentralStart);
  W.U16(0);
  return W.Bytes;
}

const std::string AlcText =
    "; allocation\r\nVAR_GLOBAL\r\n temperature 0x0100 4 REAL\r\n level 0x0104 2 INT\r\n"
    "END_VAR\r\n";

ZipFile Load(const std::vector<uint8_t>& Bytes) {
  ZipFile Z;
  Z.LoadFromStream(Bytes);
  return Z;
}

TEST(ZipFile, ExtractsEntriesOfEveryKindTheToolsWrite) {
  struct Case {
    const char* Why;
    EntrySpec Entry;
  };
  const Case Cases[] = {
      {"deflated", EntrySpec("alc.txt", AlcText)},
      {"stored", EntrySpec("alc.txt", AlcText).Stored()},
      {"data descriptor with signature", EntrySpec("alc.txt", AlcText).WithDescriptor()},
      {"data descriptor without signature", EntrySpec("alc.txt", AlcText).WithDescriptor(false)},
      {"stored with data descriptor", EntrySpec("alc.txt", AlcText).Stored().WithDescriptor()},
      {"empty entry", EntrySpec("empty.txt", "")},
  };
  for (const Case& C : Cases) {
    // A second entry after the first shows the reader found the next header.
    const ZipFile Z = Load(MakeArchive({C.Entry, EntrySpec("second.txt", "more")}));
    ASSERT_EQ(Z.Count(), 2) << C.Why;
    EXPECT_EQ(Z.Files()[0].filename, C.Entry.Name) << C.Why;
    EXPECT_EQ(Z.Files()[0].CommonFileHeader.UncompressedSize, C.Entry.Content.size()) << C.Why;
    EXPECT_EQ(Z.GetUncompressed(0), C.Entry.Content) << C.Why;
    EXPECT_EQ(Z.Files()[1].filename, "second.txt") << C.Why;
    EXPECT_EQ(Z.GetUncompressed(1), "more") << C.Why;
  }
}

TEST(ZipFile, ArchiveWithoutLocalHeaderHasNoEntries) {
  const std::vector<std::vector<uint8_t>> Inputs = {
      {},
      {0x50, 0x4B, 0x03},
      {1, 2, 3, 4, 5, 6, 7, 8, 9},
      // Only whole words are compared, so a header one byte off is not seen.
      {0, 0x50, 0x4B, 0x03, 0x04, 0, 0, 0}};
  for (const auto& In : Inputs) {
    const ZipFile Z = Load(In);
    EXPECT_EQ(Z.Count(), 0) << In.size() << " bytes";
  }
}

TEST(ZipFile, SkipsWordsBeforeTheFirstHeader) {
  std::vector<uint8_t> Bytes(8, 0xEE);
  const std::vector<uint8_t> Archive = MakeArchive({{"alc.txt", AlcText}});
  Bytes.insert(Bytes.end(), Archive.begin(), Archive.end());
  const ZipFile Z = Load(Bytes);
  ASSERT_EQ(Z.Count(), 1);
  EXPECT_EQ(Z.GetUncompressed(0), AlcText);
}

TEST(ZipFile, DescriptorEntryFindsItsSizesByNameWhenOffsetsAreShifted) {
  std::vector<uint8_t> Bytes(4, 0xEE);
  const std::vector<uint8_t> Archive =
      MakeArchive({EntrySpec("alc.txt", AlcText).WithDescriptor()});
  Bytes.insert(Bytes.end(), Archive.begin(), Archive.end());
  const ZipFile Z = Load(Bytes);
  ASSERT_EQ(Z.Count(), 1);
  EXPECT_EQ(Z.GetUncompressed(0), AlcText);
}

TEST(ZipFile, RaisesCRCErrorNamingTheEntry) {
  const ZipFile Z =
      Load(MakeArchive({EntrySpec("alc.txt", AlcText).ClaimingCrc(Crc(AlcText) ^ 1)}));
  ASSERT_EQ(Z.Count(), 1);
  try {
    Z.GetUncompressed(0);
    FAIL() << "no CRC error";
  } catch (const ZipFileCrcError& E) {
    EXPECT_STREQ(E.what(), "CRC Error in \"alc.txt\".");
  }
}

TEST(ZipFile, DamagedDeflateDataGivesCRCError) {
  std::vector<uint8_t> Bytes = MakeArchive({{"alc.txt", AlcText}});
  const size_t DataStart = 30 + 7;
  for (size_t I = DataStart; I < DataStart + 8; ++I) Bytes[I] ^= 0xFF;
  const ZipFile Z = Load(Bytes);
  EXPECT_THROW(Z.GetUncompressed(0), ZipFileCrcError);
}

TEST(ZipFile, FewerBytesThanClaimedGiveEmptyResult) {
  // The stored CRC is that of the empty text, so only the length decides.
  const ZipFile Z = Load(
      MakeArchive({EntrySpec("alc.txt", AlcText).ClaimingCrc(0).ClaimingSize(100000),
                   EntrySpec("raw.txt", AlcText).Stored().ClaimingCrc(0).ClaimingSize(100000)}));
  EXPECT_EQ(Z.GetUncompressed(0), "");
  EXPECT_EQ(Z.GetUncompressed(1), "");
}

TEST(ZipFile, RefusesEntryClaimingMoreThanTheLimit) {
  const ZipFile Z = Load(MakeArchive({EntrySpec("bomb.txt", "x").ClaimingSize(0xFFFFFFFF)}));
  EXPECT_THROW(Z.GetUncompressed(0), ZipFileSizeError);
}

TEST(ZipFile, IndexOutsideTheEntriesRaises) {
  const ZipFile Z = Load(MakeArchive({{"alc.txt", AlcText}}));
  for (int I : {-1, 1}) {
    try {
      Z.GetUncompressed(I);
      FAIL() << "no error for index " << I;
    } catch (const ZipFileIndexError& E) {
      EXPECT_STREQ(E.what(), "Index out of range.");
    }
  }
}

TEST(ZipFile, TruncatedArchives) {
  const std::vector<uint8_t> Full = MakeArchive({{"alc.txt", AlcText}});
  const size_t DataEnd = Full.size() - (46 + 7) - 22;
  struct Case {
    const char* Why;
    size_t Keep;
    bool Throws;
  };
  const Case Cases[] = {
      {"inside the fixed header", 20, true},
      {"inside the file name", 33, true},
      {"inside the data", 40, true},
      {"right after the data", DataEnd, false},
      {"inside the central directory", DataEnd + 10, false},
      {"inside the end record", Full.size() - 5, false},
  };
  for (const Case& C : Cases) {
    const std::vector<uint8_t> Cut(Full.begin(), Full.begin() + C.Keep);
    ZipFile Z;
    if (C.Throws) {
      EXPECT_THROW(Z.LoadFromStream(Cut), ZipFileFormatError) << C.Why;
      EXPECT_EQ(Z.Count(), 0) << C.Why;
    } else {
      ASSERT_NO_THROW(Z.LoadFromStream(Cut)) << C.Why;
      ASSERT_EQ(Z.Count(), 1) << C.Why;
      EXPECT_EQ(Z.GetUncompressed(0), AlcText) << C.Why;
    }
  }
}

TEST(ZipFile, DescriptorEntryWithoutCentralDirectoryIsDamaged) {
  const std::vector<uint8_t> Full = MakeArchive({EntrySpec("alc.txt", AlcText).WithDescriptor()});
  const std::vector<uint8_t> NoDirectory(Full.begin(), Full.end() - (46 + 7) - 22);
  ZipFile Z;
  try {
    Z.LoadFromStream(NoDirectory);
    FAIL() << "no error";
  } catch (const ZipFileFormatError& E) {
    EXPECT_STREQ(E.what(), "No central directory entry for \"alc.txt\".");
  }
}

TEST(ZipFile, LoadingReplacesEarlierEntries) {
  ZipFile Z;
  Z.LoadFromStream(MakeArchive({{"a", "1"}, {"b", "2"}}));
  ASSERT_EQ(Z.Count(), 2);
  Z.LoadFromStream(MakeArchive({{"c", "3"}}));
  ASSERT_EQ(Z.Count(), 1);
  EXPECT_EQ(Z.GetUncompressed(0), "3");
  const std::vector<uint8_t> Other = MakeArchive({{"d", "4"}});
  const std::vector<uint8_t> Damaged(Other.begin(), Other.begin() + 25);
  EXPECT_THROW(Z.LoadFromStream(Damaged), ZipFileFormatError);
  EXPECT_EQ(Z.Count(), 0);
}

}  // namespace
