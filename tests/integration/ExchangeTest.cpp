// The request/answer exchange against the simulator: time-outs and retries, refusals, and
// answers that arrive split, behind garbage, oversized or from the wrong controller.

#include <chrono>

#include "tests/app/TempDir.h"
#include "tests/integration/SimClient.h"

namespace {

using Clock = std::chrono::steady_clock;

// An ReadRandom answer of controller 2000 to us: its 0x55 at the address asked for must
// never be taken for controller 1000's value.
std::vector<uint8_t> ForeignAnswer() {
  const uint8_t Value = 0x55;
  return BuildAnswerFrame(2000, 1, kAcknowledge, kCommandMessage, &Value, 1);
}

class Exchange : public SimClient {
 protected:
  // One kTypeBit read at data address 0x0100 holding 0x2A on the controller.
  bool ReadByte(uint8_t& Value) {
    Ctl->WriteDataMemory(0x0100, {0x2A});
    const uint16_t Address = 0x0100;
    return Comm.ReadRandom(1, 0, 0, std::span(&Address, 1), std::span(&Value, 1));
  }
};

TEST_F(Exchange, NoAnswerMakesEveryAttemptAndFails) {
  Ctl->SetFaults({.Silent = true});
  Comm.SetWaitTime(30);
  EXPECT_FALSE(Comm.Ping());
  EXPECT_EQ(Ctl->RequestCount(kPing), 4u);
  Comm.SetRetryCount(0);
  EXPECT_FALSE(Comm.Ping());
  EXPECT_EQ(Ctl->RequestCount(kPing), 5u);
}

TEST_F(Exchange, RepeatFindsTheAnswerAfterALostOne) {
  Ctl->SetFaults({.DropEvery = 2});  // the second request goes unanswered
  Comm.SetWaitTime(100);
  EXPECT_TRUE(Comm.Ping());
  EXPECT_TRUE(Comm.Ping());
  EXPECT_EQ(Ctl->RequestCount(kPing), 3u);
}

TEST_F(Exchange, RefusalEndsEachWaitAtOnceAndKeepsItsCode) {
  Ctl->SetFaults({.RefuseCode = kBadPassword});
  Comm.SetWaitTime(10000);
  const auto Start = Clock::now();
  EXPECT_FALSE(Comm.Ping());
  // Far below one wait: no attempt waited for its time-out.
  EXPECT_LT(Clock::now() - Start, std::chrono::milliseconds(10000));
  EXPECT_EQ(Ctl->RequestCount(kPing), 4u);
  EXPECT_EQ(Comm.ResponseErrorCode(), kBadPassword);
}

TEST_F(Exchange, PasswordChecksumOpensTheController) {
  SimController& Locked = Sim.AddController({.NAD = 1001, .Password = "Geheim"});
  Comm.SetControllerNAD(1001);
  Comm.SetControllerIP("127.0.0.1");
  Comm.SetWaitTime(100);
  SystemStatus Sys;
  PlcStatus Plc;
  EXPECT_FALSE(Comm.ReadStatus(Sys, Plc));
  EXPECT_EQ(Comm.ResponseErrorCode(), kBadPassword);

  uint16_t CRC = 0;
  ASSERT_TRUE(Comm.GetControllerPasswordCRC(CRC));
  EXPECT_EQ(CRC, CalcStrCRC("Geheim", 0));
  Comm.SetPasswordCRC(CalcStrCRC("Geheim", 0));
  EXPECT_TRUE(Comm.ReadStatus(Sys, Plc));
  EXPECT_EQ(Locked.RequestCount(kReadStatus), 5u);
}

TEST_F(Exchange, AnswerSplitOverTwoDatagramsIsJoined) {
  // From the magic's end on: a part without "AA55" starts nothing.
  for (int SplitAt : {2, 3, 14, -1}) {
    Ctl->SetFaults({.Split = true, .SplitAt = SplitAt, .SplitGapMs = 20});
    uint8_t Value = 0;
    EXPECT_TRUE(ReadByte(Value)) << "split at " << SplitAt;
    EXPECT_EQ(Value, 0x2A);
  }
}

TEST_F(Exchange, GarbageBeforeTheFrameIsSkipped) {
  struct {
    int Count;
    uint8_t Byte;
  } const Cases[] = {{1, 0x00}, {3, 0xAA}, {4, 0x55}, {5, 0xA5}, {7, 0x5A}};
  for (const auto& C : Cases) {
    Ctl->SetFaults({.GarbageCount = C.Count, .GarbageByte = C.Byte});
    uint8_t Value = 0;
    EXPECT_TRUE(ReadByte(Value)) << C.Count << " x " << int(C.Byte);
    EXPECT_EQ(Value, 0x2A);
  }
}

// 1A A5 5F reads "1AA55F": the "AA55" in it straddles two bytes and starts no frame. Taken
// for a start, the receive text would begin off the byte grid and the answer behind it
// could never be parsed.
TEST_F(Exchange, MagicAcrossAByteBoundaryStartsNoFrame) {
  InjectBeforeAnswer({Bytes({0x1A, 0xA5, 0x5F, 0x00})});
  uint8_t Value = 0;
  EXPECT_TRUE(ReadByte(Value));
  EXPECT_EQ(Value, 0x2A);
  EXPECT_EQ(Ctl->RequestCount(kReadRandom), 1u);
}

// A frame start whose length claims more than ever comes: once the text is longer than the
// largest frame it is thrown away, and the real answer behind it is read.
TEST_F(Exchange, OversizedReceiveTextIsThrownAway) {
  std::vector<uint8_t> Start(700, 0x11);
  Start[0] = 0xAA;
  Start[1] = 0x55;
  Start[2] = 0xFF;  // L = 1023
  Start[3] = 0x03;
  InjectBeforeAnswer({Start, std::vector<uint8_t>(700, 0x22)});
  uint8_t Value = 0;
  EXPECT_TRUE(ReadByte(Value));
  EXPECT_EQ(Value, 0x2A);
  EXPECT_EQ(Ctl->RequestCount(kReadRandom), 1u);
}

TEST_F(Exchange, FramesOfOtherControllersOrForOthersAreIgnored) {
  const uint8_t One = 0x77;
  InjectBeforeAnswer(
      {ForeignAnswer(),                                                   // from 2000
       BuildAnswerFrame(NAD, 7, kAcknowledge, kCommandMessage, &One, 1),  // not to us
       BuildAnswerFrame(NAD, 0, kBadPassword, kCommandMessage, &One, 0)});
  uint8_t Value = 0;
  EXPECT_TRUE(ReadByte(Value));
  EXPECT_EQ(Value, 0x2A);
  EXPECT_EQ(Comm.ResponseErrorCode(), kAcknowledge);
  EXPECT_EQ(Ctl->RequestCount(kReadRandom), 1u);
}

TEST_F(Exchange, ForeignFrameAndAnswerInOneDatagram) {
  // The stray frame and the real answer back to back: the second is found behind the first.
  Ctl->WriteDataMemory(0x0100, {0x2A});
  const uint8_t Real = 0x2A;
  std::vector<uint8_t> Both = ForeignAnswer();
  const auto Answer = BuildAnswerFrame(NAD, 1, kAcknowledge, kCommandMessage, &Real, 1);
  Both.push_back(0x00);  // odd garbage between them
  Both.insert(Both.end(), Answer.begin(), Answer.end());
  Ctl->SetFaults({.Silent = true});
  Comm.SetRetryCount(0);
  Comm.SetOnSend([&] { Inject(Both); });
  const uint16_t Address = 0x0100;
  uint8_t Value = 0;
  EXPECT_TRUE(Comm.ReadRandom(1, 0, 0, std::span(&Address, 1), std::span(&Value, 1)));
  EXPECT_EQ(Value, 0x2A);
}

TEST_F(Exchange, ControllerAnsweringUnderAnotherNADIsNotBelieved) {
  Ctl->SetFaults({.WrongSenderNAD = 2000});
  Comm.SetWaitTime(30);
  uint8_t Value = 0;
  EXPECT_FALSE(ReadByte(Value));
  EXPECT_EQ(Ctl->RequestCount(kReadRandom), 4u);
}

TEST_F(Exchange, DamagedAnswerIsNotTaken) {
  Ctl->SetFaults({.BadChecksum = true});
  Comm.SetWaitTime(30);
  Comm.SetRetryCount(1);
  EXPECT_FALSE(Comm.Ping());
  EXPECT_EQ(Ctl->RequestCount(kPing), 2u);
}

// After a positive answer, a wait that CancelAll ends must still fail.
TEST_F(Exchange, WaitEndedByCancelAllFailsAfterAnEarlierAnswer) {
  ASSERT_TRUE(Comm.Ping());
  ASSERT_EQ(Comm.ResponseErrorCode(), kAcknowledge);
  Ctl->SetFaults({.Silent = true});
  Comm.SetWaitTime(600000);
  Comm.SetRetryCount(0);
  Comm.SetPumpHook([&] { Comm.CancelAll(); });
  EXPECT_FALSE(Comm.Ping());
}

TEST_F(Exchange, EventsSeeEveryDatagramAndEveryAcceptedFrame) {
  std::atomic<int> Received{0};
  std::mutex Mutex;
  std::vector<std::string> Frames;
  Comm.SetOnReceive([&] { ++Received; });
  Comm.SetOnQLinkRead([&](const std::string& IP, int32_t Port, int32_t From, int32_t To,
                          MessageDirection Dir, MessageType, const std::string& Frame,
                          const std::string& Data) {
    std::lock_guard Lock(Mutex);
    EXPECT_EQ(IP, "127.0.0.1");
    EXPECT_EQ(Port, Sim.Port());
    EXPECT_EQ(From, NAD);
    EXPECT_EQ(To, 1);
    EXPECT_EQ(Dir, kAcknowledge);
    EXPECT_EQ(Data, "2A");
    Frames.push_back(Frame);
  });
  InjectBeforeAnswer({ForeignAnswer()});
  uint8_t Value = 0;
  EXPECT_TRUE(ReadByte(Value));
  EXPECT_EQ(Received, 2);
  std::lock_guard Lock(Mutex);
  ASSERT_EQ(Frames.size(), 1u);
  EXPECT_EQ(Frames[0].substr(0, 4), "AA55");
}

// Many exchanges in a row: the answer published by the listener thread is read by the
// waiting thread only after the state change (the sanitizer build checks the ordering).
TEST_F(Exchange, ManyExchangesReadTheirOwnAnswers) {
  for (int i = 0; i < 300; ++i) {
    const uint8_t Expected = static_cast<uint8_t>(i);
    Ctl->WriteDataMemory(0x0200, {Expected});
    const uint16_t Address = 0x0200;
    uint8_t Value = 0xFF;
    ASSERT_TRUE(Comm.ReadRandom(1, 0, 0, std::span(&Address, 1), std::span(&Value, 1)));
    ASSERT_EQ(Value, Expected);
  }
}

}  // namespace

