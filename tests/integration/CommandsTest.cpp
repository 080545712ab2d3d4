// Commands and memory access against the simulator: status, headers, model and program
// checks, and where block transfers of code and data memory cut their blocks.

#include "protocol/LittleEndian.h"
#include "tests/integration/SimClient.h"

namespace {

struct Block {
  uint16_t Address;  // segment number for code memory
  uint16_t Size;
  friend bool operator==(const Block&, const Block&) = default;
};

std::ostream& operator<<(std::ostream& os, const Block& B) {
  return os << "{" << B.Address << ", " << B.Size << "}";
}

class Commands : public SimClient {
 protected:
  // Address and size of each block request of this command, in order.
  std::vector<Block> Blocks(uint8_t Command) {
    std::vector<Block> Result;
    for (const auto& R : Requests(Command))
      Result.push_back({GetU16LE(R.Data.data()), GetU16LE(R.Data.data() + 2)});
    return Result;
  }
  static std::vector<uint8_t> Of(const MemoryStream& S) {
    return {S.Bytes().begin(), S.Bytes().end()};
  }
};

TEST_F(Commands, StatusAndRunningCheck) {
  SystemStatus Sys;
  PlcStatus Plc;
  ASSERT_TRUE(Comm.ReadStatus(Sys, Plc));
  EXPECT_EQ(Sys, SystemStatus::kKernel);
  EXPECT_EQ(Plc, PlcStatus::kRun);
  EXPECT_TRUE(Comm.CheckIfControllerIsRunning());
  Ctl->SetStatus(1, 0);
  EXPECT_FALSE(Comm.CheckIfControllerIsRunning());
  Ctl->SetStatus(0, 2);
  EXPECT_FALSE(Comm.CheckIfControllerIsRunning());
}

// A status out of range fails the read at once; an answer of another length is no status
// answer at all (it may be a late answer to another request): each attempt waits it out.
TEST_F(Commands, StatusOutOfRangeOrShortFailsAndIsAskedAgain) {
  const struct {
    std::vector<uint8_t> Answer;
    uint64_t Requests;  // ReadStatus, then CheckIfControllerIsRunning: RetryCount + 1 tries
    ExchangeErrorKind Kind;
  } Cases[] = {{{3, 2}, 1u + 4u, ExchangeErrorKind::kBadAnswer},
               {{1, 6}, 1u + 4u, ExchangeErrorKind::kBadAnswer},
               {{1}, 4u + 4u * 4u, ExchangeErrorKind::kMisfit},
               {{1, 2, 0}, 4u + 4u * 4u, ExchangeErrorKind::kMisfit}};
  Comm.SetWaitTime(30);
  for (const auto& C : Cases) {
    SCOPED_TRACE(::testing::PrintToString(C.Answer));
    Ctl->SetAnswerOverride(kReadStatus, kAcknowledge, C.Answer);
    Ctl->ResetCounters();
    SystemStatus Sys;
    PlcStatus Plc;
    EXPECT_FALSE(Comm.ReadStatus(Sys, Plc));
    EXPECT_EQ(Comm.LastError().kind, C.Kind);
    EXPECT_FALSE(Comm.CheckIfControllerIsRunning());
    EXPECT_EQ(Ctl->RequestCount(kReadStatus), C.Requests);
  }
  EXPECT_EQ(Comm.LastError().text, "answer of 3 data bytes where 2 were expected, 4 attempts");
}

TEST_F(Commands, HeadersAreReadAndSetModelAndCodeStart) {
  LoaderHeader Loader;
  ASSERT_TRUE(Comm.ReadLoaderHeader(Loader));
  EXPECT_EQ(Loader.serial, 100000u + NAD);
  KernelHeader Kernel;
  ASSERT_TRUE(Comm.ReadKernelHeader(Kernel));
  EXPECT_EQ(Kernel.model, 10);
  EXPECT_EQ(Comm.ControllerModel(), 10);
  EXPECT_EQ(Comm.CodeStartAddr(), Ctl->CodeHeaderAddr());

  Comm.SetWaitTime(30);
  Ctl->SetAnswerOverride(kReadKernelHeader, kAcknowledge, std::vector<uint8_t>(87));
  EXPECT_FALSE(Comm.ReadKernelHeader(Kernel));
  Ctl->SetAnswerOverride(kReadKernelHeader, kAcknowledge, std::vector<uint8_t>(89));
  EXPECT_FALSE(Comm.ReadKernelHeader(Kernel));
  Ctl->SetAnswerOverride(kReadLoaderHeader, kAcknowledge, std::vector<uint8_t>(23));
  EXPECT_FALSE(Comm.ReadLoaderHeader(Loader));
}

TEST_F(Commands, ModelCheckAcceptsFourAndTenUpwards) {
  const struct {
    uint16_t Model;
    bool Accepted;
  } Cases[] = {{4, true}, {10, true}, {300, true}, {0, false}, {3, false}, {5, false}, {9, false}};
  int32_t Next = 2000;
  for (const auto& C : Cases) {
    Sim.AddController({.NAD = Next, .Model = C.Model});
    Comm.SetControllerNAD(Next++);
    Comm.SetControllerIP("127.0.0.1");
    EXPECT_EQ(Comm.CheckModel(), C.Accepted) << "model " << C.Model;
    EXPECT_EQ(Comm.ControllerModel(), C.Model);
    EXPECT_EQ(Comm.CodeStartAddr(), C.Model < 10 ? 0x20000u : 0x30000u);
  }
}

TEST_F(Commands, ModelCheckTriesTheHeaderFiveTimes) {
  Comm.SetWaitTime(30);
  Ctl->SetAnswerOverride(kReadKernelHeader, kAcknowledge, std::vector<uint8_t>(10));
  EXPECT_FALSE(Comm.CheckModel());
  // Five reads of RetryCount + 1 attempts each: a short header is waited out every time.
  EXPECT_EQ(Ctl->RequestCount(kReadKernelHeader), 5u * 4u);
  EXPECT_EQ(Comm.LastError().kind, ExchangeErrorKind::kMisfit);
}

TEST_F(Commands, CodeCheckWantsEmptyZeroAndTheModelsMagic) {
  const struct {
    uint16_t Model;
    uint16_t Empty;
    int Magic;
    bool Valid;
  } Cases[] = {{10, 0, -1, true},
               {4, 0, -1, true},
               {10, 1, -1, false},
               {4, 0, 31416, false},
               {10, 0, 31415, false}};
  int32_t Next = 3000;
  for (const auto& C : Cases) {
    SimController& Ctrl = Sim.AddController({.NAD = Next, .Model = C.Model});
    Ctrl.SetCodeShape({.HeaderEmpty = C.Empty, .HeaderMagic = C.Magic});
    Comm.SetControllerNAD(Next++);
    Comm.SetControllerIP("127.0.0.1");
    ASSERT_TRUE(Comm.CheckModel());
    EXPECT_EQ(Comm.CheckCode(), C.Valid) << C.Model << "/" << C.Empty << "/" << C.Magic;
  }
}

TEST_F(Commands, DateCheckNoticesANewTransferOnce) {
  ASSERT_TRUE(Comm.CheckModel());
  std::unique_ptr<MemoryStream> Alc;
  ASSERT_TRUE(Comm.ReadAlc(Alc));
  EXPECT_EQ(Comm.TransferDate(), Ctl->TransferDate());
  EXPECT_TRUE(Comm.CheckDateNotChanged());
  Ctl->ChangeProgram();
  EXPECT_FALSE(Comm.CheckDateNotChanged());
  EXPECT_TRUE(Comm.CheckDateNotChanged());
  EXPECT_EQ(Comm.TransferDate(), Ctl->TransferDate());
}

// Dates with the top bit set (from 2044 on) compare as the unsigned numbers they are.
TEST_F(Commands, DateCheckHoldsForDatesWithTheTopBitSet) {
  ASSERT_TRUE(Comm.CheckModel());
  Ctl->ChangeProgram(std::nullopt, 0x80000000u);
  EXPECT_FALSE(Comm.CheckDateNotChanged());
  EXPECT_EQ(Comm.TransferDate(), 0x80000000u);
  EXPECT_TRUE(Comm.CheckDateNotChanged());
}

TEST_F(Commands, DateCheckOfAnInvalidHeaderKeepsTheDate) {
  ASSERT_TRUE(Comm.CheckModel());
  ASSERT_FALSE(Comm.CheckDateNotChanged());
  const uint32_t Date = Comm.TransferDate();
  Ctl->SetCodeShape({.HeaderEmpty = 1});
  Ctl->ChangeProgram();
  EXPECT_FALSE(Comm.CheckDateNotChanged());
  EXPECT_EQ(Comm.TransferDate(), Date);
}

TEST_F(Commands, CodeStreamReadsCutBlocksAtSegments) {
  Sim.AddController({.NAD = 4004, .Model = 4});
  Comm.SetControllerNAD(4004);
  Comm.SetControllerIP("127.0.0.1");
  SimController& Old = Sim.Controller(4004);
  // Where the archive lies, from the file table after the header.
  MemoryStream Table;
  ASSERT_TRUE(Comm.ReadCodeToStream(static_cast<int32_t>(Old.FileTableAddr()), 46, &Table));
  const uint32_t AlcAddr = GetU32LE(Table.Bytes().data() + 34);
  const std::vector<uint8_t> Archive = Old.AlcArchive();
  ASSERT_LE(AlcAddr, 0x200F0u);
  ASSERT_GE(AlcAddr + Archive.size(), 0x20110u);

  struct {
    int32_t Address, Size;
    std::vector<Block> Blocks;
  } const Cases[] = {
      {0x20000, 114, {{0x200, 114}}},
      {0x200F0, 32, {{0x200, 256}, {0x201, 16}}},
      {0x20000, 256, {{0x200, 256}}},  // ends on a segment boundary: no empty block
      {0x200FF, 1, {{0x200, 256}}},
      {0x20100, 0, {}},
      {0x20010, 600, {{0x200, 256}, {0x201, 256}, {0x202, 104}}},
  };
  for (const auto& C : Cases) {
    ForgetRequests();
    MemoryStream S;
    ASSERT_TRUE(Comm.ReadCodeToStream(C.Address, C.Size, &S));
    EXPECT_EQ(Blocks(kReadCode), C.Blocks) << std::hex << C.Address << " + " << std::dec << C.Size;
    EXPECT_EQ(S.Size(), static_cast<size_t>(C.Size));
    EXPECT_EQ(S.Position(), 0u);
  }
  MemoryStream S;
  ASSERT_TRUE(Comm.ReadCodeToStream(0x200F0, 32, &S));
  const auto From = Archive.begin() + (0x200F0 - AlcAddr);
  EXPECT_EQ(Of(S), std::vector<uint8_t>(From, From + 32));
}

TEST_F(Commands, DataStreamsReadInHundredsAndWriteInSegments) {
  std::vector<uint8_t> Pattern(300);
  for (size_t i = 0; i < Pattern.size(); ++i) Pattern[i] = static_cast<uint8_t>(i * 7 + 1);
  Ctl->WriteDataMemory(1000, Pattern);

  const struct {
    int32_t Size;
    std::vector<Block> Blocks;
  } Reads[] = {{200, {{1000, 100}, {1100, 100}}},
               {250, {{1000, 100}, {1100, 100}, {1200, 50}}},
               {1, {{1000, 1}}},
               {0, {}}};
  for (const auto& C : Reads) {
    ForgetRequests();
    MemoryStream S;
    ASSERT_TRUE(Comm.ReadDataToStream(1000, C.Size, &S));
    EXPECT_EQ(Blocks(kReadData), C.Blocks) << C.Size;
    EXPECT_EQ(Of(S), std::vector<uint8_t>(Pattern.begin(), Pattern.begin() + C.Size));
  }

  ForgetRequests();
  MemoryStream Out;
  Out.Write(Pattern.data(), Pattern.size());
  ASSERT_TRUE(Comm.SendDataStream(2000, &Out));
  EXPECT_EQ(Blocks(kWriteData), (std::vector<Block>{{2000, 256}, {2256, 44}}));
  EXPECT_EQ(Ctl->ReadDataMemory(2000, 300), Pattern);

  // Data addresses are 16-bit and wrap.
  ForgetRequests();
  MemoryStream S;
  ASSERT_TRUE(Comm.ReadDataToStream(0xFFCE, 150, &S));
  EXPECT_EQ(Blocks(kReadData), (std::vector<Block>{{0xFFCE, 100}, {0x0032, 50}}));
}

TEST_F(Commands, CodeStreamWritesWholeSegments) {
  std::vector<uint8_t> Pattern(300);
  for (size_t i = 0; i < Pattern.size(); ++i) Pattern[i] = static_cast<uint8_t>(255 - i);
  MemoryStream Out;
  Out.Write(Pattern.data(), Pattern.size());
  ASSERT_TRUE(Comm.SendCodeStream(0x50010, &Out));  // the low 8 bits do not enter
  EXPECT_EQ(Blocks(kWriteCode), (std::vector<Block>{{0x500, 256}, {0x501, 44}}));
  MemoryStream Back;
  ASSERT_TRUE(Comm.ReadCodeToStream(0x50000, 300, &Back));
  EXPECT_EQ(Of(Back), Pattern);
}

TEST_F(Commands, BlockTransferStopsAtTheFirstFailure) {
  Ctl->SetFaults({.DropEvery = 2});
  Comm.SetWaitTime(30);
  Comm.SetRetryCount(0);
  MemoryStream S;
  EXPECT_FALSE(Comm.ReadDataToStream(1000, 400, &S));
  EXPECT_EQ(S.Size(), 100u);  // the blocks read so far
  EXPECT_EQ(Ctl->RequestCount(kReadData), 2u);
}

// Block progress has the transfer's size as its maximum (the waits report theirs, the wait
// time, in between); a Cancel from it ends the transfer after that block.
TEST_F(Commands, ProgressCountsBlocksAndCancelStops) {
  std::vector<uint32_t> Blocks;
  Comm.SetOnProgress([&](uint32_t Progress, uint32_t Max, bool& Cancel) {
    if (Max != 300) return;
    Blocks.push_back(Progress);
    Cancel = Progress == 200;
  });
  MemoryStream S;
  EXPECT_FALSE(Comm.ReadDataToStream(0, 300, &S));
  EXPECT_EQ(Blocks, (std::vector<uint32_t>{100, 200}));
  EXPECT_EQ(Ctl->RequestCount(kReadData), 2u);

  // Writes report the blocks written so far, the failed one not counted.
  Blocks.clear();
  Ctl->SetFaults({.DropEvery = 2});
  Comm.SetWaitTime(30);
  Comm.SetRetryCount(0);
  MemoryStream Out;
  Out.Write(std::vector<uint8_t>(300).data(), 300);
  Comm.SetOnProgress([&](uint32_t Progress, uint32_t Max, bool&) {
    if (Max == 300) Blocks.push_back(Progress);
  });
  EXPECT_FALSE(Comm.SendDataStream(0, &Out));
  EXPECT_EQ(Blocks, (std::vector<uint32_t>{150, 150}));
}

TEST_F(Commands, KSRMessagesTakeTheAnswersCount) {
  std::vector<uint8_t> Data = {9, 8, 7, 0, 0, 0};
  int32_t Size = 3;
  ASSERT_TRUE(Comm.KsrMessages(Size, Data));  // the simulator echoes the messages
  EXPECT_EQ(Size, 3);
  EXPECT_EQ(Data, (std::vector<uint8_t>{9, 8, 7, 0, 0, 0}));

  const struct {
    std::vector<uint8_t> Answer;
    bool Result;
    int32_t Size;
  } Cases[] = {
      {{2, 0}, false, 3},             // exactly two bytes
      {{4, 0, 1, 2, 3, 4}, true, 4},  // m bytes follow
      {{5, 0, 1, 2, 3}, true, 5},     // m up to the answer's count: the rest reads as 0
      {{9, 0, 1, 2, 3}, false, 9},    // m beyond the answer
  };
  for (const auto& C : Cases) {
    Ctl->SetAnswerOverride(kKsrMessages, kAcknowledge, C.Answer);
    std::vector<uint8_t> Buf = {9, 8, 7, 6, 5, 4};
    Size = 3;
    EXPECT_EQ(Comm.KsrMessages(Size, Buf), C.Result);
    EXPECT_EQ(Size, C.Size);
    if (!C.Result) continue;
    for (int32_t i = 0; i < C.Size; ++i)
      EXPECT_EQ(Buf[i], i + 2 < int(C.Answer.size()) ? C.Answer[i + 2] : 0) << i;
  }
}

TEST_F(Commands, FlashInitSendsItsFlagsAndKeepsTheWaitTime) {
  Ctl->SetAnswerOverride(kFlashInit, kAcknowledge, {});
  Comm.SetWaitTime(1234);
  EXPECT_TRUE(Comm.FlashInit(0x0F, 0x01));
  EXPECT_EQ(Comm.WaitTime(), 1234);
  ASSERT_EQ(Requests(kFlashInit).size(), 1u);
  EXPECT_EQ(Requests(kFlashInit)[0].Data, (std::vector<uint8_t>{0x0F, 0x01}));
}

TEST_F(Commands, PLCStartAndStop) {
  ASSERT_TRUE(Comm.StopPLC());
  EXPECT_EQ(Ctl->PLCStatus(), static_cast<uint8_t>(PlcStatus::kStop));
  ASSERT_TRUE(Comm.StartPLC());
  EXPECT_TRUE(Comm.CheckIfControllerIsRunning());
}

}  // namespace
