// The allocation archive download against the simulator: finding "alc.zip" in the file
// table, reading it, and turning it into a variable list.

#include "protocol/ZipFile.h"
#include "tests/common/TestAllocationText.h"
#include "tests/integration/SimClient.h"

namespace {

std::vector<std::string> NamesAndAddresses(const ControllerVariableList& list) {
  std::vector<std::string> result;
  for (const auto& v : list) result.push_back(v->Name() + "@" + std::to_string(v->RealAddress()));
  return result;
}

class Archive : public SimClient {
 protected:
  void SetUp() override {
    SimClient::SetUp();
    ASSERT_TRUE(commands_.CheckModel());
  }
  std::vector<uint8_t> Download() {
    std::vector<uint8_t> archive;
    if (!download_.ReadArchive(archive)) return {};
    return archive;
  }
  // The downloaded archive opened with the archive reader.
  ZipFile DownloadZip() {
    const std::vector<uint8_t> bytes = Download();
    EXPECT_FALSE(bytes.empty());
    ZipFile zip;
    zip.LoadFromStream(bytes);
    return zip;
  }
};

TEST_F(Archive, DownloadsTheArchiveAndReadsItsVariables) {
  EXPECT_EQ(Download(), ctl_->AlcArchive());
  EXPECT_EQ(commands_.TransferDate(), ctl_->TransferDate());

  ControllerVariableList list;
  ASSERT_EQ(Load(list), AllocationDownload::Result::kLoaded);
  ControllerVariableList expected;
  expected.LoadFromBytes(DemoAlcText(), kNad);
  ASSERT_EQ(list.Count(), expected.Count());
  EXPECT_EQ(NamesAndAddresses(list), NamesAndAddresses(expected));
  // Arrays as one variable each: fewer entries than with every element expanded.
  ControllerVariableList single;
  ASSERT_EQ(Load(single, true), AllocationDownload::Result::kLoaded);
  EXPECT_LT(single.Count(), list.Count());
}

TEST_F(Archive, FileTableEntriesThatDoNotCountAreSkipped) {
  const std::string decoy = "not the archive";
  ctl_->SetCodeShape({.entries_before = {{.name = "alc.zip", .name_length = 0, .content = decoy},
                                         {.name = "alc.zip", .name_length = 33, .content = decoy},
                                         {.name = "alc.zip", .content = decoy, .size = 0},
                                         {.name = "ALC.ZIP", .content = decoy},
                                         {.name = "alc.zi", .content = decoy},
                                         {.name = "readme.txt", .content = decoy}}});
  EXPECT_EQ(Download(), ctl_->AlcArchive());
}

TEST_F(Archive, NoCountingEntryGivesNothing) {
  for (const SimCodeShape& shape :
       {SimCodeShape{.alc_name_length = 33}, SimCodeShape{.alc_size = 0},
        SimCodeShape{.alc_name = "Alc.zip"}}) {
    ctl_->SetCodeShape(shape);
    std::vector<uint8_t> archive = {1, 2, 3};
    EXPECT_FALSE(download_.ReadArchive(archive));
    EXPECT_TRUE(archive.empty());
    ControllerVariableList list;
    EXPECT_EQ(Load(list), AllocationDownload::Result::kNotRead);
    EXPECT_EQ(list.Count(), 0);
  }
}

TEST_F(Archive, EmptyFileTableIsNotRead) {
  ctl_->SetCodeShape({.file_count = 0});
  ctl_->ResetCounters();
  std::vector<uint8_t> archive;
  EXPECT_FALSE(download_.ReadArchive(archive));
  EXPECT_EQ(ctl_->RequestCount(kReadCode), 1u);  // the header only
}

TEST_F(Archive, InvalidHeaderGivesNothing) {
  ctl_->SetCodeShape({.header_empty = 1});
  std::vector<uint8_t> archive;
  EXPECT_FALSE(download_.ReadArchive(archive));
}

// The first entry holds the allocation text, whatever follows it.
TEST_F(Archive, TwoEntriesGiveTheFirstEntrysList) {
  ctl_->SetCodeShape({.two_entry_archive = true});
  EXPECT_EQ(DownloadZip().Count(), 2);
  ControllerVariableList list;
  ASSERT_EQ(Load(list), AllocationDownload::Result::kLoaded);
  ControllerVariableList expected;
  expected.LoadFromBytes(DemoAlcText(), kNad);
  EXPECT_EQ(list.Count(), expected.Count());
}

// A client that never checked the model still finds the code header where a model 10
// controller keeps it (not at the old models' address).
TEST_F(SimClient, DownloadNeedsNoEarlierModelCheck) {
  ASSERT_NE(ctl_->CodeHeaderAddr(), 0x20000u);
  ControllerVariableList list;
  ASSERT_EQ(Load(list), AllocationDownload::Result::kLoaded);
  EXPECT_GT(list.Count(), 0);
  EXPECT_EQ(commands_.CodeStartAddress(), ctl_->CodeHeaderAddr());
  EXPECT_EQ(ctl_->RequestCount(kReadKernelHeader), 1u);
  // Once known, the model is not asked again.
  ControllerVariableList again;
  ASSERT_EQ(Load(again), AllocationDownload::Result::kLoaded);
  EXPECT_EQ(ctl_->RequestCount(kReadKernelHeader), 1u);
}

// The text in any encoding a controller's tools save it in gives the same variables.
TEST_F(Archive, AllocationTextIsReadInEveryEncoding) {
  ControllerVariableList plain;
  plain.LoadFromBytes(kTestAlcText, kNad);
  ASSERT_GT(plain.Count(), 0);
  for (const TextEncoding encoding :
       {TextEncoding::kPlain, TextEncoding::kUtf8Bom, TextEncoding::kUtf16LeBom}) {
    SCOPED_TRACE(EncodingName(encoding));
    ctl_->ChangeProgram(EncodeText(kTestAlcText, encoding));
    ControllerVariableList list;
    ASSERT_EQ(Load(list), AllocationDownload::Result::kLoaded);
    EXPECT_EQ(NamesAndAddresses(list), NamesAndAddresses(plain));
  }
}

TEST_F(Archive, CrcErrorNamesTheEntryAndGivesNoList) {
  ctl_->SetCodeShape({.corrupt_archive_crc = true});
  const ZipFile zip = DownloadZip();
  ASSERT_EQ(zip.Count(), 1);
  try {
    zip.GetUncompressed(0);
    ADD_FAILURE() << "no CRC error";
  } catch (const ZipFileCrcError& e) {
    EXPECT_STREQ(e.what(), "CRC Error in \"program.alc\".");
  }
  ControllerVariableList list;
  EXPECT_EQ(Load(list), AllocationDownload::Result::kNoText);
  EXPECT_EQ(list.Count(), 0);
}

TEST_F(Archive, ParseErrorOfTheAllocationTextReachesTheCaller) {
  ctl_->ChangeProgram(std::string(";CPU Vemta-2 program\r\n0100 2 1 0 2 global nope c\r\n"));
  ControllerVariableList list;
  EXPECT_THROW(Load(list), AlcParseError);
}

}  // namespace
