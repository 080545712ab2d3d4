// Each answer fault, switched on and off while the simulator runs.

#include <gtest/gtest.h>

#include <chrono>

#include "tests/sim/SimTestSupport.h"

namespace {

using SimFaultsTest = SimFixture;

// The frame an undisturbed status request gets from the default controller, a running kernel at
// address 1000. The fault tests compare against it to show what a fault changed and what it left
// alone.
std::vector<uint8_t> GoodStatusFrame() {
  const uint8_t status[] = {1, 2};
  return BuildAnswerFrame(1000, 1, kAcknowledge, kCommandMessage, status, 2);
}

// Silence suppresses the answer, not the request: the status read is still counted, while neither
// it nor the first ping is answered.
TEST_F(SimFaultsTest, SilentControllerAnswersNothingUntilSwitchedBack) {
  controller_->SetFaults({.silent = true});
  Send(kNad, kReadStatus);
  Send(kNad, kPing);
  ExpectNothingBeforePing(2);
  EXPECT_EQ(controller_->RequestCount(kReadStatus), 1u);
  EXPECT_EQ(controller_->AnswerCount(), 1u);  // only the last ping
}

// The kernel header would normally bring data, so the empty answer shows that a refusal replaces
// the content as well as the code. Each SetFaults call replaces the fault before it.
TEST_F(SimFaultsTest, RefusalCarriesTheGivenCodeAndNoData) {
  for (uint8_t code : {uint8_t{kNotReady}, uint8_t{kBadPassword}, uint8_t{kNoProgram}}) {
    controller_->SetFaults({.refuse_code = code});
    const Answer a = Exchange(kReadKernelHeader);
    EXPECT_EQ(a.direction, code);
    EXPECT_TRUE(a.data.empty());
  }
  controller_->ClearFaults();
  EXPECT_EQ(Exchange(kReadStatus).direction, kAcknowledge);
}

TEST_F(SimFaultsTest, DelayedAnswerLeavesNoEarlierThanTheDelay) {
  controller_->SetFaults({.delay_ms = 150});
  // The clock starts before the request is sent, so the measured time includes the whole delay.
  // There is only a lower bound, because a busy machine can add any amount on top.
  const auto start = std::chrono::steady_clock::now();
  const Answer a = Exchange(kReadStatus);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(a.data, std::vector<uint8_t>({1, 2}));
  EXPECT_GE(elapsed, std::chrono::milliseconds(150));
}

// The delayed request goes out first. If its delay of one minute blocked the simulator, the ping
// to the other controller would be stuck behind it.
TEST_F(SimFaultsTest, DelayedAnswerDoesNotHoldUpOtherControllers) {
  sim_.AddController({.nad = 1001, .alc_text = kTestAlcText});
  controller_->SetFaults({.delay_ms = 60000});
  Send(kNad, kReadStatus);
  const Answer other = Exchange(kPing, {}, 0, 1001);
  EXPECT_EQ(other.sender_nad, 1001);
}

TEST_F(SimFaultsTest, SplitAnswerComesInTwoDatagramsThatJoinToTheFrame) {
  // A split position of -1 stands for the middle of the frame, rounded down; the others count
  // bytes from its start.
  for (int at : {-1, 1, 5, 17}) {
    SCOPED_TRACE(at);
    controller_->SetFaults({.split = true, .split_at = at});
    Send(kNad, kReadStatus);
    auto first = client_.Receive(kAnswerTimeoutMs);
    auto second = client_.Receive(kAnswerTimeoutMs);
    ASSERT_TRUE(first && second);
    const auto frame = GoodStatusFrame();
    EXPECT_EQ(first->size(), at < 0 ? frame.size() / 2 : static_cast<size_t>(at));
    // The first part must not parse as a complete answer, otherwise a client could accept it
    // without waiting for the rest.
    EXPECT_FALSE(ParseAnswer(*first));
    first->insert(first->end(), second->begin(), second->end());
    EXPECT_EQ(*first, frame);
  }
}

// The extra bytes share a datagram with the frame, so a receiver has to search for the start of
// the frame and cannot expect it at offset 0.
TEST_F(SimFaultsTest, GarbageBytesPrecedeTheFrame) {
  for (int count : {1, 2, 7}) {
    SCOPED_TRACE(count);
    controller_->SetFaults({.garbage_count = count, .garbage_byte = 0x3C});
    Send(kNad, kReadStatus);
    auto d = client_.Receive(kAnswerTimeoutMs);
    ASSERT_TRUE(d);
    std::vector<uint8_t> expected(static_cast<size_t>(count), 0x3C);
    const auto frame = GoodStatusFrame();
    expected.insert(expected.end(), frame.begin(), frame.end());
    EXPECT_EQ(*d, expected);
  }
}

// The split position counts the garbage too: 4 takes the three zero bytes and just the first byte
// of the frame, 0xAA.
TEST_F(SimFaultsTest, FaultsCombineInTheFirstDatagram) {
  controller_->SetFaults({.split = true, .split_at = 4, .garbage_count = 3});
  Send(kNad, kReadStatus);
  auto first = client_.Receive(kAnswerTimeoutMs);
  auto second = client_.Receive(kAnswerTimeoutMs);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, std::vector<uint8_t>({0, 0, 0, 0xAA}));
  first->insert(first->end(), second->begin(), second->end());
  EXPECT_EQ(std::vector<uint8_t>(first->begin() + 3, first->end()), GoodStatusFrame());
}

