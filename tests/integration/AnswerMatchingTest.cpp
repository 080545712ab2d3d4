// Answers carry no request number: an answer is matched to its request by the controller it
// comes from and by its length alone. Duplicated, late and stale answers from the simulator
// must never put one read's values under another read's variables, nor old values under
// the current read: a read gives the values the controller held when it was asked, or fails.

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "protocol/LittleEndian.h"
#include "tests/integration/SimClient.h"

namespace {

std::vector<uint16_t> Addresses(const SimRequest& r) {
  std::vector<uint16_t> result;
  for (size_t at = 6; at + 1 < r.data.size(); at += 2) result.push_back(GetU16LE(&r.data[at]));
  return result;
}

class AnswerMatching : public SimClient {
 protected:
  QLinkClient& Client() { return client_; }
  ControllerCommands& Commands() { return commands_; }

  // List holds one word variable at Address; the controller holds Value there.
  void WordAt(ControllerVariableList& list, uint16_t address, uint16_t value) {
    list.Add(Var(kTypeWord, address));
    SetWord(address, value);
  }
  void SetWord(uint16_t address, uint16_t value) {
    ctl_->WriteDataMemory(address, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)});
  }

  enum Outcome { kRight, kWrong, kUnread };
  // Reads the list; a read that succeeds must give Expected.
  Outcome Read(const ControllerVariableList& list, uint16_t expected) {
    if (!Commands().ReadVars(&list)) return kUnread;
    const auto got = static_cast<uint16_t>(list[0]->ControllerValue());
    if (got == expected) return kRight;
    ADD_FAILURE() << "read 0x" << std::hex << got << " where 0x" << expected << " was held";
    return kWrong;
  }
};

// The answer to one read goes out twice; the copy arrives while the next read, of another
// variable and the same length, waits for its own answer.
TEST_F(AnswerMatching, CopyOfOneReadsAnswerIsNotTakenForTheNextRead) {
  ControllerVariableList a;
  WordAt(a, 0x100, 0x1111);
  ControllerVariableList b;
  WordAt(b, 0x200, 0x2222);
  Client().SetWaitTime(1000);
  ctl_->SetFaults({.delay_ms = 200, .copies = 1, .copy_gap_ms = 100});
  EXPECT_EQ(Read(a, 0x1111), kRight);
  EXPECT_EQ(Read(b, 0x2222), kRight);
  EXPECT_EQ(ctl_->RequestCount(kReadRandom), 2u);
}

// The first attempt's answer comes after its wait: the repeat must not take it for its own
// (the variable changed in between), and the repeat's answer, which then arrives while the
// next read waits, must not be taken for that read's.
TEST_F(AnswerMatching, LateAnswerOfAFirstAttemptIsTakenNeitherByTheRepeatNorByTheNextRead) {
  ControllerVariableList a;
  WordAt(a, 0x100, 0x1111);
  ControllerVariableList b;
  WordAt(b, 0x200, 0x2222);
  Client().SetWaitTime(400);
  ctl_->ResetCounters();
  // Every answer leaves after 200 ms, that to every second request 300 ms later again:
  // request 2 (the first attempt at a) is answered at 500 ms, after its wait of 400 ms and
  // before the answer to the repeat (sent at 400 ms, answered at 600 ms).
  ctl_->SetFaults({.delay_ms = 200, .late_every = 2, .late_ms = 300});
  ASSERT_TRUE(Commands().Ping());
  std::thread change([&] {
    if (ctl_->WaitForRequests(2, 10000)) SetWord(0x100, 0x1212);
  });
  EXPECT_EQ(Read(a, 0x1212), kRight);
  change.join();
  EXPECT_EQ(Read(b, 0x2222), kRight);
}

