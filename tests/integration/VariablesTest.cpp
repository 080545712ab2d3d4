// Variable reads and writes in random-access frames against the simulator: the wire order
// of the three widths, batches of 200 reads and 100 writes, refusals and single writes.

#include <set>

#include "protocol/LittleEndian.h"
#include "tests/integration/SimClient.h"

namespace {

// Tests send through commands_ and client_ to the simulated controller ctl_, whose memory they
// fill or read back directly, so a value is checked apart from the path that moved it.
class Variables : public SimClient {
 protected:
  // Count variables cycling through bit, word, int, long and real, 4 bytes apart.
  void Fill(ControllerVariableList& list, int count) {
    const VariableType types[] = {kTypeBit, kTypeWord, kTypeInt, kTypeLong, kTypeReal};
    // The widest types take 4 bytes, so the step of 4 keeps neighbours from overlapping; variable
    // 7, for example, is an int at 0x101C.
    for (int i = 0; i < count; ++i) list.Add(Var(types[i % 5], 0x1000 + 4 * i));
  }
  // Variables per random-access request of this command, in order. The variables lie at
  // addresses of their own; a read may repeat one to pad its answer.
  std::vector<int> BatchSizes(uint8_t command) {
    std::vector<int> batches;
    for (const auto& r : Requests(command)) {
      const auto n = Counts(r);
      std::set<uint16_t> addresses;
      // The request data opens with three 16-bit counts, 6 bytes in all, so address k stands at 6
      // + 2 * k. The set folds a padding repeat into one entry, which gives the right size only
      // while the variables' addresses differ.
      for (int k = 0; k < n[0] + n[1] + n[2]; ++k) addresses.insert(GetU16LE(&r.data[6 + 2 * k]));
      batches.push_back(static_cast<int>(addresses.size()));
    }
    return batches;
  }
};

TEST_F(Variables, OneFrameCarriesBytesThenWordsThenLongs) {
  ControllerVariableList list;
  list.Add(Var(kTypeInt, 0x0200));
  list.Add(Var(kTypeBit, 0x0100));
  list.Add(Var(kTypeReal, 0x0300));
  list.Add(Var(kTypeTimer, 0x0400));  // not transferred
  ctl_->WriteDataMemory(0x0100, {0x05});
  ctl_->WriteDataMemory(0x0200, {0xFF, 0xFF});
  ctl_->WriteDataMemory(0x0300, {0x00, 0x00, 0x80, 0x3F});
  ASSERT_TRUE(commands_.ReadVars(&list));
  const auto reads = Requests(kReadRandom);
  ASSERT_EQ(reads.size(), 1u);
  // Counts 1, 1, 1 and then the addresses by width, 0x0100, 0x0200, 0x0300, low byte first,
  // although the list holds int, bit, real. The timer adds neither a count nor an address.
  EXPECT_EQ(reads[0].data,
            (std::vector<uint8_t>{1, 0, 1, 0, 1, 0, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03}));
  EXPECT_EQ(list[1]->ControllerValue(), 5);
  EXPECT_EQ(list[0]->Value().ToDouble(), -1.0);
  EXPECT_EQ(list[2]->Value().ToDouble(), 1.0);
}

TEST_F(Variables, ReadsGoInBatchesOfTwoHundred) {
  const struct {
    int count;
    std::vector<int> batches;
  } cases[] = {{200, {200}}, {201, {200, 1}}, {400, {200, 200}}, {1, {1}}};
  for (const auto& c : cases) {
    ControllerVariableList list;
    Fill(list, c.count);
    for (int i = 0; i < c.count; ++i)
      ctl_->WriteDataMemory(static_cast<uint16_t>(0x1000 + 4 * i),
                            {static_cast<uint8_t>(i), 0, 0, 0});
    ForgetRequests();
    ASSERT_TRUE(commands_.ReadVars(&list));
    EXPECT_EQ(BatchSizes(kReadRandom), c.batches) << c.count;
    // Only one byte per variable was set, so the comparison is modulo 256: variable 300 holds
    // 0x2C.
    for (int i = 0; i < c.count; ++i)
      ASSERT_EQ(list[i]->ControllerValue() & 0xFF, i & 0xFF)
          << "variable " << i << " of " << c.count;
  }
}

TEST_F(Variables, UntransferableTypesMakeAnEmptyFrame) {
  ControllerVariableList list;
  list.Add(Var(kTypeTimer, 0x0100));
  list.Add(Var(kTypeCounter, 0x0104));
  // With nothing to transfer, the read still sends its request, with three zero counts, and
  // succeeds.
  ASSERT_TRUE(commands_.ReadVars(&list));
  const auto reads = Requests(kReadRandom);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].data, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0}));
}

