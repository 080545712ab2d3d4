// The request/answer exchange against the simulator: time-outs and retries, refusals, and
// answers that arrive split, behind garbage, oversized or from the wrong controller.

#include <chrono>
#include <thread>

#include "tests/common/TempDir.h"
#include "tests/integration/SimClient.h"

namespace {

using Clock = std::chrono::steady_clock;

// An ReadRandom answer of controller 2000 to us: its 0x55 at the address asked for must
// never be taken for controller 1000's value.
std::vector<uint8_t> ForeignAnswer() {
  const uint8_t value = 0x55;
  return BuildAnswerFrame(2000, 1, kAcknowledge, kCommandMessage, &value, 1);
}

class Exchange : public SimClient {
 protected:
  // One kTypeBit read at data address 0x0100 holding 0x2A on the controller.
  bool ReadByte(uint8_t& value) {
    ctl_->WriteDataMemory(0x0100, {0x2A});
    const uint16_t address = 0x0100;
    return commands_.ReadRandom(1, 0, 0, std::span(&address, 1), std::span(&value, 1));
  }
};

TEST_F(Exchange, NoAnswerMakesEveryAttemptAndFails) {
  ctl_->SetFaults({.silent = true});
  client_.SetWaitTime(30);
  EXPECT_FALSE(commands_.Ping());
  EXPECT_EQ(ctl_->RequestCount(kPing), 4u);
  client_.SetRetries(0);
  EXPECT_FALSE(commands_.Ping());
  EXPECT_EQ(ctl_->RequestCount(kPing), 5u);
}

TEST_F(Exchange, RepeatFindsTheAnswerAfterALostOne) {
  ctl_->SetFaults({.drop_every = 2});  // the second request goes unanswered
  client_.SetWaitTime(100);
  EXPECT_TRUE(commands_.Ping());
  EXPECT_TRUE(commands_.Ping());
  EXPECT_EQ(ctl_->RequestCount(kPing), 3u);
}

TEST_F(Exchange, RefusalEndsEachWaitAtOnceAndKeepsItsCode) {
  ctl_->SetFaults({.refuse_code = kBadPassword});
  client_.SetWaitTime(10000);
  const auto start = Clock::now();
  EXPECT_FALSE(commands_.Ping());
  // Far below one wait: no attempt waited for its time-out.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(10000));
  EXPECT_EQ(ctl_->RequestCount(kPing), 4u);
  EXPECT_EQ(client_.ResponseCode(), kBadPassword);
}

TEST_F(Exchange, PasswordChecksumOpensTheController) {
  SimController& locked = sim_.AddController({.nad = 1001, .password = "Geheim"});
  client_.SetControllerNad(1001);
  client_.SetControllerIp("127.0.0.1");
  client_.SetWaitTime(100);
  SystemStatus sys;
  PlcStatus plc;
  EXPECT_FALSE(commands_.ReadStatus(sys, plc));
  EXPECT_EQ(client_.ResponseCode(), kBadPassword);

  uint16_t crc = 0;
  ASSERT_TRUE(commands_.ReadPasswordCrc(crc));
  EXPECT_EQ(crc, CalcStrCRC("Geheim", 0));
  client_.SetPasswordCrc(CalcStrCRC("Geheim", 0));
  EXPECT_TRUE(commands_.ReadStatus(sys, plc));
  EXPECT_EQ(locked.RequestCount(kReadStatus), 5u);
}

TEST_F(Exchange, AnswerSplitOverTwoDatagramsIsJoined) {
  // From the magic's end on: a part without "AA55" starts nothing.
  for (int split_at : {2, 3, 14, -1}) {
    ctl_->SetFaults({.split = true, .split_at = split_at, .split_gap_ms = 20});
    uint8_t value = 0;
    EXPECT_TRUE(ReadByte(value)) << "split at " << split_at;
    EXPECT_EQ(value, 0x2A);
  }
}

TEST_F(Exchange, GarbageBeforeTheFrameIsSkipped) {
  struct {
    int count;
    uint8_t byte;
  } const cases[] = {{1, 0x00}, {3, 0xAA}, {4, 0x55}, {5, 0xA5}, {7, 0x5A}};
  for (const auto& c : cases) {
    ctl_->SetFaults({.garbage_count = c.count, .garbage_byte = c.byte});
    uint8_t value = 0;
    EXPECT_TRUE(ReadByte(value)) << c.count << " x " << int(c.byte);
    EXPECT_EQ(value, 0x2A);
  }
}

// 1A A5 5F reads "1AA55F": the "AA55" in it straddles two bytes and starts no frame. Taken
// for a start, the receive text would begin off the byte grid and the answer behind it
// could never be parsed.
TEST_F(Exchange, MagicAcrossAByteBoundaryStartsNoFrame) {
  InjectBeforeAnswer({Bytes({0x1A, 0xA5, 0x5F, 0x00})});
  uint8_t value = 0;
  EXPECT_TRUE(ReadByte(value));
  EXPECT_EQ(value, 0x2A);
  EXPECT_EQ(ctl_->RequestCount(kReadRandom), 1u);
}

// A frame start whose length claims more than ever comes: once the text is longer than the
// largest frame it is thrown away, and the real answer behind it is read.
TEST_F(Exchange, OversizedReceiveTextIsThrownAway) {
  std::vector<uint8_t> start(700, 0x11);
  start[0] = 0xAA;
  start[1] = 0x55;
  start[2] = 0xFF;  // L = 1023
  start[3] = 0x03;
  InjectBeforeAnswer({start, std::vector<uint8_t>(700, 0x22)});
  uint8_t value = 0;
  EXPECT_TRUE(ReadByte(value));
  EXPECT_EQ(value, 0x2A);
  EXPECT_EQ(ctl_->RequestCount(kReadRandom), 1u);
}

TEST_F(Exchange, FramesOfOtherControllersOrForOthersAreIgnored) {
  const uint8_t one = 0x77;
  InjectBeforeAnswer(
      {ForeignAnswer(),                                                    // from 2000
       BuildAnswerFrame(kNad, 7, kAcknowledge, kCommandMessage, &one, 1),  // not to us
       BuildAnswerFrame(kNad, 0, kBadPassword, kCommandMessage, &one, 0)});
  uint8_t value = 0;
  EXPECT_TRUE(ReadByte(value));
  EXPECT_EQ(value, 0x2A);
  EXPECT_EQ(client_.ResponseCode(), kAcknowledge);
  EXPECT_EQ(ctl_->RequestCount(kReadRandom), 1u);
}

TEST_F(Exchange, ForeignFrameAndAnswerInOneDatagram) {
  // The stray frame and the real answer back to back: the second is found behind the first.
  ctl_->WriteDataMemory(0x0100, {0x2A});
  const uint8_t real = 0x2A;
  std::vector<uint8_t> both = ForeignAnswer();
  const auto answer = BuildAnswerFrame(kNad, 1, kAcknowledge, kCommandMessage, &real, 1);
  both.push_back(0x00);  // odd garbage between them
  both.insert(both.end(), answer.begin(), answer.end());
  ctl_->SetFaults({.silent = true});
  client_.SetRetries(0);
  client_.SetOnSend([&] { Inject(both); });
  const uint16_t address = 0x0100;
  uint8_t value = 0;
  EXPECT_TRUE(commands_.ReadRandom(1, 0, 0, std::span(&address, 1), std::span(&value, 1)));
  EXPECT_EQ(value, 0x2A);
}

TEST_F(Exchange, ControllerAnsweringUnderAnotherNADIsNotBelieved) {
  ctl_->SetFaults({.wrong_sender_nad = 2000});
  client_.SetWaitTime(30);
  uint8_t value = 0;
  EXPECT_FALSE(ReadByte(value));
  EXPECT_EQ(ctl_->RequestCount(kReadRandom), 4u);
}

TEST_F(Exchange, DamagedAnswerIsNotTaken) {
  ctl_->SetFaults({.bad_checksum = true});
  client_.SetWaitTime(30);
  client_.SetRetries(1);
  EXPECT_FALSE(commands_.Ping());
  EXPECT_EQ(ctl_->RequestCount(kPing), 2u);
}

// A stray frame right behind the answer, before the waiter has woken, must not undo it.
TEST_F(Exchange, StrayFrameBehindTheAnswerDoesNotUndoIt) {
  ctl_->SetFaults({.delay_ms = 20});
  client_.SetWaitTime(500);
  client_.SetRetries(0);
  bool first = true;
  client_.SetPumpHook([&] {
    if (!first) return;
    first = false;
    // The waiter is away: the answer comes in meanwhile, then the stray frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Inject(ForeignAnswer());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  uint8_t value = 0;
  EXPECT_TRUE(ReadByte(value));
  EXPECT_EQ(value, 0x2A);
}

// After a positive answer, a wait that CancelAll ends must still fail.
TEST_F(Exchange, WaitEndedByCancelAllFailsAfterAnEarlierAnswer) {
  ASSERT_TRUE(commands_.Ping());
  ASSERT_EQ(client_.ResponseCode(), kAcknowledge);
  ctl_->SetFaults({.silent = true});
  client_.SetWaitTime(600000);
  client_.SetRetries(0);
  client_.SetPumpHook([&] { client_.CancelAll(); });
  EXPECT_FALSE(commands_.Ping());
}

TEST_F(Exchange, EventsSeeEveryDatagramAndEveryAcceptedFrame) {
  std::atomic<int> received{0};
  std::mutex mutex;
  std::vector<std::string> frames;
  client_.SetOnReceive([&] { ++received; });
  client_.SetOnFrame([&](const std::string& ip, int32_t port, int32_t from, int32_t to,
                         MessageDirection dir, MessageType, const std::string& frame,
                         const std::string& data) {
    std::lock_guard lock(mutex);
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_EQ(port, sim_.Port());
    EXPECT_EQ(from, kNad);
    EXPECT_EQ(to, 1);
    EXPECT_EQ(dir, kAcknowledge);
    EXPECT_EQ(data, "2A");
    frames.push_back(frame);
  });
  InjectBeforeAnswer({ForeignAnswer()});
  uint8_t value = 0;
  EXPECT_TRUE(ReadByte(value));
  EXPECT_EQ(received, 2);
  std::lock_guard lock(mutex);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].substr(0, 4), "AA55");
}

// Many exchanges in a row: the answer published by the listener thread is read by the
// waiting thread only after the state change (the sanitizer build checks the ordering).
TEST_F(Exchange, ManyExchangesReadTheirOwnAnswers) {
  for (int i = 0; i < 300; ++i) {
    const uint8_t expected = static_cast<uint8_t>(i);
    ctl_->WriteDataMemory(0x0200, {expected});
    const uint16_t address = 0x0200;
    uint8_t value = 0xFF;
    ASSERT_TRUE(commands_.ReadRandom(1, 0, 0, std::span(&address, 1), std::span(&value, 1)));
    ASSERT_EQ(value, expected);
  }
}

}  // namespace