// Every answer is followed by copies for a while, and some requests go unanswered, so old
// copies of both reads arrive during every kind of wait. Each round the controller holds
// new values.
TEST_F(AnswerMatching, StreamOfStaleCopiesNeverGivesOldOrForeignValues) {
  ControllerVariableList a;
  WordAt(a, 0x100, 0);
  ControllerVariableList b;
  WordAt(b, 0x200, 0);
  Client().SetWaitTime(100);
  ctl_->SetFaults({.drop_every = 4, .copies = 6, .copy_gap_ms = 40});
  int outcomes[3] = {};
  for (uint16_t round = 1; round <= 25; ++round) {
    SetWord(0x100, round);
    SetWord(0x200, static_cast<uint16_t>(0x1000 + round));
    ++outcomes[Read(a, round)];
    ++outcomes[Read(b, static_cast<uint16_t>(0x1000 + round))];
  }
  RecordProperty("right", outcomes[kRight]);
  RecordProperty("wrong", outcomes[kWrong]);
  RecordProperty("unread", outcomes[kUnread]);
  EXPECT_EQ(outcomes[kWrong], 0) << "of 50 reads, " << outcomes[kRight] << " right and "
                                 << outcomes[kUnread] << " unread";
  EXPECT_GT(outcomes[kRight], 25);
}

// A read whose length was just asked for asks for more: copies of the first variable of
// the narrowest width, which the controller answers as surely as that variable. The
// values come back where they belong.
TEST_F(AnswerMatching, RepeatedReadIsPaddedWithCopiesOfItsNarrowestFirstVariable) {
  const struct {
    const char* why;
    std::vector<std::pair<VariableType, uint16_t>> vars;
  } cases[] = {
      {"mixed", {{kTypeInt, 0x200}, {kTypeBit, 0x100}, {kTypeReal, 0x300}}},
      {"words and longs", {{kTypeLong, 0x300}, {kTypeWord, 0x202}, {kTypeInt, 0x200}}},
      {"longs", {{kTypeLong, 0x308}, {kTypeLong, 0x300}}},
  };
  ctl_->WriteDataMemory(0x100, {0x05});
  ctl_->WriteDataMemory(0x200, {0xFF, 0xFF, 0x34, 0x12});
  ctl_->WriteDataMemory(0x300, {0x00, 0x00, 0x80, 0x3F, 0, 0, 0, 0, 0x78, 0x56, 0x34, 0x12});
  const std::map<int32_t, int32_t> held = {
      {0x100, 5}, {0x200, -1}, {0x202, 0x1234}, {0x300, 0x3F800000}, {0x308, 0x12345678}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ControllerVariableList list;
    std::vector<uint16_t> by_width[3];
    for (const auto& [typ, address] : c.vars) {
      list.Add(Var(typ, address));
      by_width[typ == kTypeBit                       ? 0
               : typ == kTypeWord || typ == kTypeInt ? 1
                                                     : 2]
          .push_back(address);
    }
    ForgetRequests();
    for (int read = 0; read < 3; ++read) {
      for (const auto& v : list) v->SetControllerValue(0);
      ASSERT_TRUE(Commands().ReadVars(&list));
      for (const auto& v : list) EXPECT_EQ(v->ControllerValue(), held.at(v->RealAddress()));
    }
    const auto reads = Requests(kReadRandom);
    ASSERT_EQ(reads.size(), 3u);
    std::set<int> lengths;
    for (const auto& r : reads) {
      const auto n = Counts(r);
      lengths.insert(n[0] + 2 * n[1] + 4 * n[2]);
      const std::vector<uint16_t> addresses = Addresses(r);
      const size_t pads = addresses.size() - c.vars.size();
      std::vector<uint16_t> expected;
      for (const auto& group : by_width) {
        expected.insert(expected.end(), group.begin(), group.end());
        if (!group.empty() && expected.size() == group.size())
          expected.insert(expected.end(), pads, group.front());
      }
      EXPECT_EQ(addresses, expected);
    }
    EXPECT_EQ(lengths.size(), 3u) << "three reads in a row expect three answer lengths";
  }
}

// Held lengths are given back after a while: a read long after the last one is not padded.
TEST_F(AnswerMatching, ReadLongAfterTheLastIsNotPadded) {
  ControllerVariableList a;
  WordAt(a, 0x100, 0x1111);
  Client().SetWaitTime(50);
  ASSERT_TRUE(Commands().ReadVars(&a));
  ASSERT_TRUE(Commands().ReadVars(&a));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(Commands().ReadVars(&a));
  const auto reads = Requests(kReadRandom);
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(Counts(reads[0]), (std::vector<uint16_t>{0, 1, 0}));
  EXPECT_EQ(Counts(reads[1]), (std::vector<uint16_t>{0, 2, 0}));
  EXPECT_EQ(Counts(reads[2]), (std::vector<uint16_t>{0, 1, 0}));
}

}  // namespace
