// Commands and memory access against the simulator: status, headers, model and program
// checks, and where block transfers of code and data memory cut their blocks.

#include "protocol/LittleEndian.h"
#include "tests/integration/SimClient.h"

namespace {

// One block request as it went out. The defaulted comparison lets a test compare a whole list of
// requests at once, so count, order, addresses and sizes must all match.
struct Block {
  uint16_t address;  // segment number for code memory
  uint16_t size;
  friend bool operator==(const Block&, const Block&) = default;
};

// Lets a failed comparison print blocks readably; segment 0x200 shows as 512.
std::ostream& operator<<(std::ostream& os, const Block& b) {
  return os << "{" << b.address << ", " << b.size << "}";
}

// Checks what the client sent, not just what it returned: the requests recorded so far are decoded
// into blocks. They pile up during a test, so a second transfer of the same command needs
// ForgetRequests first.
class Commands : public SimClient {
 protected:
  // Address and size of each block request of this command, in order.
  std::vector<Block> Blocks(uint8_t command) {
    std::vector<Block> result;
    // Both fields are little-endian words at the start of the request data, in reads and writes
    // alike. The length is not checked, so this suits only commands whose requests carry at least
    // four data bytes.
    for (const auto& r : Requests(command))
      result.push_back({GetU16LE(r.data.data()), GetU16LE(r.data.data() + 2)});
    return result;
  }
  static std::vector<uint8_t> Of(const MemoryStream& s) {
    return {s.Bytes().begin(), s.Bytes().end()};
  }
};

TEST_F(Commands, StatusAndRunningCheck) {
  SystemStatus sys;
  PlcStatus plc;
  ASSERT_TRUE(commands_.ReadStatus(sys, plc));
  EXPECT_EQ(sys, SystemStatus::kKernel);
  EXPECT_EQ(plc, PlcStatus::kRun);
  EXPECT_TRUE(commands_.CheckRunning());
  // Running needs both numbers to be right: 1 with 0 fails, and so does 0 with 2.
  ctl_->SetStatus(1, 0);
  EXPECT_FALSE(commands_.CheckRunning());
  ctl_->SetStatus(0, 2);
  EXPECT_FALSE(commands_.CheckRunning());
}

// A status out of range fails the read at once; an answer of another length is no status
// answer at all (it may be a late answer to another request): each attempt waits it out.
TEST_F(Commands, StatusOutOfRangeOrShortFailsAndIsAskedAgain) {
  const struct {
    std::vector<uint8_t> answer;
    // An out-of-range status costs ReadStatus one request and the running check four. With a
    // misfit each of those five reads uses up its own 4 attempts, so 4 + 4 * 4 = 20.
    uint64_t requests;  // ReadStatus, then CheckIfControllerIsRunning: RetryCount + 1 tries
    ExchangeErrorKind kind;
  } cases[] = {{{3, 2}, 1u + 4u, ExchangeErrorKind::kBadAnswer},
               {{1, 6}, 1u + 4u, ExchangeErrorKind::kBadAnswer},
               {{1}, 4u + 4u * 4u, ExchangeErrorKind::kMisfit},
               {{1, 2, 0}, 4u + 4u * 4u, ExchangeErrorKind::kMisfit}};
  // The misfit cases wait out every attempt, 20 waits of 30 ms each, so a long wait time would
  // slow the test badly.
  client_.SetWaitTime(30);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.answer));
    ctl_->SetAnswerOverride(kReadStatus, kAcknowledge, c.answer);
    ctl_->ResetCounters();
    SystemStatus sys;
    PlcStatus plc;
    EXPECT_FALSE(commands_.ReadStatus(sys, plc));
    EXPECT_EQ(client_.LastError().kind, c.kind);
    EXPECT_FALSE(commands_.CheckRunning());
    EXPECT_EQ(ctl_->RequestCount(kReadStatus), c.requests);
  }
  // The text belongs to the last case, the three-byte answer, so this line depends on the order of
  // the table.
  EXPECT_EQ(client_.LastError().text, "answer of 3 data bytes where 2 were expected, 4 attempts");
}