TEST_F(Variables, FailedBatchStopsTheReadAndKeepsItsValues) {
  ControllerVariableList list;
  Fill(list, 250);
  // The preset 1 differs from the zeros in memory, so a value shows whether its batch arrived; the
  // 250 variables go as 200 and 50.
  for (const auto& v : list) v->SetControllerValue(1);
  ctl_->WriteDataMemory(0x1000, std::vector<uint8_t>(1000, 0));
  ctl_->SetFaults({.drop_every = 2});
  client_.SetWaitTime(30);
  client_.SetRetries(0);
  EXPECT_FALSE(commands_.ReadVars(&list));
  EXPECT_EQ(list[0]->ControllerValue(), 0);    // first batch read (memory is zero)
  EXPECT_EQ(list[200]->ControllerValue(), 1);  // second batch lost: old value
}

TEST_F(Variables, ShortAnswerFailsTheRead) {
  ControllerVariableList list;
  list.Add(Var(kTypeLong, 0x0100));
  // A long needs 4 bytes and this answer brings 3.
  ctl_->SetAnswerOverride(kReadRandom, kAcknowledge, {1, 2, 3});
  client_.SetRetries(0);
  EXPECT_FALSE(commands_.ReadVars(&list));
}

TEST_F(Variables, WritesGoInBatchesOfOneHundred) {
  const struct {
    int count;
    std::vector<int> batches;
  } cases[] = {{100, {100}}, {101, {100, 1}}, {250, {100, 100, 50}}};
  for (const auto& c : cases) {
    ControllerVariableList list;
    Fill(list, c.count);
    for (int i = 0; i < c.count; ++i) {
      list[i]->SetControllerValue(i + 1);
      list[i]->SetWriteReq(true);
    }
    ForgetRequests();
    ASSERT_TRUE(commands_.WriteVars(&list));
    EXPECT_EQ(BatchSizes(kWriteRandom), c.batches) << c.count;
    for (int i = 0; i < c.count; ++i) {
      ASSERT_FALSE(list[i]->WriteReq());
      ASSERT_EQ(ctl_->ReadDataMemory(static_cast<uint16_t>(0x1000 + 4 * i), 1)[0], (i + 1) & 0xFF);
    }
  }
}

TEST_F(Variables, WriteCarriesTheLowBitsOfEachWidth) {
  ControllerVariableList list;
  list.Add(Var(kTypeLong, 0x0300));
  list.Add(Var(kTypeBit, 0x0100));
  list.Add(Var(kTypeWord, 0x0200));
  list[0]->SetControllerValue(0x12345678);
  list[1]->SetControllerValue(0x2C);
  list[2]->SetControllerValue(0xBEEF);
  ASSERT_TRUE(commands_.WriteVars(&list));
  const auto writes = Requests(kWriteRandom);
  ASSERT_EQ(writes.size(), 1u);
  // Values follow the addresses in the same order by width: one byte for the bit, BEEF as EF BE,
  // the long as 78 56 34 12. The bit's byte goes out as the whole 0x2C, not reduced to 0 or 1.
  EXPECT_EQ(writes[0].data, (std::vector<uint8_t>{1, 0, 1, 0, 1, 0, 0x00, 0x01, 0x00, 0x02, 0x00,
                                                  0x03, 0x2C, 0xEF, 0xBE, 0x78, 0x56, 0x34, 0x12}));
}

