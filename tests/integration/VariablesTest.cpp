// Variable reads and writes in random-access frames against the simulator: the wire order
// of the three widths, batches of 200 reads and 100 writes, refusals and single writes.

#include "protocol/LittleEndian.h"
#include "tests/integration/SimClient.h"

namespace {

ControllerVariablePtr Var(VariableType Typ, int32_t Address) {
  return std::make_shared<ControllerVariable>("v" + std::to_string(Address), Address, 4, 1, 0, 0,
                                              kScopeGlobal, Typ, kVisibilityUser, kReadWrite, "",
                                              Variant());
}

// Counts of one random-access request: 1-byte, 2-byte and 4-byte variables.
std::vector<uint16_t> Counts(const SimRequest& R) {
  return {GetU16LE(R.Data.data()), GetU16LE(R.Data.data() + 2), GetU16LE(R.Data.data() + 4)};
}

class Variables : public SimClient {
 protected:
  // Count variables cycling through bit, word, int, long and real, 4 bytes apart.
  void Fill(ControllerVariableList& List, int Count) {
    const VariableType Types[] = {kTypeBit, kTypeWord, kTypeInt, kTypeLong, kTypeReal};
    for (int i = 0; i < Count; ++i) List.Add(Var(Types[i % 5], 0x1000 + 4 * i));
  }
  // Variables per random-access request of this command, in order.
  std::vector<int> BatchSizes(uint8_t Command) {
    std::vector<int> Batches;
    for (const auto& R : Requests(Command)) {
      const auto N = Counts(R);
      Batches.push_back(N[0] + N[1] + N[2]);
    }
    return Batches;
  }
};

TEST_F(Variables, OneFrameCarriesBytesThenWordsThenLongs) {
  ControllerVariableList List;
  List.Add(Var(kTypeInt, 0x0200));
  List.Add(Var(kTypeBit, 0x0100));
  List.Add(Var(kTypeReal, 0x0300));
  List.Add(Var(kTypeTimer, 0x0400));  // not transferred
  Ctl->WriteDataMemory(0x0100, {0x05});
  Ctl->WriteDataMemory(0x0200, {0xFF, 0xFF});
  Ctl->WriteDataMemory(0x0300, {0x00, 0x00, 0x80, 0x3F});
  ASSERT_TRUE(Comm.ReadVars(&List));
  const auto Reads = Requests(kReadRandom);
  ASSERT_EQ(Reads.size(), 1u);
  EXPECT_EQ(Reads[0].Data,
            (std::vector<uint8_t>{1, 0, 1, 0, 1, 0, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03}));
  EXPECT_EQ(List[1]->ControllerValue(), 5);
  EXPECT_EQ(List[0]->Value().ToDouble(), -1.0);
  EXPECT_EQ(List[2]->Value().ToDouble(), 1.0);
}

TEST_F(Variables, ReadsGoInBatchesOfTwoHundred) {
  const struct {
    int Count;
    std::vector<int> Batches;
  } Cases[] = {{200, {200}}, {201, {200, 1}}, {400, {200, 200}}, {1, {1}}};
  for (const auto& C : Cases) {
    ControllerVariableList List;
    Fill(List, C.Count);
    for (int i = 0; i < C.Count; ++i)
      Ctl->WriteDataMemory(static_cast<uint16_t>(0x1000 + 4 * i),
                           {static_cast<uint8_t>(i), 0, 0, 0});
    ForgetRequests();
    ASSERT_TRUE(Comm.ReadVars(&List));
    EXPECT_EQ(BatchSizes(kReadRandom), C.Batches) << C.Count;
    for (int i = 0; i < C.Count; ++i)
      ASSERT_EQ(List[i]->ControllerValue() & 0xFF, i & 0xFF)
          << "variable " << i << " of " << C.Count;
  }
}

TEST_F(Variables, UntransferableTypesMakeAnEmptyFrame) {
  ControllerVariableList List;
  List.Add(Var(kTypeTimer, 0x0100));
  List.Add(Var(kTypeCounter, 0x0104));
  ASSERT_TRUE(Comm.ReadVars(&List));
  const auto Reads = Requests(kReadRandom);
  ASSERT_EQ(Reads.size(), 1u);
  EXPECT_EQ(Reads[0].Data, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0}));
}

TEST_F(Variables, FailedBatchStopsTheReadAndKeepsItsValues) {
  ControllerVariableList List;
  Fill(List, 250);
  for (const auto& V : List) V->SetControllerValue(1);
  Ctl->WriteDataMemory(0x1000, std::vector<uint8_t>(1000, 0));
  Ctl->SetFaults({.DropEvery = 2});
  Comm.SetWaitTime(30);
  Comm.SetRetryCount(0);
  EXPECT_FALSE(Comm.ReadVars(&List));
  EXPECT_EQ(List[0]->ControllerValue(), 0);    // first batch read (memory is zero)
  EXPECT_EQ(List[200]->ControllerValue(), 1);  // second batch lost: old value
}

