// Each answer fault, switched on and off while the simulator runs.

#include <gtest/gtest.h>

#include <chrono>

#include "tests/sim/SimTestSupport.h"

namespace {

using SimFaults = SimFixture;

std::vector<uint8_t> GoodStatusFrame() {
  const uint8_t status[] = {1, 2};
  return BuildAnswerFrame(1000, 1, md_ACK, mt_COMMAND, status, 2);
}

TEST_F(SimFaults, SilentControllerAnswersNothingUntilSwitchedBack) {
  fController->SetFaults({.Silent = true});
  Send(NAD, cmdReadStatus);
  Send(NAD, cmdPing);
  ExpectNothingBeforePing(2);
  EXPECT_EQ(fController->RequestCount(cmdReadStatus), 1u);
  EXPECT_EQ(fController->AnswerCount(), 1u);  // only the last ping
}

TEST_F(SimFaults, RefusalCarriesTheGivenCodeAndNoData) {
  for (uint8_t code : {uint8_t{md_NOTREADY}, uint8_t{md_BADPASS}, uint8_t{md_NOPRG}}) {
    fController->SetFaults({.RefuseCode = code});
    const TAnswer a = Exchange(cmdReadKernelHeader);
    EXPECT_EQ(a.Direction, code);
    EXPECT_TRUE(a.Data.empty());
  }
  fController->ClearFaults();
  EXPECT_EQ(Exchange(cmdReadStatus).Direction, md_ACK);
}

TEST_F(SimFaults, DelayedAnswerLeavesNoEarlierThanTheDelay) {
  fController->SetFaults({.DelayMs = 150});
  const auto start = std::chrono::steady_clock::now();
  const TAnswer a = Exchange(cmdReadStatus);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(a.Data, std::vector<uint8_t>({1, 2}));
  EXPECT_GE(elapsed, std::chrono::milliseconds(150));
}

TEST_F(SimFaults, DelayedAnswerDoesNotHoldUpOtherControllers) {
  fSim.AddController({.NAD = 1001, .AlcText = kTestAlcText});
  fController->SetFaults({.DelayMs = 60000});
  Send(NAD, cmdReadStatus);
  const TAnswer other = Exchange(cmdPing, {}, 0, 1001);
  EXPECT_EQ(other.SenderNAD, 1001);
}

TEST_F(SimFaults, SplitAnswerComesInTwoDatagramsThatJoinToTheFrame) {
  for (int at : {-1, 1, 5, 17}) {
    SCOPED_TRACE(at);
    fController->SetFaults({.Split = true, .SplitAt = at});
    Send(NAD, cmdReadStatus);
    auto first = fClient.Receive(AnswerTimeoutMs);
    auto second = fClient.Receive(AnswerTimeoutMs);
    ASSERT_TRUE(first && second);
    const auto frame = GoodStatusFrame();
    EXPECT_EQ(first->size(), at < 0 ? frame.size() / 2 : static_cast<size_t>(at));
    EXPECT_FALSE(ParseAnswer(*first));
    first->insert(first->end(), second->begin(), second->end());
    EXPECT_EQ(*first, frame);
  }
}

TEST_F(SimFaults, GarbageBytesPrecedeTheFrame) {
  for (int count : {1, 2, 7}) {
    SCOPED_TRACE(count);
    fController->SetFaults({.GarbageCount = count, .GarbageByte = 0x3C});
    Send(NAD, cmdReadStatus);
    auto d = fClient.Receive(AnswerTimeoutMs);
    ASSERT_TRUE(d);
    std::vector<uint8_t> expected(static_cast<size_t>(count), 0x3C);
    const auto frame = GoodStatusFrame();
    expected.insert(expected.end(), frame.begin(), frame.end());
    EXPECT_EQ(*d, expected);
  }
}

TEST_F(SimFaults, FaultsCombineInTheFirstDatagram) {
  fController->SetFaults({.Split = true, .SplitAt = 4, .GarbageCount = 3});
  Send(NAD, cmdReadStatus);
  auto first = fClient.Receive(AnswerTimeoutMs);
  auto second = fClient.Receive(AnswerTimeoutMs);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, std::vector<uint8_t>({0, 0, 0, 0xAA}));
  first->insert(first->end(), second->begin(), second->end());
  EXPECT_EQ(std::vector<uint8_t>(first->begin() + 3, first->end()), GoodStatusFrame());
}

TEST_F(SimFaults, BadChecksumSpoilsOnlyTheChecksum) {
  fController->SetFaults({.BadChecksum = true});
  Send(NAD, cmdReadStatus);
  auto d = fClient.Receive(AnswerTimeoutMs);
  ASSERT_TRUE(d);
  EXPECT_FALSE(ParseAnswer(*d));
  const auto good = GoodStatusFrame();
  ASSERT_EQ(d->size(), good.size());
  EXPECT_EQ(std::vector<uint8_t>(d->begin(), d->end() - 2),
            std::vector<uint8_t>(good.begin(), good.end() - 2));
}

TEST_F(SimFaults, WrongSenderNadIsClaimed) {
  fController->SetFaults({.WrongSenderNAD = 4711});
  const TAnswer a = Exchange(cmdReadStatus);
  EXPECT_EQ(a.SenderNAD, 4711);
  EXPECT_EQ(a.Direction, md_ACK);
}

TEST_F(SimFaults, EveryKthRequestIsDropped) {
  // Each request reads its own marker byte, so the answers show which were dropped.
  for (uint8_t i = 1; i <= 7; ++i) fController->WriteDataMemory(i, {i});
  fController->SetFaults({.DropEvery = 3});
  for (uint16_t i = 1; i <= 7; ++i) Send(NAD, cmdReadData, LE16({i, 1}));
  ASSERT_TRUE(fController->WaitForRequests(7, AnswerTimeoutMs));
  fController->ClearFaults();
  Send(NAD, cmdPing);
  std::vector<int> got;
  for (;;) {
    const TAnswer a = ReceiveAnswer();
    if (a.Data.empty() || ::testing::Test::HasFailure()) break;
    got.push_back(a.Data[0]);
  }
  EXPECT_EQ(got, std::vector<int>({1, 2, 4, 5, 7}));
}

}  // namespace
