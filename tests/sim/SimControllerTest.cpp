// The controller's answers over loopback, byte for byte where the layouts are fixed.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "protocol/CodeMemory.h"
#include "tests/sim/SimTestSupport.h"
#include "vemtasim/lib/SimController.h"

namespace {

using SimControllerTest = SimFixture;

// Wraps a braced byte list in a call so it can stand inside the EXPECT macros, where the bare
// commas would split it into several macro arguments.
std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> b) {
  return b;
}

// Compares the whole datagram with a built frame, so a wrong address, direction, length or
// checksum fails here even where a parsed answer might look right.
TEST_F(SimControllerTest, PingAnswerIsAnEmptyAckFromItsNadToTheSender) {
  Send(kNad, kPing);
  auto raw = client_.Receive(kAnswerTimeoutMs);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, BuildAnswerFrame(kNad, 1, kAcknowledge, kCommandMessage, nullptr, 0));
}

// Runs against a second controller at address 1001, because the fixture's own controller has no
// password and accepts whatever CRC a request carries.
TEST_F(SimControllerTest, PasswordGuardsEveryCommandButThePing) {
  auto& c = sim_.AddController({.nad = 1001, .password = "Geheim", .alc_text = kTestAlcText});
  const uint16_t crc = CalcStrCRC("Geheim", 0);
  // Zero is sent below as a wrong CRC. If the password hashed to zero, that request would be
  // correct and the refusal checks would prove nothing.
  ASSERT_NE(crc, 0);

  // The ping tells the password CRC whatever CRC it carries.
  for (uint16_t sent : {uint16_t{0}, crc}) {
    const Answer ping = Exchange(kPing, {}, sent, 1001);
    EXPECT_EQ(ping.direction, kAcknowledge);
    EXPECT_EQ(ping.data, LE16({crc}));
  }
  EXPECT_EQ(Exchange(kReadStatus, {}, 0, 1001).direction, kBadPassword);
  // Flipping the lowest bit gives a CRC that is neither zero nor right, so a check that merely
  // rejects zero would not pass.
  EXPECT_EQ(Exchange(kReadStatus, {}, static_cast<uint16_t>(crc ^ 1), 1001).direction,
            kBadPassword);
  const Answer ok = Exchange(kReadStatus, {}, crc, 1001);
  EXPECT_EQ(ok.direction, kAcknowledge);
  EXPECT_EQ(ok.data.size(), 2u);
  // A refused write changes nothing.
  Exchange(kWriteData, Bytes({0x00, 0x01, 0x01, 0x00, 0x77}), 0, 1001);
  // The refused request named address 0x0100, length 1 and value 0x77. That is where flag is
  // stored, so a zero shows that the password is checked before the write is carried out.
  EXPECT_EQ(c.Value("flag"), 0);
  // Without a password any CRC is accepted.
  EXPECT_EQ(Exchange(kReadStatus, {}, 0x1234).direction, kAcknowledge);
}

// The steps run in order on one controller and each builds on the state the previous one left, so
// reordering the table changes the expected values. The second status byte is 2 while the program
// runs and 0 when it is stopped.
TEST_F(SimControllerTest, StatusFollowsStartAndStopCommands) {
  struct Step {
    uint8_t command;
    uint8_t sys, plc;
  } steps[] = {
      {kReadStatus, 1, 2},   // kernel, running
      {kStopPlc, 1, 0},      // stopped
      {kStartPlc, 1, 2},     // running again
      {kStartLoader, 0, 0},  // the loader stops the program
      {kStartKernel, 1, 0},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(Exchange(s.command).direction, kAcknowledge) << int(s.command);
    // The state is read with a separate request after the command, which shows that the change
    // lasts beyond the command's own answer.
    const Answer a = Exchange(kReadStatus);
    EXPECT_EQ(a.data, Bytes({s.sys, s.plc})) << "after command " << int(s.command);
  }
}