namespace {

// Every way a request fails leaves its reason as the client's last error.
TEST_F(Exchange, FailedRequestKeepsItsReason) {
  const struct {
    const char* why;
    SimFaults faults;
    ExchangeErrorKind kind;
    const char* text;
  } cases[] = {
      {"silent",
       {.silent = true},
       ExchangeErrorKind::kTimeout,
       "no answer within 30 ms, 2 attempts"},
      {"refused",
       {.refuse_code = kNoProgram},
       ExchangeErrorKind::kRefused,
       "refused: no program (code 6), 2 attempts"},
      {"password",
       {.refuse_code = kBadPassword},
       ExchangeErrorKind::kBadPassword,
       "password refused, 2 attempts"},
      {"damaged",
       {.bad_checksum = true},
       ExchangeErrorKind::kDamagedFrame,
       "damaged answer (bad length or checksum) within 30 ms, 2 attempts"},
  };
  client_.SetWaitTime(30);
  client_.SetRetries(1);
  for (const auto& c : cases) {
    ctl_->SetFaults(c.faults);
    EXPECT_FALSE(commands_.Ping()) << c.why;
    EXPECT_EQ(client_.LastError().kind, c.kind) << c.why;
    EXPECT_EQ(client_.LastError().text, c.text) << c.why;
  }
  ctl_->ClearFaults();
  ASSERT_TRUE(commands_.Ping());
  EXPECT_EQ(client_.LastError().kind, ExchangeErrorKind::kNone);

  client_.SetWaitTime(600000);
  client_.SetRetries(0);
  ctl_->SetFaults({.silent = true});
  client_.SetPumpHook([&] { client_.CancelAll(); });
  EXPECT_FALSE(commands_.Ping());
  EXPECT_EQ(client_.LastError().kind, ExchangeErrorKind::kCancelled);
}

// A late answer to an earlier request has the right sender but not the shape this request
// expects: it is refused with a trace line and the real answer behind it is read.
TEST_F(Exchange, AnswerOfAnotherShapeIsNotTakenForThisOne) {
  TempDir dir;
  client_.SetTraceFolder(dir.Path());
  client_.SetTraceToFile(true);
  const std::vector<uint8_t> kernel_header(88, 0x77);
  InjectBeforeAnswer(
      {BuildAnswerFrame(kNad, 1, kAcknowledge, kCommandMessage, kernel_header.data(), 88)});
  uint8_t value = 0;
  EXPECT_TRUE(ReadByte(value));
  EXPECT_EQ(value, 0x2A);
  EXPECT_EQ(ctl_->RequestCount(kReadRandom), 1u);
  EXPECT_NE(dir.Read("q-link.log")
                .find("Ignored (1000->1), answer of 88 data bytes where 1 were expected: AA555A00"),
            std::string::npos)
      << dir.Read("q-link.log");
}

}  // namespace