TEST_F(Variables, RefusedWriteBatchEndsTheWriteAndClearsItsRequests) {
  ControllerVariableList list;
  Fill(list, 150);
  for (const auto& v : list) v->SetWriteReq(true);
  ctl_->SetFaults({.refuse_code = kBadParameter});
  client_.SetRetries(0);
  EXPECT_FALSE(commands_.WriteVars(&list));
  EXPECT_EQ(Requests(kWriteRandom).size(), 1u);
  // The refused batch loses its write requests too, so a cleared flag does not prove that the
  // value arrived; the return value has to be checked. The 50 variables of the second batch keep
  // theirs.
  EXPECT_FALSE(list[0]->WriteReq());
  EXPECT_FALSE(list[99]->WriteReq());
  EXPECT_TRUE(list[100]->WriteReq());  // never sent
}

TEST_F(Variables, SingleWriteSendsTheVariablesWidth) {
  // The value written is 300, or 0x012C: a bit takes only 2C, a word or int 2C 01, and a long two
  // more zero bytes. A timer sends no value bytes, yet its request goes out with length 0 and
  // counts as a success.
  const struct {
    VariableType typ;
    std::vector<uint8_t> sent;
  } cases[] = {{kTypeBit, {0x2C}},
               {kTypeWord, {0x2C, 0x01}},
               {kTypeInt, {0x2C, 0x01}},
               {kTypeLong, {0x2C, 0x01, 0x00, 0x00}},
               {kTypeTimer, {}}};
  for (const auto& c : cases) {
    auto v = Var(c.typ, 0x0500);
    v->SetWriteReq(true);
    ForgetRequests();
    EXPECT_TRUE(commands_.WriteVar(v.get(), Variant(int32_t{300})));
    EXPECT_FALSE(v->WriteReq());
    const auto writes = Requests(kWriteData);
    ASSERT_EQ(writes.size(), 1u);
    std::vector<uint8_t> expected = {0x00, 0x05, static_cast<uint8_t>(c.sent.size()), 0x00};
    expected.insert(expected.end(), c.sent.begin(), c.sent.end());
    EXPECT_EQ(writes[0].data, expected);
  }
  auto real = Var(kTypeReal, 0x0600);
  EXPECT_TRUE(commands_.WriteVar(real.get(), Variant(1.0)));
  EXPECT_EQ(ctl_->ReadDataMemory(0x0600, 4), (std::vector<uint8_t>{0x00, 0x00, 0x80, 0x3F}));
  auto long_var = Var(kTypeLong, 0x0700);
  // 1e12 does not fit the 32 bits of a long, and the write throws instead of cutting it.
  EXPECT_THROW(commands_.WriteVar(long_var.get(), Variant(1e12)), ConversionError);
}

TEST_F(Variables, PasswordChecksumOfThePing) {
  const struct {
    std::vector<uint8_t> answer;
    bool result;
    uint16_t crc;
  } cases[] = {{{0x34, 0x12}, true, 0x1234}, {{}, true, 0}, {{1, 2, 3}, false, 0xBEEF}};
  for (const auto& c : cases) {
    ctl_->SetAnswerOverride(kPing, kAcknowledge, c.answer);
    // The preset shows whether crc was touched: 34 12 gives 0x1234, an empty answer succeeds and
    // sets 0, and three bytes fail and leave 0xBEEF.
    uint16_t crc = 0xBEEF;
    EXPECT_EQ(commands_.ReadPasswordCrc(crc), c.result);
    EXPECT_EQ(crc, c.crc);
  }
}

}  // namespace