// Each command gets the same twelve zero bytes, whether or not they suit it, and the expected
// refusal is about the missing kernel and not about parameters.
TEST_F(SimControllerTest, LoaderRefusesDataAndProgramCommands) {
  ASSERT_EQ(Exchange(kStartLoader).direction, kAcknowledge);
  for (uint8_t cmd :
       {kReadRandom, kWriteRandom, kReadData, kWriteData, kDataInit, kStartPlc, kStopPlc})
    EXPECT_EQ(Exchange(cmd, std::vector<uint8_t>(12, 0)).direction, kNoKernel) << int(cmd);
  // Headers and code memory stay readable.
  EXPECT_EQ(Exchange(kReadKernelHeader).direction, kAcknowledge);
  // The code address is sent in units of 256 bytes, so 0x300 with a count of 16 reads from
  // 0x30000.
  EXPECT_EQ(Exchange(kReadCode, LE16({0x300, 16})).direction, kAcknowledge);
}

TEST_F(SimControllerTest, LoaderHeaderHasItsFullSize) {
  const Answer a = Exchange(kReadLoaderHeader);
  EXPECT_EQ(a.direction, kAcknowledge);
  EXPECT_EQ(a.data.size(), LoaderHeader::kWireSize);
}

// One model with its configured header address and what must follow from it. Models 4 and 9 ignore
// the configured 0x30000, report address 0 and keep the code header at 0x20000; models 10 and 300
// use and report the configured address.
struct ModelCase {
  uint16_t model;
  uint32_t plc_head_adr;
  // Where the code header really lies. This differs from the reported address below for the models
  // that report 0.
  uint32_t expected_header_addr;
  uint32_t expected_plc_head_adr;
  uint16_t expected_magic;
};

// Combines the loopback fixture with a test parameter, so that TEST_P bodies can use both the
// simulator members and GetParam().
class SimControllerModels : public SimFixture, public ::testing::WithParamInterface<ModelCase> {};

// Follows the path a client takes: read the kernel header, find the code header through the model
// and reported address, then check its fields against the controller's own view.
TEST_P(SimControllerModels, KernelHeaderLeadsToAValidCodeHeader) {
  const ModelCase& m = GetParam();
  auto& c = sim_.AddController({.nad = 1002, .model = m.model, .plc_head_adr = m.plc_head_adr});
  Send(1002, kReadKernelHeader);
  const Answer k = ReceiveAnswer();
  ASSERT_EQ(k.data.size(), KernelHeader::kWireSize);
  // The model is the two bytes at offset 16 of the kernel header, and the program header address
  // is the four bytes that follow at offset 18.
  EXPECT_EQ(GetLE(k.data, 16, 2), m.model);
  EXPECT_EQ(GetLE(k.data, 18, 4), m.expected_plc_head_adr);
  EXPECT_EQ(c.CodeHeaderAddr(), m.expected_header_addr);

  const auto h = ReadCodeBytes(m.expected_header_addr, 114, 1002);
  // FromBytes gets a bare pointer without a length, so the size has to be established before it
  // reads.
  ASSERT_EQ(h.size(), CodeHeader::kWireSize);
  const CodeHeader head = CodeHeader::FromBytes(h.data());
  EXPECT_EQ(head.empty, 0);
  EXPECT_EQ(head.magic, m.expected_magic);
  EXPECT_EQ(head.transfer_date, c.TransferDate());
  EXPECT_EQ(head.file_adr, c.FileTableAddr());
  EXPECT_EQ(head.file_count, 1);
}

INSTANTIATE_TEST_SUITE_P(Models, SimControllerModels,
                         ::testing::Values(ModelCase{4, 0x30000, 0x20000, 0, 31415},
                                           ModelCase{9, 0x30000, 0x20000, 0, 31415},
                                           ModelCase{10, 0x30000, 0x30000, 0x30000, 31416},
                                           ModelCase{300, 0x41080, 0x41080, 0x41080, 31416}),
                         [](const ::testing::TestParamInfo<ModelCase>& p) {
                           // GoogleTest needs unique, alphanumeric names for the instances, so a
                           // second case with the same model number would need a different naming
                           // scheme here.
                           return "Model" + std::to_string(p.param.model);
                         });