TEST_F(Commands, HeadersAreReadAndSetModelAndCodeStart) {
  LoaderHeader loader;
  ASSERT_TRUE(commands_.ReadLoaderHeader(loader));
  EXPECT_EQ(loader.serial, 100000u + kNad);
  KernelHeader kernel;
  ASSERT_TRUE(commands_.ReadKernelHeader(kernel));
  EXPECT_EQ(kernel.model, 10);
  EXPECT_EQ(commands_.Model(), 10);
  EXPECT_EQ(commands_.CodeStartAddress(), ctl_->CodeHeaderAddr());

  client_.SetWaitTime(30);
  // 87 and 89 bytes lie either side of 88, so both a short and a long header must be refused.
  ctl_->SetAnswerOverride(kReadKernelHeader, kAcknowledge, std::vector<uint8_t>(87));
  EXPECT_FALSE(commands_.ReadKernelHeader(kernel));
  ctl_->SetAnswerOverride(kReadKernelHeader, kAcknowledge, std::vector<uint8_t>(89));
  EXPECT_FALSE(commands_.ReadKernelHeader(kernel));
  ctl_->SetAnswerOverride(kReadLoaderHeader, kAcknowledge, std::vector<uint8_t>(23));
  EXPECT_FALSE(commands_.ReadLoaderHeader(loader));
}

TEST_F(Commands, ModelCheckAcceptsFourAndTenUpwards) {
  const struct {
    uint16_t model;
    bool accepted;
  } cases[] = {{4, true}, {10, true}, {300, true}, {0, false}, {3, false}, {5, false}, {9, false}};
  // Each case gets a controller of its own. The number is used to add it and then to address it,
  // and only the second use increments it: 2000 is added, 2000 is addressed, next becomes 2001.
  int32_t next = 2000;
  for (const auto& c : cases) {
    sim_.AddController({.nad = next, .model = c.model});
    client_.SetControllerNad(next++);
    client_.SetControllerIp("127.0.0.1");
    EXPECT_EQ(commands_.CheckModel(), c.accepted) << "model " << c.model;
    // Model and code start are taken over even when the model is refused. The start depends only
    // on whether the model is below 10, so the refused model 9 still gives 0x20000.
    EXPECT_EQ(commands_.Model(), c.model);
    EXPECT_EQ(commands_.CodeStartAddress(), c.model < 10 ? 0x20000u : 0x30000u);
  }
}

TEST_F(Commands, ModelCheckTriesTheHeaderFiveTimes) {
  client_.SetWaitTime(30);
  ctl_->SetAnswerOverride(kReadKernelHeader, kAcknowledge, std::vector<uint8_t>(10));
  EXPECT_FALSE(commands_.CheckModel());
  // Five reads of RetryCount + 1 attempts each: a short header is waited out every time.
  EXPECT_EQ(ctl_->RequestCount(kReadKernelHeader), 5u * 4u);
  EXPECT_EQ(client_.LastError().kind, ExchangeErrorKind::kMisfit);
}

TEST_F(Commands, CodeCheckWantsEmptyZeroAndTheModelsMagic) {
  const struct {
    uint16_t model;
    uint16_t empty;
    // With -1 the simulator keeps its own magic, which passes for both models. 31416 is refused on
    // model 4, so the check must take the model into account.
    int magic;
    bool valid;
  } cases[] = {{10, 0, -1, true},
               {4, 0, -1, true},
               {10, 1, -1, false},
               {4, 0, 31416, false},
               {10, 0, 31415, false}};
  int32_t next = 3000;
  for (const auto& c : cases) {
    SimController& ctrl = sim_.AddController({.nad = next, .model = c.model});
    ctrl.SetCodeShape({.header_empty = c.empty, .header_magic = c.magic});
    client_.SetControllerNad(next++);
    client_.SetControllerIp("127.0.0.1");
    // The model has to be known first, because it decides where the code header is looked for.
    ASSERT_TRUE(commands_.CheckModel());
    EXPECT_EQ(commands_.CheckCode(), c.valid) << c.model << "/" << c.empty << "/" << c.magic;
  }
}

