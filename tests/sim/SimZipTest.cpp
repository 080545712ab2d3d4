/*
 * Checks the archives made by BuildZipArchive through two separate readers. ReadZip walks the
 * headers and inflates the entries, and the logger's ZipFile shows that the real consumer gets the
 * same text. Both also get an archive with an intentionally wrong CRC, whose data must still be
 * intact.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "protocol/ZipFile.h"
#include "tests/sim/SimTestSupport.h"
#include "vemtasim/lib/SimZip.h"

namespace {

uint32_t Crc(const std::string& s) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

TEST(SimZip, ArchiveOpensAndHoldsEveryEntryWithItsCrc) {
  const std::string big(5000, 'x');
  const auto zip = BuildZipArchive(
      {{"program.alc", "0100 2 1 0 2 global int level\r\n"}, {"readme.txt", big}, {"empty", ""}},
      0x5A8B6C21);
  const auto entries = ReadZip(zip);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "program.alc");
  EXPECT_EQ(entries[0].data, "0100 2 1 0 2 global int level\r\n");
  EXPECT_EQ(entries[1].data, big);
  EXPECT_EQ(entries[2].data, "");
  for (const auto& e : entries) {
    EXPECT_EQ(e.stored_crc, Crc(e.data)) << e.name;
    EXPECT_EQ(e.dos_date_time, 0x5A8B6C21u);
  }
  // The first local header starts the archive, where a reader looks for it.
  EXPECT_EQ(GetLE(zip, 0, 4), 0x04034B50u);
}

TEST(SimZip, CorruptCrcStoresAWrongCrcEverywhere) {
  // ReadZip compares the local header with the central one, so a CRC falsified in just one of them
  // would already fail there.
  const auto entries = ReadZip(BuildZipArchive({{"a.alc", "text"}}, 0, true));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].data, "text");
  EXPECT_NE(entries[0].stored_crc, Crc("text"));
}

// The logger's own reader takes what the simulator serves, and its CRC check fires.
TEST(SimZip, LoggersReaderOpensTheArchive) {
  ZipFile zip;
  zip.LoadFromStream(BuildZipArchive({{"program.alc", "a b c\r\n"}, {"readme.txt", "x"}}, 0));
  ASSERT_EQ(zip.Count(), 2);
  EXPECT_EQ(zip.GetUncompressed(0), "a b c\r\n");
  EXPECT_EQ(zip.GetUncompressed(1), "x");

  // Loading again replaces the earlier entries, so the count is 1. The wrong CRC does not stop the
  // load and shows only when the entry is decompressed.
  zip.LoadFromStream(BuildZipArchive({{"program.alc", "a b c\r\n"}}, 0, true));
  ASSERT_EQ(zip.Count(), 1);
  try {
    zip.GetUncompressed(0);
    ADD_FAILURE() << "no CRC error";
  } catch (const ZipFileCrcError& e) {
    EXPECT_STREQ(e.what(), "CRC Error in \"program.alc\".");
  }
}

}  // namespace