// Walks from the code header to the file table, from there to the archive and into its text, using
// the addresses read over the protocol. A wrong link anywhere breaks the final comparison.
TEST_F(SimControllerTest, FileTableListsTheArchiveThatHoldsTheAllocationText) {
  const uint32_t head_addr = controller_->CodeHeaderAddr();
  const auto head = CodeHeader::FromBytes(ReadCodeBytes(head_addr, 114).data());
  ASSERT_EQ(head.file_count, 1);
  // An entry takes 46 bytes: the name in bytes 0 to 31, its length at 32 (two bytes), the data
  // address at 34 and the data size at 38 (four bytes each).
  const auto entry = ReadCodeBytes(head.file_adr, 46);
  ASSERT_EQ(entry.size(), 46u);
  // The expected name field is padded with zeros to its full 32 bytes, so leftover bytes behind
  // the seven characters would be noticed.
  std::vector<uint8_t> name(32, 0);
  std::memcpy(name.data(), "alc.zip", 7);
  EXPECT_EQ(std::vector<uint8_t>(entry.begin(), entry.begin() + 32), name);
  EXPECT_EQ(GetLE(entry, 32, 2), 7u);
  const uint32_t addr = GetLE(entry, 34, 4), size = GetLE(entry, 38, 4);

  const auto archive = ReadCodeBytes(addr, size);
  EXPECT_EQ(archive, controller_->AlcArchive());
  const auto files = ReadZip(archive);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "program.alc");
  EXPECT_EQ(files[0].data, kTestAlcText);
  // The archive member carries the same packed date as the code header, so both have to change
  // together when the program changes.
  EXPECT_EQ(files[0].dos_date_time, controller_->TransferDate());
}

TEST_F(SimControllerTest, ReadCodeServesPartialBlocksAndErasedMemory) {
  const uint32_t head_addr = controller_->CodeHeaderAddr();
  const auto whole = ReadCodeBytes(head_addr, 256);
  // The request holds a block number, not a byte address: 0x30000 becomes 0x300. The comparison
  // works only for a header on a 256-byte boundary, since an address such as 0x41080 would lose
  // its low byte in the shift.
  const Answer part = Exchange(kReadCode, LE16({static_cast<uint16_t>(head_addr >> 8), 16}));
  EXPECT_EQ(part.data, std::vector<uint8_t>(whole.begin(), whole.begin() + 16));
  // Memory the program does not use reads as erased flash.
  EXPECT_EQ(Exchange(kReadCode, LE16({0x0001, 4})).data, Bytes({0xFF, 0xFF, 0xFF, 0xFF}));
}

// The parameters are the block number, the byte count and then the bytes, with both numbers low
// byte first. Block 0x10 is code address 0x1000.
TEST_F(SimControllerTest, WriteCodeChangesCodeMemory) {
  EXPECT_EQ(Exchange(kWriteCode, Bytes({0x10, 0x00, 0x03, 0x00, 1, 2, 3})).direction, kAcknowledge);
  // Reading one byte more than was written shows that the write stopped after three bytes and left
  // its neighbour erased.
  EXPECT_EQ(Exchange(kReadCode, LE16({0x10, 4})).data, Bytes({1, 2, 3, 0xFF}));
}

// A request starts with three counts, for one-, two- and four-byte values, followed by the
// addresses in that order. The answer is just the values joined together, so the client needs its
// own request to split it.
TEST_F(SimControllerTest, ReadRandomAnswersOneThenTwoThenFourByteValues) {
  controller_->SetValue("flag", 5);
  controller_->SetValue("temp", -1);
  controller_->SetValue("level", 1.0);
  controller_->SetValue("count", 0x1234);
  controller_->SetValue("arr", 0x0607, 2);
  controller_->SetValue("total", 0x0A0B0C0D);
  // Addresses in each group in request order; a 2-byte value read at a 1-byte address.
  const Answer one = Exchange(kReadRandom, LE16({1, 1, 1, 0x100, 0x104, 0x10C}));
  EXPECT_EQ(one.direction, kAcknowledge);
  EXPECT_EQ(one.data, Bytes({0x05, 0xFF, 0xFF, 0x00, 0x00, 0x80, 0x3F}));

  // Counts 2, 3 and 1 give 2 + 6 + 4 = 12 answer bytes. Address 0x100 is asked for twice as a byte
  // and once as a word; repeats are answered each time, and the word also takes in the zero byte
  // at 0x101.
  const Answer many =
      Exchange(kReadRandom, LE16({2, 3, 1, 0x100, 0x100, 0x114, 0x102, 0x100, 0x108}));
  EXPECT_EQ(many.data,
            Bytes({0x05, 0x05, 0x07, 0x06, 0x34, 0x12, 0x05, 0x00, 0x0D, 0x0C, 0x0B, 0x0A}));
  // No addresses at all is a valid, empty read.
  const Answer none = Exchange(kReadRandom, LE16({0, 0, 0}));
  EXPECT_EQ(none.direction, kAcknowledge);
  EXPECT_TRUE(none.data.empty());
}