TEST_F(Commands, DateCheckNoticesANewTransferOnce) {
  ASSERT_TRUE(commands_.CheckModel());
  std::vector<uint8_t> archive;
  // Reading the archive also records the transfer date, so the check below finds no change
  // although no date check has run before.
  ASSERT_TRUE(download_.ReadArchive(archive));
  EXPECT_EQ(commands_.TransferDate(), ctl_->TransferDate());
  EXPECT_TRUE(commands_.CheckDateNotChanged());
  ctl_->ChangeProgram();
  // The failing check already stores the new date, so the next one passes. A change is reported
  // once, and a caller that ignores the false result will not hear of it again.
  EXPECT_FALSE(commands_.CheckDateNotChanged());
  EXPECT_TRUE(commands_.CheckDateNotChanged());
  EXPECT_EQ(commands_.TransferDate(), ctl_->TransferDate());
}

// Dates with the top bit set (from 2044 on) compare as the unsigned numbers they are.
TEST_F(Commands, DateCheckHoldsForDatesWithTheTopBitSet) {
  ASSERT_TRUE(commands_.CheckModel());
  ctl_->ChangeProgram(std::nullopt, 0x80000000u);
  EXPECT_FALSE(commands_.CheckDateNotChanged());
  EXPECT_EQ(commands_.TransferDate(), 0x80000000u);
  EXPECT_TRUE(commands_.CheckDateNotChanged());
}

TEST_F(Commands, DateCheckOfAnInvalidHeaderKeepsTheDate) {
  ASSERT_TRUE(commands_.CheckModel());
  // No date is recorded yet, so the first check reports a change and stores the date that the rest
  // of the test relies on.
  ASSERT_FALSE(commands_.CheckDateNotChanged());
  const uint32_t date = commands_.TransferDate();
  ctl_->SetCodeShape({.header_empty = 1});
  ctl_->ChangeProgram();
  EXPECT_FALSE(commands_.CheckDateNotChanged());
  EXPECT_EQ(commands_.TransferDate(), date);
}

TEST_F(Commands, CodeStreamReadsCutBlocksAtSegments) {
  sim_.AddController({.nad = 4004, .model = 4});
  client_.SetControllerNad(4004);
  client_.SetControllerIp("127.0.0.1");
  SimController& old = sim_.Controller(4004);
  // Where the archive lies, from the file table after the header.
  MemoryStream table;
  ASSERT_TRUE(commands_.ReadCodeToStream(static_cast<int32_t>(old.FileTableAddr()), 46, &table));
  const uint32_t alc_addr = GetU32LE(table.Bytes().data() + 34);
  const std::vector<uint8_t> archive = old.AlcArchive();
  // The 32 bytes compared at the end, 0x200F0 to 0x2010F, must lie inside the archive and cross
  // the boundary at 0x20100. Otherwise the iterators below would leave the vector.
  ASSERT_LE(alc_addr, 0x200F0u);
  ASSERT_GE(alc_addr + archive.size(), 0x20110u);

  // Requests start at the beginning of a segment, whatever the low 8 bits of the address. For
  // 0x200F0 and 32 bytes the end is at 0xF0 + 32 = 272, hence blocks of 256 and 16. For 0x20010
  // and 600 it is 616, hence 256, 256 and 104.
  struct {
    int32_t address, size;
    std::vector<Block> blocks;
  } const cases[] = {
      {0x20000, 114, {{0x200, 114}}},
      {0x200F0, 32, {{0x200, 256}, {0x201, 16}}},
      {0x20000, 256, {{0x200, 256}}},  // ends on a segment boundary: no empty block
      {0x200FF, 1, {{0x200, 256}}},
      {0x20100, 0, {}},
      {0x20010, 600, {{0x200, 256}, {0x201, 256}, {0x202, 104}}},
  };
  for (const auto& c : cases) {
    ForgetRequests();
    MemoryStream s;
    ASSERT_TRUE(commands_.ReadCodeToStream(c.address, c.size, &s));
    EXPECT_EQ(Blocks(kReadCode), c.blocks) << std::hex << c.address << " + " << std::dec << c.size;
    // The bytes fetched ahead of the wanted address must not reach the stream, and it is left
    // rewound for the caller.
    EXPECT_EQ(s.Size(), static_cast<size_t>(c.size));
    EXPECT_EQ(s.Position(), 0u);
  }
  MemoryStream s;
  ASSERT_TRUE(commands_.ReadCodeToStream(0x200F0, 32, &s));
  const auto from = archive.begin() + (0x200F0 - alc_addr);
  EXPECT_EQ(Of(s), std::vector<uint8_t>(from, from + 32));
}