TEST_F(Variables, ShortAnswerFailsTheRead) {
  ControllerVariableList List;
  List.Add(Var(kTypeLong, 0x0100));
  Ctl->SetAnswerOverride(kReadRandom, kAcknowledge, {1, 2, 3});
  Comm.SetRetryCount(0);
  EXPECT_FALSE(Comm.ReadVars(&List));
}

TEST_F(Variables, WritesGoInBatchesOfOneHundred) {
  const struct {
    int Count;
    std::vector<int> Batches;
  } Cases[] = {{100, {100}}, {101, {100, 1}}, {250, {100, 100, 50}}};
  for (const auto& C : Cases) {
    ControllerVariableList List;
    Fill(List, C.Count);
    for (int i = 0; i < C.Count; ++i) {
      List[i]->SetControllerValue(i + 1);
      List[i]->SetWriteReq(true);
    }
    ForgetRequests();
    ASSERT_TRUE(Comm.WriteVars(&List));
    EXPECT_EQ(BatchSizes(kWriteRandom), C.Batches) << C.Count;
    for (int i = 0; i < C.Count; ++i) {
      ASSERT_FALSE(List[i]->WriteReq());
      ASSERT_EQ(Ctl->ReadDataMemory(static_cast<uint16_t>(0x1000 + 4 * i), 1)[0], (i + 1) & 0xFF);
    }
  }
}

TEST_F(Variables, WriteCarriesTheLowBitsOfEachWidth) {
  ControllerVariableList List;
  List.Add(Var(kTypeLong, 0x0300));
  List.Add(Var(kTypeBit, 0x0100));
  List.Add(Var(kTypeWord, 0x0200));
  List[0]->SetControllerValue(0x12345678);
  List[1]->SetControllerValue(0x2C);
  List[2]->SetControllerValue(0xBEEF);
  ASSERT_TRUE(Comm.WriteVars(&List));
  const auto Writes = Requests(kWriteRandom);
  ASSERT_EQ(Writes.size(), 1u);
  EXPECT_EQ(Writes[0].Data, (std::vector<uint8_t>{1, 0, 1, 0, 1, 0, 0x00, 0x01, 0x00, 0x02, 0x00,
                                                  0x03, 0x2C, 0xEF, 0xBE, 0x78, 0x56, 0x34, 0x12}));
}

TEST_F(Variables, RefusedWriteBatchEndsTheWriteAndClearsItsRequests) {
  ControllerVariableList List;
  Fill(List, 150);
  for (const auto& V : List) V->SetWriteReq(true);
  Ctl->SetFaults({.RefuseCode = kBadParameter});
  Comm.SetRetryCount(0);
  EXPECT_FALSE(Comm.WriteVars(&List));
  EXPECT_EQ(Requests(kWriteRandom).size(), 1u);
  EXPECT_FALSE(List[0]->WriteReq());
  EXPECT_FALSE(List[99]->WriteReq());
  EXPECT_TRUE(List[100]->WriteReq());  // never sent
}

TEST_F(Variables, SingleWriteSendsTheVariablesWidth) {
  const struct {
    VariableType Typ;
    std::vector<uint8_t> Sent;
  } Cases[] = {{kTypeBit, {0x2C}},
               {kTypeWord, {0x2C, 0x01}},
               {kTypeInt, {0x2C, 0x01}},
               {kTypeLong, {0x2C, 0x01, 0x00, 0x00}},
               {kTypeTimer, {}}};
  for (const auto& C : Cases) {
    auto V = Var(C.Typ, 0x0500);
    V->SetWriteReq(true);
    ForgetRequests();
    EXPECT_TRUE(Comm.WriteVar(V.get(), Variant(int32_t{300})));
    EXPECT_FALSE(V->WriteReq());
    const auto Writes = Requests(kWriteData);
    ASSERT_EQ(Writes.size(), 1u);
    std::vector<uint8_t> Expected = {0x00, 0x05, static_cast<uint8_t>(C.Sent.size()), 0x00};
    Expected.insert(Expected.end(), C.Sent.begin(), C.Sent.end());
    EXPECT_EQ(Writes[0].Data, Expected);
  }
  auto Real = Var(kTypeReal, 0x0600);
  EXPECT_TRUE(Comm.WriteVar(Real.get(), Variant(1.0)));
  EXPECT_EQ(Ctl->ReadDataMemory(0x0600, 4), (std::vector<uint8_t>{0x00, 0x00, 0x80, 0x3F}));
  auto long_var = Var(kTypeLong, 0x0700);
  EXPECT_THROW(Comm.WriteVar(long_var.get(), Variant(1e12)), ConversionError);
}

TEST_F(Variables, PasswordChecksumOfThePing) {
  const struct {
    std::vector<uint8_t> Answer;
    bool Result;
    uint16_t CRC;
  } Cases[] = {{{0x34, 0x12}, true, 0x1234}, {{}, true, 0}, {{1, 2, 3}, false, 0xBEEF}};
  for (const auto& C : Cases) {
    Ctl->SetAnswerOverride(kPing, kAcknowledge, C.Answer);
    uint16_t CRC = 0xBEEF;
    EXPECT_EQ(Comm.GetControllerPasswordCRC(CRC), C.Result);
    EXPECT_EQ(CRC, C.CRC);
  }
}

}  // namespace