// Uses the same counts and address groups as the random read, with the values placed after the
// last address and not beside their own.
TEST_F(SimControllerTest, WriteRandomStoresValuesInTheirGroups) {
  // flag := 0x2C, temp := -2, arr[1] := 9, level := 1.0
  std::vector<uint8_t> req = LE16({1, 2, 1, 0x100, 0x104, 0x112, 0x10C});
  // The nine bytes split by the counts into 2C for the byte, FE FF and 09 00 for the two words,
  // and 00 00 80 3F for the four-byte value, which is the float 1.0.
  for (uint8_t b : {0x2C, 0xFE, 0xFF, 0x09, 0x00, 0x00, 0x00, 0x80, 0x3F}) req.push_back(b);
  const Answer a = Exchange(kWriteRandom, req);
  EXPECT_EQ(a.direction, kAcknowledge);
  EXPECT_TRUE(a.data.empty());
  EXPECT_EQ(controller_->Value("flag"), 0x2C);
  EXPECT_EQ(controller_->Value("temp"), -2);
  EXPECT_EQ(controller_->Value("arr", 1), 9);
  EXPECT_EQ(controller_->Value("level"), 1.0);
}

// Four bytes written at 0xFFFE land at 0xFFFE, 0xFFFF, 0x0000 and 0x0001. Both the protocol
// commands and the direct access must wrap in the same way.
TEST_F(SimControllerTest, DataMemoryBlocksWrapAtSixtyFourKiB) {
  EXPECT_EQ(Exchange(kWriteData, Bytes({0xFE, 0xFF, 0x04, 0x00, 1, 2, 3, 4})).direction,
            kAcknowledge);
  EXPECT_EQ(controller_->ReadDataMemory(0xFFFE, 4), Bytes({1, 2, 3, 4}));
  EXPECT_EQ(controller_->ReadDataMemory(0x0000, 2), Bytes({3, 4}));
  EXPECT_EQ(Exchange(kReadData, LE16({0xFFFF, 3})).data, Bytes({2, 3, 4}));
  // A write of no bytes (the client's write of an untransferable type) is accepted.
  EXPECT_EQ(Exchange(kWriteData, LE16({0x100, 0})).direction, kAcknowledge);
  // Initialising the data sets memory back to zero, which the next line checks across the same
  // wrap.
  EXPECT_EQ(Exchange(kDataInit).direction, kAcknowledge);
  EXPECT_EQ(controller_->ReadDataMemory(0xFFFE, 4), Bytes({0, 0, 0, 0}));
}

// One assignment, the exact bytes it must leave in memory, and the value read back, which differs
// from the one set when the type cannot hold it.
struct ValueCase {
  const char* name;
  int index;
  double set;
  uint16_t address;
  std::vector<uint8_t> stored;
  double read_back;
};

// Values too large for their type lose their high bytes and are not clamped: 300 is 0x12C and
// leaves 0x2C, or 44; 70000 is 0x11170 and leaves 0x1170, or 4464.
TEST_F(SimControllerTest, ValuesAreStoredLittleEndianWithTheirTypesWidth) {
  const ValueCase cases[] = {
      {"flag", 0, 300, 0x100, {0x2C}, 44},  // low byte only
      {"count", 0, 70000, 0x102, {0x70, 0x11}, 4464},
      {"temp", 0, -2, 0x104, {0xFE, 0xFF}, -2},
      {"temp", 0, 2.5, 0x104, {0x02, 0x00}, 2},  // halves to even
      {"total", 0, -100000, 0x108, {0x60, 0x79, 0xFE, 0xFF}, -100000},
      {"level", 0, 0.1, 0x10C, {0xCD, 0xCC, 0xCC, 0x3D}, static_cast<double>(0.1f)},
      {"arr", 2, 7, 0x114, {0x07, 0x00}, 7},
  };
  for (const ValueCase& v : cases) {
    SCOPED_TRACE(std::string(v.name) + " := " + std::to_string(v.set));
    ASSERT_TRUE(controller_->SetValue(v.name, v.set, v.index));
    // The number of expected bytes also sets how much is read, so each row must list the full
    // width of its type.
    EXPECT_EQ(controller_->ReadDataMemory(v.address, static_cast<int>(v.stored.size())), v.stored);
    // The comparison is exact. For level the row therefore expects 0.1f widened to double, because
    // the nearest float to 0.1 is not the nearest double.
    EXPECT_EQ(controller_->Value(v.name, v.index), v.read_back);
  }
  // Neighbours are untouched: arr[2] did not spill into the next word.
  EXPECT_EQ(controller_->ReadDataMemory(0x116, 2), Bytes({0, 0}));
}