TEST_F(Commands, DataStreamsReadInHundredsAndWriteInSegments) {
  std::vector<uint8_t> pattern(300);
  // Since 7 is odd, no value repeats within 256 bytes, so a shifted or swapped block shows up in
  // the comparison.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 1);
  ctl_->WriteDataMemory(1000, pattern);

  const struct {
    int32_t size;
    std::vector<Block> blocks;
  } reads[] = {{200, {{1000, 100}, {1100, 100}}},
               {250, {{1000, 100}, {1100, 100}, {1200, 50}}},
               {1, {{1000, 1}}},
               {0, {}}};
  for (const auto& c : reads) {
    ForgetRequests();
    MemoryStream s;
    ASSERT_TRUE(commands_.ReadDataToStream(1000, c.size, &s));
    EXPECT_EQ(Blocks(kReadData), c.blocks) << c.size;
    EXPECT_EQ(Of(s), std::vector<uint8_t>(pattern.begin(), pattern.begin() + c.size));
  }

  ForgetRequests();
  MemoryStream out;
  out.Write(pattern.data(), pattern.size());
  ASSERT_TRUE(commands_.SendDataStream(2000, &out));
  EXPECT_EQ(Blocks(kWriteData), (std::vector<Block>{{2000, 256}, {2256, 44}}));
  EXPECT_EQ(ctl_->ReadDataMemory(2000, 300), pattern);

  // Data addresses are 16-bit and wrap.
  ForgetRequests();
  MemoryStream s;
  // 0xFFCE is 65486, and 65486 + 100 - 65536 = 50, so the second block starts at 0x0032. The first
  // block itself runs over the end of the address range and is not split there.
  ASSERT_TRUE(commands_.ReadDataToStream(0xFFCE, 150, &s));
  EXPECT_EQ(Blocks(kReadData), (std::vector<Block>{{0xFFCE, 100}, {0x0032, 50}}));
}

TEST_F(Commands, CodeStreamWritesWholeSegments) {
  std::vector<uint8_t> pattern(300);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(255 - i);
  MemoryStream out;
  out.Write(pattern.data(), pattern.size());
  // Unlike a read, a write drops the offset within the segment: 0x50010 goes to segment 0x500, and
  // the data is read back from 0x50000.
  ASSERT_TRUE(commands_.SendCodeStream(0x50010, &out));  // the low 8 bits do not enter
  EXPECT_EQ(Blocks(kWriteCode), (std::vector<Block>{{0x500, 256}, {0x501, 44}}));
  MemoryStream back;
  ASSERT_TRUE(commands_.ReadCodeToStream(0x50000, 300, &back));
  EXPECT_EQ(Of(back), pattern);
}

TEST_F(Commands, BlockTransferStopsAtTheFirstFailure) {
  ctl_->SetFaults({.drop_every = 2});
  client_.SetWaitTime(30);
  // With retries the dropped second request would be repeated and the transfer would go on.
  client_.SetRetries(0);
  MemoryStream s;
  EXPECT_FALSE(commands_.ReadDataToStream(1000, 400, &s));
  EXPECT_EQ(s.Size(), 100u);  // the blocks read so far
  EXPECT_EQ(ctl_->RequestCount(kReadData), 2u);
}