// The checksum is the last two bytes. Everything before it must equal the good frame, so that the
// parser's rejection can have no other cause.
TEST_F(SimFaultsTest, BadChecksumSpoilsOnlyTheChecksum) {
  controller_->SetFaults({.bad_checksum = true});
  Send(kNad, kReadStatus);
  auto d = client_.Receive(kAnswerTimeoutMs);
  ASSERT_TRUE(d);
  EXPECT_FALSE(ParseAnswer(*d));
  const auto good = GoodStatusFrame();
  ASSERT_EQ(d->size(), good.size());
  EXPECT_EQ(std::vector<uint8_t>(d->begin(), d->end() - 2),
            std::vector<uint8_t>(good.begin(), good.end() - 2));
}

// The answer to the request sent to the usual address claims to come from 4711 but is otherwise an
// ordinary acknowledgement.
TEST_F(SimFaultsTest, WrongSenderNadIsClaimed) {
  controller_->SetFaults({.wrong_sender_nad = 4711});
  const Answer a = Exchange(kReadStatus);
  EXPECT_EQ(a.sender_nad, 4711);
  EXPECT_EQ(a.direction, kAcknowledge);
}

TEST_F(SimFaultsTest, EveryKthRequestIsDropped) {
  // Each request reads its own marker byte, so the answers show which were dropped.
  for (uint8_t i = 1; i <= 7; ++i) controller_->WriteDataMemory(i, {i});
  controller_->SetFaults({.drop_every = 3});
  for (uint16_t i = 1; i <= 7; ++i) Send(kNad, kReadData, LE16({i, 1}));
  // All seven requests must have been handled before the fault is cleared; one still waiting would
  // be answered normally and spoil the pattern. With every third dropped, 3 and 6 are missing.
  ASSERT_TRUE(controller_->WaitForRequests(7, kAnswerTimeoutMs));
  controller_->ClearFaults();
  Send(kNad, kPing);
  std::vector<int> got;
  // The ping's empty answer marks the end of the data answers. The failure check ends the loop as
  // well when an expected answer never comes.
  for (;;) {
    const Answer a = ReceiveAnswer();
    if (a.data.empty() || ::testing::Test::HasFailure()) break;
    got.push_back(a.data[0]);
  }
  EXPECT_EQ(got, std::vector<int>({1, 2, 4, 5, 7}));
}