TEST_F(SimControllerTest, ValueAccessRefusesWhatTheProgramDoesNotStore) {
  EXPECT_FALSE(controller_->SetValue("nosuch", 1));
  EXPECT_FALSE(controller_->SetValue("Flag", 1));  // names keep their case
  // The array has the elements 0 to 2, so 3 is the first index past the end.
  EXPECT_FALSE(controller_->SetValue("arr", 1, 3));
  EXPECT_FALSE(controller_->SetValue("arr", 1, -1));
  EXPECT_FALSE(controller_->SetValue("tmp", 1));  // local: not in the list
  // An unknown name gives an empty result, not 0, so a caller can tell it apart from a variable
  // whose value is zero.
  EXPECT_FALSE(controller_->Value("nosuch"));
  EXPECT_FALSE(controller_->SetRamp("nosuch", 1000));
  // A trigger with period 0 is refused even though the variable exists.
  EXPECT_FALSE(controller_->SetTrigger("flag", 1, 0));
}

// Every row must be answered with kBadParameter and no data. The limit for one answer is 1022 data
// bytes: the rows ask for 1023, and the read after the loop shows that 1022 still passes.
TEST_F(SimControllerTest, MalformedParametersAreRefused) {
  struct Case {
    const char* what;
    uint8_t command;
    std::vector<uint8_t> data;
  } cases[] = {
      {"ReadCode without block size", kReadCode, Bytes({0x00, 0x02, 0x10})},
      {"ReadCode block beyond one answer", kReadCode, LE16({0x200, 1023})},
      {"WriteCode with fewer bytes than named", kWriteCode, Bytes({0x00, 0x02, 0x03, 0x00, 1})},
      {"ReadData without block size", kReadData, Bytes({0x00, 0x01})},
      {"ReadData block beyond one answer", kReadData, LE16({0x0, 1023})},
      {"WriteData with fewer bytes than named", kWriteData, Bytes({0x00, 0x01, 0x02, 0x00, 1})},
      {"ReadRandom without counts", kReadRandom, Bytes({1, 0, 0, 0})},
      {"ReadRandom with missing addresses", kReadRandom, LE16({2, 0, 0, 0x100})},
      {"ReadRandom answer beyond one frame", kReadRandom,
       [] {
         // Asks for 256 four-byte values, or 1024 answer bytes. The 6 count bytes and 512 address
         // bytes are all present, so the size of the answer is the one reason left to refuse it.
         std::vector<uint8_t> d = LE16({0, 0, 256});
         d.resize(6 + 512, 0);
         return d;
       }()},
      {"WriteRandom without values", kWriteRandom, LE16({0, 1, 0, 0x102})},
      {"KSR_Messages without length", kKsrMessages, Bytes({1})},
      {"KSR_Messages shorter than its length", kKsrMessages, Bytes({3, 0, 1, 2})},
  };
  for (const Case& c : cases) {
    const Answer a = Exchange(c.command, c.data);
    EXPECT_EQ(a.direction, kBadParameter) << c.what;
    EXPECT_TRUE(a.data.empty()) << c.what;
  }
  // The largest read that fits still works.
  EXPECT_EQ(Exchange(kReadData, LE16({0x0, 1022})).data.size(), 1022u);
}

// kFlashInit has a name in the protocol but is refused just like the unnamed codes.
TEST_F(SimControllerTest, UnsupportedCommandsAreRefused) {
  for (uint8_t cmd :
       {uint8_t{kFlashInit}, uint8_t{0x02}, uint8_t{0x14}, uint8_t{0x7F}, uint8_t{0xFF}}) {
    const Answer a = Exchange(cmd, Bytes({0, 0}));
    EXPECT_EQ(a.direction, kBadCommand) << int(cmd);
  }
}