namespace {

// Every way a request fails leaves its reason as the client's last error.
TEST_F(Exchange, FailedRequestKeepsItsReason) {
  const struct {
    const char* Why;
    SimFaults Faults;
    ExchangeErrorKind Kind;
    const char* Text;
  } Cases[] = {
      {"silent",
       {.Silent = true},
       ExchangeErrorKind::kTimeout,
       "no answer within 30 ms, 2 attempts"},
      {"refused",
       {.RefuseCode = kNoProgram},
       ExchangeErrorKind::kRefused,
       "refused: no program (code 6), 2 attempts"},
      {"password",
       {.RefuseCode = kBadPassword},
       ExchangeErrorKind::kBadPassword,
       "password refused, 2 attempts"},
      {"damaged",
       {.BadChecksum = true},
       ExchangeErrorKind::kDamagedFrame,
       "damaged answer (bad length or checksum) within 30 ms, 2 attempts"},
  };
  Comm.SetWaitTime(30);
  Comm.SetRetryCount(1);
  for (const auto& C : Cases) {
    Ctl->SetFaults(C.Faults);
    EXPECT_FALSE(Comm.Ping()) << C.Why;
    EXPECT_EQ(Comm.LastError().kind, C.Kind) << C.Why;
    EXPECT_EQ(Comm.LastError().text, C.Text) << C.Why;
  }
  Ctl->ClearFaults();
  ASSERT_TRUE(Comm.Ping());
  EXPECT_EQ(Comm.LastError().kind, ExchangeErrorKind::kNone);

  Comm.SetWaitTime(600000);
  Comm.SetRetryCount(0);
  Ctl->SetFaults({.Silent = true});
  Comm.SetPumpHook([&] { Comm.CancelAll(); });
  EXPECT_FALSE(Comm.Ping());
  EXPECT_EQ(Comm.LastError().kind, ExchangeErrorKind::kCancelled);
}

// A late answer to an earlier request has the right sender but not the shape this request
// expects: it is refused with a trace line and the real answer behind it is read.
TEST_F(Exchange, AnswerOfAnotherShapeIsNotTakenForThisOne) {
  TempDir Dir;
  Comm.SetTraceFolder(Dir.Path());
  Comm.SetLogToFile(true);
  const std::vector<uint8_t> KernelHeader(88, 0x77);
  InjectBeforeAnswer(
      {BuildAnswerFrame(NAD, 1, kAcknowledge, kCommandMessage, KernelHeader.data(), 88)});
  uint8_t Value = 0;
  EXPECT_TRUE(ReadByte(Value));
  EXPECT_EQ(Value, 0x2A);
  EXPECT_EQ(Ctl->RequestCount(kReadRandom), 1u);
  EXPECT_NE(Dir.Read("q-link.log")
                .find("Ignored (1000->1), answer of 88 data bytes where 1 were expected: AA555A00"),
            std::string::npos)
      << Dir.Read("q-link.log");
}

}  // namespace
