// The allocation archive download against the simulator: finding "alc.zip" in the file
// table, reading it, and turning it into a variable list.

#include "protocol/ZipFile.h"
#include "tests/common/TestAllocationText.h"
#include "tests/integration/SimClient.h"

namespace {

std::vector<std::string> NamesAndAddresses(const ControllerVariableList& List) {
  std::vector<std::string> Result;
  for (const auto& V : List) Result.push_back(V->Name() + "@" + std::to_string(V->RealAddress()));
  return Result;
}

class Archive : public SimClient {
 protected:
  void SetUp() override {
    SimClient::SetUp();
    ASSERT_TRUE(Comm.CheckModel());
  }
  std::vector<uint8_t> Download() {
    std::unique_ptr<MemoryStream> Alc;
    if (!Comm.ReadAlc(Alc)) return {};
    EXPECT_EQ(Alc->Position(), 0u);
    return {Alc->Bytes().begin(), Alc->Bytes().end()};
  }
  // The downloaded archive opened with the archive reader.
  ZipFile DownloadZip() {
    const std::vector<uint8_t> Bytes = Download();
    EXPECT_FALSE(Bytes.empty());
    ZipFile Zip;
    Zip.LoadFromStream(Bytes);
    return Zip;
  }
};

TEST_F(Archive, DownloadsTheArchiveAndReadsItsVariables) {
  EXPECT_EQ(Download(), Ctl->AlcArchive());
  EXPECT_EQ(Comm.TransferDate(), Ctl->TransferDate());

  const auto List = Comm.GetAlcVarList();
  ASSERT_NE(List, nullptr);
  ControllerVariableList Expected;
  Expected.LoadFromBytes(DemoAlcText(), NAD);
  ASSERT_EQ(List->Count(), Expected.Count());
  for (int32_t i = 0; i < List->Count(); ++i) {
    EXPECT_EQ((*List)[i]->Name(), Expected[i]->Name());
    EXPECT_EQ((*List)[i]->RealAddress(), Expected[i]->RealAddress());
  }
  // Arrays as one variable each: fewer entries than with every element expanded.
  const auto Single = Comm.GetAlcVarListArraysAsSingleVar();
  ASSERT_NE(Single, nullptr);
  EXPECT_LT(Single->Count(), List->Count());
}

TEST_F(Archive, FileTableEntriesThatDoNotCountAreSkipped) {
  const std::string Decoy = "not the archive";
  Ctl->SetCodeShape({.EntriesBefore = {{.Name = "alc.zip", .NameLength = 0, .Content = Decoy},
                                       {.Name = "alc.zip", .NameLength = 33, .Content = Decoy},
                                       {.Name = "alc.zip", .Content = Decoy, .Size = 0},
                                       {.Name = "ALC.ZIP", .Content = Decoy},
                                       {.Name = "alc.zi", .Content = Decoy},
                                       {.Name = "readme.txt", .Content = Decoy}}});
  EXPECT_EQ(Download(), Ctl->AlcArchive());
}

TEST_F(Archive, NoCountingEntryGivesNothing) {
  for (const SimCodeShape& Shape : {SimCodeShape{.AlcNameLength = 33}, SimCodeShape{.AlcSize = 0},
                                    SimCodeShape{.AlcName = "Alc.zip"}}) {
    Ctl->SetCodeShape(Shape);
    std::unique_ptr<MemoryStream> Alc = std::make_unique<MemoryStream>();
    EXPECT_FALSE(Comm.ReadAlc(Alc));
    EXPECT_EQ(Alc, nullptr);
    EXPECT_EQ(Comm.GetAlcVarList(), nullptr);
  }
}

TEST_F(Archive, EmptyFileTableIsNotRead) {
  Ctl->SetCodeShape({.FileCount = 0});
  Ctl->ResetCounters();
  std::unique_ptr<MemoryStream> Alc;
  EXPECT_FALSE(Comm.ReadAlc(Alc));
  EXPECT_EQ(Ctl->RequestCount(kReadCode), 1u);  // the header only
}

TEST_F(Archive, InvalidHeaderGivesNothing) {
  Ctl->SetCodeShape({.HeaderEmpty = 1});
  std::unique_ptr<MemoryStream> Alc;
  EXPECT_FALSE(Comm.ReadAlc(Alc));
}

// The first entry holds the allocation text, whatever follows it.
TEST_F(Archive, TwoEntriesGiveTheFirstEntrysList) {
  Ctl->SetCodeShape({.TwoEntryArchive = true});
  EXPECT_EQ(DownloadZip().Count(), 2);
  const auto List = Comm.GetAlcVarList();
  ASSERT_NE(List, nullptr);
  ControllerVariableList Expected;
  Expected.LoadFromBytes(DemoAlcText(), NAD);
  EXPECT_EQ(List->Count(), Expected.Count());
}

// A client that never checked the model still finds the code header where a model 10
// controller keeps it (not at the old models' address).
TEST_F(SimClient, DownloadNeedsNoEarlierModelCheck) {
  ASSERT_NE(Ctl->CodeHeaderAddr(), 0x20000u);
  const auto List = Comm.GetAlcVarList();
  ASSERT_NE(List, nullptr);
  EXPECT_EQ(Comm.CodeStartAddr(), Ctl->CodeHeaderAddr());
  EXPECT_EQ(Ctl->RequestCount(kReadKernelHeader), 1u);
  // Once known, the model is not asked again.
  ASSERT_NE(Comm.GetAlcVarList(), nullptr);
  EXPECT_EQ(Ctl->RequestCount(kReadKernelHeader), 1u);
}

// The text in any encoding a controller's tools save it in gives the same variables.
TEST_F(Archive, AllocationTextIsReadInEveryEncoding) {
  ControllerVariableList Plain;
  Plain.LoadFromBytes(kTestAlcText, NAD);
  ASSERT_GT(Plain.Count(), 0);
  for (const TextEncoding Encoding :
       {TextEncoding::kPlain, TextEncoding::kUtf8Bom, TextEncoding::kUtf16LeBom}) {
    SCOPED_TRACE(EncodingName(Encoding));
    Ctl->ChangeProgram(EncodeText(kTestAlcText, Encoding));
    const auto List = Comm.GetAlcVarList();
    ASSERT_NE(List, nullptr);
    EXPECT_EQ(NamesAndAddresses(*List), NamesAndAddresses(Plain));
  }
}

TEST_F(Archive, CrcErrorNamesTheEntryAndGivesNoList) {
  Ctl->SetCodeShape({.CorruptArchiveCrc = true});
  const ZipFile Zip = DownloadZip();
  ASSERT_EQ(Zip.Count(), 1);
  try {
    Zip.GetUncompressed(0);
    ADD_FAILURE() << "no CRC error";
  } catch (const ZipFileCrcError& E) {
    EXPECT_STREQ(E.what(), "CRC Error in \"program.alc\".");
  }
  EXPECT_EQ(Comm.GetAlcVarList(), nullptr);
}

TEST_F(Archive, ParseErrorOfTheAllocationTextReachesTheCaller) {
  Ctl->ChangeProgram(std::string(";CPU Vemta-2 program\r\n0100 2 1 0 2 global nope c\r\n"));
  EXPECT_THROW(Comm.GetAlcVarList(), AlcParseError);
}

}  // namespace