// The first two bytes give the length of the message, low byte first, and they are part of what
// comes back.
TEST_F(SimControllerTest, KsrMessagesComeBackAsSent) {
  const Answer a = Exchange(kKsrMessages, Bytes({0x03, 0x00, 0xA1, 0xA2, 0xA3}));
  EXPECT_EQ(a.direction, kAcknowledge);
  EXPECT_EQ(a.data, Bytes({0x03, 0x00, 0xA1, 0xA2, 0xA3}));
}

// Overrides are kept per command and stay in force until they are cleared, so setting the one for
// the ping leaves the status override standing.
TEST_F(SimControllerTest, AnswerOverrideReplacesOneCommandsAnswer) {
  controller_->SetAnswerOverride(kReadStatus, kAcknowledge, {7, 9});
  controller_->SetAnswerOverride(kPing, kAcknowledge, {1, 2, 3});
  EXPECT_EQ(Exchange(kReadStatus).data, Bytes({7, 9}));
  EXPECT_EQ(Exchange(kPing).data, Bytes({1, 2, 3}));
  // A command without an override still gets its real answer, here the full 88-byte kernel header.
  EXPECT_EQ(Exchange(kReadKernelHeader).data.size(), 88u);
  controller_->ClearAnswerOverrides();
  EXPECT_EQ(Exchange(kReadStatus).data, Bytes({1, 2}));
}

// Refusals count as requests and as answers, so four exchanges give four of each although one
// command is unsupported.
TEST_F(SimControllerTest, CountersCountRequestsPerCommand) {
  Exchange(kPing);
  Exchange(kReadRandom, LE16({0, 0, 0}));
  Exchange(kReadRandom, LE16({0, 0, 0}));
  Exchange(kFlashInit, Bytes({0, 0}));  // refused, still counted
  EXPECT_EQ(controller_->RequestCount(kPing), 1u);
  EXPECT_EQ(controller_->RequestCount(kReadRandom), 2u);
  EXPECT_EQ(controller_->RequestCount(kFlashInit), 1u);
  EXPECT_EQ(controller_->RequestCount(kReadStatus), 0u);
  EXPECT_EQ(controller_->TotalRequests(), 4u);
  EXPECT_EQ(controller_->AnswerCount(), 4u);
  controller_->ResetCounters();
  EXPECT_EQ(controller_->TotalRequests(), 0u);
  EXPECT_EQ(controller_->RequestCount(kReadRandom), 0u);
}

// Covers both forms of a program change: without arguments the variables and their values survive
// and the date moves on; with a new text the variable list is replaced and memory is cleared.
TEST_F(SimControllerTest, ProgramChangeGivesANewDateAndOnRequestNewVariables) {
  const uint32_t before = controller_->TransferDate();
  controller_->SetValue("flag", 3);
  controller_->ChangeProgram();
  const uint32_t after = controller_->TransferDate();
  EXPECT_GT(after, before);
  const auto head = CodeHeader::FromBytes(ReadCodeBytes(controller_->CodeHeaderAddr(), 114).data());
  EXPECT_EQ(head.transfer_date, after);
  EXPECT_EQ(controller_->Value("flag"), 3);  // same program: values stay

  const std::string text = ";CPU Vemta-2 v2\r\n0300 2 1 0 2 global word speed\r\n";
  controller_->ChangeProgram(text, 0x5A000000);
  EXPECT_EQ(controller_->TransferDate(), 0x5A000000u);
  EXPECT_FALSE(controller_->Value("flag"));
  ASSERT_TRUE(controller_->SetValue("speed", 1500));
  // Flag held 3 at this address before the change, so the zero comes from clearing memory and not
  // from a byte that was never used.
  EXPECT_EQ(controller_->ReadDataMemory(0x100, 1), Bytes({0}));  // memory cleared
  // The value 1500 is 0x05DC, read over the protocol at the address 0300 that the new text gives
  // to speed.
  EXPECT_EQ(Exchange(kReadRandom, LE16({0, 1, 0, 0x300})).data, Bytes({0xDC, 0x05}));

  // The headers are read again after the change and not taken from the earlier copy, because the
  // addresses of the table and the archive belong to the new program.
  const auto h2 = CodeHeader::FromBytes(ReadCodeBytes(controller_->CodeHeaderAddr(), 114).data());
  const auto entry = ReadCodeBytes(h2.file_adr, 46);
  const auto files = ReadZip(ReadCodeBytes(GetLE(entry, 34, 4), GetLE(entry, 38, 4)));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].data, text);
}