// Block progress has the transfer's size as its maximum (the waits report theirs, the wait
// time, in between); a Cancel from it ends the transfer after that block.
TEST_F(Commands, ProgressCountsBlocksAndCancelStops) {
  std::vector<uint32_t> blocks;
  client_.SetOnProgress([&](uint32_t progress, uint32_t max, bool& cancel) {
    // Tells block reports from wait reports by their maximum, so the transfer size must differ
    // from the wait time.
    if (max != 300) return;
    blocks.push_back(progress);
    cancel = progress == 200;
  });
  MemoryStream s;
  EXPECT_FALSE(commands_.ReadDataToStream(0, 300, &s));
  EXPECT_EQ(blocks, (std::vector<uint32_t>{100, 200}));
  EXPECT_EQ(ctl_->RequestCount(kReadData), 2u);

  // Writes report the blocks written so far, the failed one not counted.
  blocks.clear();
  ctl_->SetFaults({.drop_every = 2});
  client_.SetWaitTime(30);
  client_.SetRetries(0);
  MemoryStream out;
  out.Write(std::vector<uint8_t>(300).data(), 300);
  client_.SetOnProgress([&](uint32_t progress, uint32_t max, bool&) {
    if (max == 300) blocks.push_back(progress);
  });
  EXPECT_FALSE(commands_.SendDataStream(0, &out));
  // Progress is the share of blocks done, scaled to the size, not a byte count: one of two blocks
  // gives 300 / 2 = 150, though that block held 256 bytes. The failed second block reports the
  // same 150 again.
  EXPECT_EQ(blocks, (std::vector<uint32_t>{150, 150}));
}

TEST_F(Commands, KSRMessagesTakeTheAnswersCount) {
  std::vector<uint8_t> data = {9, 8, 7, 0, 0, 0};
  int32_t size = 3;
  ASSERT_TRUE(commands_.KsrMessages(size, data));  // the simulator echoes the messages
  EXPECT_EQ(size, 3);
  EXPECT_EQ(data, (std::vector<uint8_t>{9, 8, 7, 0, 0, 0}));

  // An answer starts with a two-byte count m, which is compared with the length of the whole
  // answer, those two bytes included. So 5 passes with only three message bytes behind it. At m =
  // 9 the call fails but size has already become 9, so callers must look at the result before
  // using size.
  const struct {
    std::vector<uint8_t> answer;
    bool result;
    int32_t size;
  } cases[] = {
      {{2, 0}, false, 3},             // exactly two bytes
      {{4, 0, 1, 2, 3, 4}, true, 4},  // m bytes follow
      {{5, 0, 1, 2, 3}, true, 5},     // m up to the answer's count: the rest reads as 0
      {{9, 0, 1, 2, 3}, false, 9},    // m beyond the answer
  };
  for (const auto& c : cases) {
    ctl_->SetAnswerOverride(kKsrMessages, kAcknowledge, c.answer);
    // Filled with non-zero values so that the zeros expected past the end of the answer can only
    // come from the call.
    std::vector<uint8_t> buf = {9, 8, 7, 6, 5, 4};
    size = 3;
    EXPECT_EQ(commands_.KsrMessages(size, buf), c.result);
    EXPECT_EQ(size, c.size);
    if (!c.result) continue;
    for (int32_t i = 0; i < c.size; ++i)
      EXPECT_EQ(buf[i], i + 2 < int(c.answer.size()) ? c.answer[i + 2] : 0) << i;
  }
}

TEST_F(Commands, FlashInitSendsItsFlagsAndKeepsTheWaitTime) {
  ctl_->SetAnswerOverride(kFlashInit, kAcknowledge, {});
  // An unusual value, so a wait time changed during the call and not put back would be noticed.
  client_.SetWaitTime(1234);
  EXPECT_TRUE(commands_.FlashInit(0x0F, 0x01));
  EXPECT_EQ(client_.WaitTime(), 1234);
  ASSERT_EQ(Requests(kFlashInit).size(), 1u);
  EXPECT_EQ(Requests(kFlashInit)[0].data, (std::vector<uint8_t>{0x0F, 0x01}));
}

TEST_F(Commands, PLCStartAndStop) {
  ASSERT_TRUE(commands_.SendCommand(kStopPlc));
  EXPECT_EQ(ctl_->PLCStatus(), static_cast<uint8_t>(PlcStatus::kStop));
  ASSERT_TRUE(commands_.SendCommand(kStartPlc));
  EXPECT_TRUE(commands_.CheckRunning());
}

}  // namespace