// Copies of one answer follow it at the gap, and the answer to the next request overtakes
// the copies still to come.
TEST_F(SimFaultsTest, CopiesFollowTheAnswerAtTheirGap) {
  controller_->WriteDataMemory(1, {0x11});
  controller_->WriteDataMemory(2, {0x22});
  controller_->SetFaults({.copies = 2, .copy_gap_ms = 200});
  const auto start = std::chrono::steady_clock::now();
  Send(kNad, kReadData, LE16({1, 1}));
  Send(kNad, kReadData, LE16({2, 1}));
  std::vector<std::pair<int, std::chrono::steady_clock::duration>> got;
  for (int i = 0; i < 6; ++i) {
    const Answer a = ReceiveAnswer();
    if (::testing::Test::HasFailure()) break;
    got.emplace_back(a.data.at(0), std::chrono::steady_clock::now() - start);
  }
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].first, 0x11);
  EXPECT_EQ(got[1].first, 0x22);
  for (size_t i = 2; i < 6; ++i) EXPECT_EQ(got[i].first, i % 2 ? 0x22 : 0x11) << i;
  EXPECT_GE(got[2].second, std::chrono::milliseconds(200));
  EXPECT_GE(got[4].second, std::chrono::milliseconds(400));
  // Copies are not counted as answers, so the counter stays at the number of requests answered.
  EXPECT_EQ(controller_->AnswerCount(), 2u);
}

// Answers 2 and 4 are held back for 300 ms while 1 and 3 leave at once, which gives the order 1,
// 3, 2, 4.
TEST_F(SimFaultsTest, EveryKthAnswerLeavesLate) {
  // Each request reads its own marker byte, so the order of the answers shows which left late.
  for (uint8_t i = 1; i <= 4; ++i) controller_->WriteDataMemory(i, {i});
  controller_->SetFaults({.late_every = 2, .late_ms = 300});
  const auto start = std::chrono::steady_clock::now();
  for (uint16_t i = 1; i <= 4; ++i) Send(kNad, kReadData, LE16({i, 1}));
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) {
    const Answer a = ReceiveAnswer();
    if (::testing::Test::HasFailure()) break;
    got.push_back(a.data.at(0));
    // The third answer to arrive is the first late one, so it is the earliest that must show the
    // delay.
    if (got.size() == 3) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    }
  }
  EXPECT_EQ(got, std::vector<int>({1, 3, 2, 4}));
}

TEST_F(SimFaultsTest, LostWritesAreNeitherCarriedOutNorAnswered) {
  controller_->SetFaults({.drop_writes = 2});
  // Each write puts its own marker at 0x100; only the third arrives.
  for (uint8_t marker = 1; marker <= 2; ++marker) {
    Send(kNad, kWriteData, {0x00, 0x01, 0x01, 0x00, marker});
  }
  // Lost writes bring no answer to wait for, so the request counter tells when both have been
  // handled and the checks below can be made.
  ASSERT_TRUE(controller_->WaitForRequests(2, kAnswerTimeoutMs));
  EXPECT_EQ(controller_->AnswerCount(), 0u);
  EXPECT_EQ(controller_->ReadDataMemory(0x100, 1), std::vector<uint8_t>({0}));
  controller_->SetFaults({.drop_writes = 1});
  Send(kNad, kWriteData, {0x00, 0x01, 0x01, 0x00, 3});
  // The write with marker 3 used up the single loss, so this one is carried out and acknowledged.
  EXPECT_EQ(Exchange(kWriteData, {0x00, 0x01, 0x01, 0x00, 4}).direction, kAcknowledge);
  EXPECT_EQ(controller_->ReadDataMemory(0x100, 1), std::vector<uint8_t>({4}));
  // The fault counts itself down as writes are lost, so it switches itself off and can be read to
  // see how many losses are still due.
  EXPECT_EQ(controller_->Faults().drop_writes, 0);
  // Reads are never lost by it.
  controller_->SetFaults({.drop_writes = 5});
  EXPECT_EQ(Exchange(kReadData, LE16({0x100, 1})).data, std::vector<uint8_t>({4}));
}

}  // namespace