TEST_F(SimControllerTest, BadAllocationLineKeepsEarlierVariablesAndServesTheTextUnchanged) {
  const std::string text = ";CPU Vemta-2 x\r\n0100 2 1 0 2 global int a\r\n0102 2 1 0 2 global\r\n";
  auto& c = sim_.AddController({.nad = 1003, .alc_text = text});
  EXPECT_EQ(c.ParseError(), "Error parsing ALC data on line 2");
  ASSERT_EQ(c.Variables().size(), 1u);
  EXPECT_EQ(c.Variables()[0].name, "a");
  EXPECT_EQ(ReadZip(c.AlcArchive()).at(0).data, text);
}

// The file table and headers shaped for the client's failure paths.
TEST_F(SimControllerTest, CodeShapeChangesHeaderAndFileTable) {
  struct Case {
    const char* what;
    SimCodeShape shape;
    uint16_t empty, magic, file_count;
  };
  SimCodeShape before;
  // The numbers in an entry are the name length and the data size to report, and -1 means the real
  // one. "readme.txt" with -1 reports 10, while the first entry claims length 0 for a
  // seven-character name.
  before.entries_before = {{"alc.zip", 0, "x", -1},
                           {"readme.txt", -1, "hello", -1},
                           {std::string(33, 'n'), 33, "y", -1},
                           {"zero", -1, "", -1}};
  const Case cases[] = {
      {"default", {}, 0, 31416, 1},
      {"entries before", before, 0, 31416, 5},
      {"file count 0", {.file_count = 0}, 0, 31416, 0},
      {"empty header", {.header_empty = 1}, 1, 31416, 1},
      {"old magic on a new model", {.header_magic = 31415}, 0, 31415, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Setting a shape replaces the previous one completely: the row after the file count of 0
    // expects a count of 1 again.
    controller_->SetCodeShape(c.shape);
    const auto h = CodeHeader::FromBytes(ReadCodeBytes(controller_->CodeHeaderAddr(), 114).data());
    EXPECT_EQ(h.empty, c.empty);
    EXPECT_EQ(h.magic, c.magic);
    EXPECT_EQ(h.file_count, c.file_count);
  }

  // Entries keep their order, name bytes, shaped lengths and sizes; alc.zip comes last.
  controller_->SetCodeShape(before);
  const uint32_t table = controller_->FileTableAddr();
  const auto t = ReadCodeBytes(table, 5 * 46);
  // Reads a number from one table entry; the offset counts from the start of that entry, not of
  // the table.
  auto field = [&](int entry, int offset, int width) {
    return GetLE(t, static_cast<size_t>(entry * 46 + offset), width);
  };
  EXPECT_EQ(std::string(t.begin(), t.begin() + 7), "alc.zip");
  // This entry has the same name bytes as the real archive entry at index 4, and the recorded
  // length, 0 against 7, sets them apart.
  EXPECT_EQ(field(0, 32, 2), 0u);
  EXPECT_EQ(field(1, 32, 2), 10u);
  EXPECT_EQ(ReadCodeBytes(field(1, 34, 4), field(1, 38, 4)), Bytes({'h', 'e', 'l', 'l', 'o'}));
  // A name of 33 characters is cut to the 32-byte field and leaves no room for a terminating zero,
  // yet the recorded length stays 33.
  EXPECT_EQ(std::string(t.begin() + 2 * 46, t.begin() + 2 * 46 + 32), std::string(32, 'n'));
  EXPECT_EQ(field(2, 32, 2), 33u);
  EXPECT_EQ(field(3, 38, 4), 0u);
  EXPECT_EQ(field(4, 32, 2), 7u);
  EXPECT_EQ(ReadCodeBytes(field(4, 34, 4), field(4, 38, 4)), controller_->AlcArchive());
}

TEST_F(SimControllerTest, CodeShapeOfTheArchiveEntry) {
  SimCodeShape s;
  s.alc_name = "ALC.ZIP";
  s.alc_name_length = 33;
  s.alc_size = 0;
  s.two_entry_archive = true;
  s.corrupt_archive_crc = true;
  controller_->SetCodeShape(s);
  const auto e = ReadCodeBytes(controller_->FileTableAddr(), 46);
  EXPECT_EQ(std::string(e.begin(), e.begin() + 7), "ALC.ZIP");
  EXPECT_EQ(GetLE(e, 32, 2), 33u);
  EXPECT_EQ(GetLE(e, 38, 4), 0u);
  // The archive is taken from the controller directly, because the table now claims a size of 0
  // and could not be used to read it.
  const auto files = ReadZip(controller_->AlcArchive());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].data, kTestAlcText);
  // The text itself is intact, as the line above shows; the spoiled part is the checksum stored
  // with it in the archive.
  EXPECT_NE(files[0].stored_crc, crc32(0, reinterpret_cast<const Bytef*>(kTestAlcText),
                                       static_cast<uInt>(std::strlen(kTestAlcText))));
}

// Drives a controller directly with a hand-set clock, so the expected values are exact and the
// test never waits.
TEST(SimControllerBehaviours, RampSquareAndTriggerFollowTheClock) {
  int64_t now = 5000;
  // The lambda reads now by reference on each call, so assigning to the variable moves the
  // controller's time.
  SimController c({.nad = 7, .alc_text = kTestAlcText}, [&] { return now; });
  ASSERT_TRUE(c.SetRamp("level", 1000, 10, 20));
  ASSERT_TRUE(c.SetSquare("temp", 400, -1, 1));
  ASSERT_TRUE(c.SetTrigger("flag", 1, 2000));
  ASSERT_TRUE(c.SetRamp("arr", 1000, 0, 100));
  // Phases count from the moment a behaviour is set, here 5000. At 5250 the ramp has done a
  // quarter of its period, 10 + 10 * 0.25 = 12.5, and the square wave is 250 into its 400 and so
  // in its upper half. The trigger first fires one full period later, at 7000.
  struct Step {
    int64_t at;
    double level, temp, flag, arr2;
  } steps[] = {
      {5000, 10, -1, 0, 0}, {5250, 12.5, 1, 0, 25}, {5999, 19.99, -1, 0, 100},
      {6000, 10, 1, 0, 0},  {7000, 10, -1, 1, 0},   {7500, 15, -1, 1, 50},
  };
  for (const Step& s : steps) {
    now = s.at;
    SCOPED_TRACE(s.at);
    // Level is stored as a four-byte float, so 19.99 comes back slightly off and needs the
    // tolerant comparison.
    EXPECT_FLOAT_EQ(*c.Value("level"), s.level);
    EXPECT_EQ(c.Value("temp"), s.temp);
    EXPECT_EQ(c.Value("flag"), s.flag);
    EXPECT_EQ(c.Value("arr", 2), s.arr2);  // every element moves
  }
  // The logger clears the trigger; it stays clear until the next firing, and a long
  // silence gives one firing, not many.
  c.SetValue("flag", 0);
  now = 8999;
  EXPECT_EQ(c.Value("flag"), 0);
  now = 9000;
  EXPECT_EQ(c.Value("flag"), 1);
  c.SetValue("flag", 0);
  now = 20500;
  // The firings due at 11000, 13000 and so on up to 19000 were missed and count as one. The rhythm
  // is not restarted by the late read: the next firing is at 21000, not at 22500.
  EXPECT_EQ(c.Value("flag"), 1);
  c.SetValue("flag", 0);
  now = 20900;
  EXPECT_EQ(c.Value("flag"), 0);
  now = 21000;
  EXPECT_EQ(c.Value("flag"), 1);
  c.ClearBehaviours();
  c.SetValue("flag", 0);
  now = 40000;
  // Many periods have passed since the behaviours were cleared, so a trigger still active would
  // have set the flag again.
  EXPECT_EQ(c.Value("flag"), 0);
}

TEST_F(SimControllerTest, BehavioursReachProtocolReads) {
  // Equal lower and upper limits make the ramp constant, so the result does not depend on when the
  // request arrives by the real clock.
  ASSERT_TRUE(controller_->SetRamp("count", 1000, 42, 42));
  EXPECT_EQ(Exchange(kReadRandom, LE16({0, 1, 0, 0x102})).data, Bytes({42, 0}));
}

}  // namespace
