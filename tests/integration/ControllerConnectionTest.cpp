// The connection's state machine against the simulator: first contact through to reads,
// the program re-check, every failure with its text, program changes, broken allocation
// texts, writes, and the binding against a real variable list.

#include <set>

#include "net/UdpSocket.h"
#include "protocol/ZipFile.h"
#include "tests/integration/ClientSimFixture.h"

namespace {

class SimConnection : public ClientSimFixture {
 protected:
  // The first update of a fresh connection, which must reach kStateRun.
  void ReachRun() {
    Conn->Update(Group);
    ASSERT_EQ(Conn->ProgramState(), kStateRun) << Conn->FailureText();
  }
  uint64_t Requests(uint8_t Command) const { return Ctl->RequestCount(Command); }
};

TEST_F(SimConnection, FreshConnectionReachesRunInOnePassWithTheAllocationLoaded) {
  Ctl->SetValue("temp", -5);
  Ctl->SetValue("level", 21.5);
  Ctl->SetValue("arr", 7, 2);
  auto Temp = TagFrom("c1000.temp");
  auto Level = TagFrom("c1000.level");
  auto Element = TagFrom("c1000.arr[2]");
  auto Missing = TagFrom("c1000.missing");
  auto Other = TagFrom("c1001.temp");

  ReachRun();
  EXPECT_EQ(Conn->FailureText(), "");
  EXPECT_TRUE(Conn->SockOK() && Conn->PingOK() && Conn->ModelOK() && Conn->ProgramOK() &&
              Conn->AlcOK() && Conn->RunOK());
  EXPECT_EQ(Conn->VariableList().Count(), 9);  // globals, the array as three elements
  EXPECT_EQ(Conn->IP(), "127.0.0.1");          // learnt from the answer to the broadcast
  EXPECT_EQ(Conn->ProgramDate(), FormatProgramDate(Ctl->TransferDate()));
  EXPECT_EQ(Conn->LastProgramCheckTimestamp(), Now);

  EXPECT_EQ(ValueOf(Temp), -5);
  EXPECT_EQ(ValueOf(Level), 21.5);
  EXPECT_EQ(ValueOf(Element), 7);
  EXPECT_FALSE(Missing->Variable());  // no error of the connection
  EXPECT_FALSE(Other->Variable());
  EXPECT_EQ(Requests(kPing), 1u);
  EXPECT_EQ(Requests(kReadStatus), 1u);
  EXPECT_EQ(Requests(kReadRandom), 1u);
  EXPECT_EQ(Requests(kWriteRandom), 0u);
}

TEST_F(SimConnection, ProgramIsCheckedAgainOnlyAfterFiveSeconds) {
  // Chosen so that the clock wraps between the checks.
  Now = 0xFFFFE000;
  auto Temp = TagFrom("c1000.temp");
  ReachRun();
  const ControllerVariablePtr Loaded = Conn->VariableList()[2];
  const struct {
    uint32_t Advance;
    ConnectionState After;
    uint64_t CodeReads, StatusReads;
  } Steps[] = {
      {5000, kStateRun, 0, 0},     // within 5000 ms: straight to the exchanges
      {1, kStateCheckDate, 0, 0},  // 5001 ms: read first, date check next time
      {1, kStateRun, 1, 1},        // the date check (one header block) and the running check
      {4000, kStateRun, 0, 0},
  };
  int Step = 0;
  for (const auto& S : Steps) {
    Now += S.Advance;
    Ctl->ResetCounters();
    Ctl->SetValue("temp", Step);
    Conn->Update(Group);
    EXPECT_EQ(Conn->ProgramState(), S.After) << "step " << Step;
    EXPECT_EQ(Requests(kReadCode), S.CodeReads) << "step " << Step;
    EXPECT_EQ(Requests(kReadStatus), S.StatusReads) << "step " << Step;
    EXPECT_EQ(Requests(kReadRandom), 1u) << "step " << Step;
    EXPECT_EQ(Requests(kPing) + Requests(kReadKernelHeader), 0u) << "step " << Step;
    EXPECT_EQ(ValueOf(Temp), Step) << "step " << Step;
    ++Step;
  }
  EXPECT_EQ(Conn->VariableList()[2], Loaded);  // an unchanged program is not downloaded again
}

TEST_F(SimConnection, ProgramsTransferredFrom2044OnAreNotDownloadedAtEveryCheck) {
  SimController& Late = Sim.AddController(
      {.NAD = 1001,
       .AlcText = kTestAlcText,
       .TransferDate = ((64u << 9 | 3u << 5 | 1u) << 16) | (8u << 11)});  // 2044-03-01 08:00
  ControllerConnection V(1001);
  Configure(V);
  TagFrom("c1001.temp");
  V.Update(Group);
  ASSERT_EQ(V.ProgramState(), kStateRun) << V.FailureText();
  EXPECT_EQ(V.ProgramDate(), "2044-03-01 08:00:00");
  const ControllerVariablePtr Loaded = V.VariableList()[0];
  for (int Check = 0; Check < 2; ++Check) {
    Now += 5001;
    V.Update(Group);  // read, then kStateCheckDate
    Late.ResetCounters();
    V.Update(Group);
    EXPECT_EQ(V.ProgramState(), kStateRun);
    EXPECT_EQ(Late.RequestCount(kReadCode), 1u) << "header only, no download";
  }
  EXPECT_EQ(V.VariableList()[0], Loaded);
}

// The controller switched off, seen from a fresh connection and from one in kStateRun.
TEST_F(SimConnection, SilentControllerEndsInSocketInitWithTagsUnbound) {
  for (bool FromRun : {false, true}) {
    SCOPED_TRACE(FromRun ? "from psRun" : "from psSocketInit");
    Ctl->ClearFaults();
    Conn = std::make_shared<ControllerConnection>(NAD);
    Configure(*Conn);
    Group.Clear();
    auto Temp = TagFrom("c1000.temp");
    auto Other = TagFrom("c1001.temp");
    Other->SetVariable(std::make_shared<ControllerVariable>());  // another NAD's binding stays
    if (FromRun) ReachRun();
    ASSERT_EQ(Temp->Variable() != nullptr, FromRun);

    Ctl->SetFaults({.Silent = true});
    Ctl->ResetCounters();
    Conn->Comm().SetWaitTime(SilentWait);
    std::vector<std::string> Seen;  // the error texts as the waits saw them
    Conn->SetPumpHook([&] {
      if (Seen.empty() || Seen.back() != Conn->FailureText()) Seen.push_back(Conn->FailureText());
    });
    Conn->Update(Group);

    EXPECT_EQ(Conn->FailureText(), "PLC not responding!");
    EXPECT_EQ(Conn->ErrorText(), "PLC not responding! (no answer within 30 ms, 4 attempts)");
    EXPECT_EQ(Conn->ProgramState(), kStateSocketInit);
    EXPECT_FALSE(Temp->Variable());
    EXPECT_TRUE(Other->Variable());
    EXPECT_EQ(Conn->LastProgramCheckTimestamp(), 0u);
    EXPECT_EQ(Conn->RetryCounter(), 0);
    if (FromRun) {
      // Three reads of four attempts, then one ping of four attempts.
      EXPECT_EQ(Requests(kReadRandom), 12u);
      EXPECT_EQ(Requests(kPing), 4u);
      EXPECT_EQ(Seen, (std::vector<std::string>{"", "Cannot read values!"}));
      EXPECT_TRUE(Conn->SockOK());  // flags of the second attempt
      EXPECT_FALSE(Conn->PingOK());
    } else {
      EXPECT_EQ(Requests(kPing), 8u);  // two full attempts
      EXPECT_EQ(Requests(kReadRandom), 0u);
    }

    // Back on: the next update starts from the socket and reads again; the text stays.
    Ctl->ClearFaults();
    Conn->Comm().SetWaitTime(AnswerWait);
    Ctl->SetValue("temp", 12);
    Conn->Update(Group);
    EXPECT_EQ(Conn->ProgramState(), kStateRun);
    EXPECT_EQ(ValueOf(Temp), 12);
    EXPECT_EQ(Conn->FailureText(), "PLC not responding!");
  }
}

struct FailureCase {
  const char* Name;
  std::function<void(SimController&)> break_sim;
  const char* FailureText;
  const char* Reason;  // what the program log adds in brackets
  // The flag of the failing check; those of the checks before it are true.
  bool (ControllerConnection::*Failing)() const;
};

class SimConnectionFailure : public SimConnection,
                             public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SimConnectionFailure, FailingStepGivesItsTextAndTwoAttempts) {
  const FailureCase& C = GetParam();
  C.break_sim(*Ctl);
  auto Temp = TagFrom("c1000.temp");
  Temp->SetVariable(std::make_shared<ControllerVariable>());  // bound before: unbound after
  Conn->Update(Group);
  EXPECT_EQ(Conn->FailureText(), C.FailureText);
  EXPECT_EQ(Conn->ErrorText(), std::string(C.FailureText) + " (" + C.Reason + ")");
  EXPECT_EQ(Conn->ProgramState(), kStateSocketInit);
  EXPECT_FALSE(Temp->Variable());
  EXPECT_FALSE(((*Conn).*C.Failing)());
  EXPECT_EQ(Requests(kPing), 2u);  // each attempt starts from the socket

  bool (ControllerConnection::*const Order[])()
      const = {&ControllerConnection::SockOK,  &ControllerConnection::PingOK,
               &ControllerConnection::ModelOK, &ControllerConnection::ProgramOK,
               &ControllerConnection::AlcOK,   &ControllerConnection::RunOK};
  for (auto Flag : Order) {
    if (Flag == C.Failing) break;
    EXPECT_TRUE(((*Conn).*Flag)());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SimConnectionFailure,
    ::testing::Values(
        FailureCase{"Model5",
                    [](SimController& C) {
                      C.SetAnswerOverride(kReadKernelHeader, kAcknowledge, [] {
                        std::vector<uint8_t> H(KernelHeader::WireSize);
                        H[16] = 5;  // model
                        return H;
                      }());
                    },
                    "PLC model not supported!", "model 5", &ControllerConnection::ModelOK},
        FailureCase{"InvalidCodeHeader",
                    [](SimController& C) { C.SetCodeShape({.HeaderEmpty = 1}); },
                    "PLC has no program!", "code header with empty 1, magic 31416",
                    &ControllerConnection::ProgramOK},
        FailureCase{"WrongHeaderMagic",
                    [](SimController& C) { C.SetCodeShape({.HeaderMagic = 31415}); },
                    "PLC has no program!", "code header with empty 0, magic 31415",
                    &ControllerConnection::ProgramOK},
        FailureCase{"NoAlcZip", [](SimController& C) { C.SetCodeShape({.AlcName = "alc.zi"}); },
                    "ALC data not found!", "no file alc.zip in the file table",
                    &ControllerConnection::AlcOK},
        FailureCase{"ArchiveEntryWithBadCrc",
                    [](SimController& C) { C.SetCodeShape({.CorruptArchiveCrc = true}); },
                    "ALC data not found!", "alc.zip holds no allocation text",
                    &ControllerConnection::AlcOK},
        FailureCase{"PLCStopped", [](SimController& C) { C.SetStatus(1, 0); }, "PLC not running!",
                    "system status 1, PLC status 0", &ControllerConnection::RunOK}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(SimConnection, ThreeRefusedReadsInEachAttempt) {
  Ctl->SetAnswerOverride(kReadRandom, kBadParameter, {});
  TagFrom("c1000.temp");
  Conn->Update(Group);
  EXPECT_EQ(Conn->FailureText(), "Cannot read values!");
  EXPECT_EQ(Requests(kReadRandom), 2u * 3u * 4u);
  EXPECT_TRUE(Conn->RunOK());  // reached kStateRun in the second attempt, then failed there
}

TEST_F(SimConnection, SocketThatCannotBeBoundSendsNothing) {
  UdpSocket Blocker;
  Blocker.SetBinding("127.0.0.1", 0);
  Blocker.Activate();
  Conn->Comm().SetPort(Blocker.BindingPort());
  auto Temp = TagFrom("c1000.temp");
  Temp->SetVariable(std::make_shared<ControllerVariable>());
  Conn->Update(Group);
  EXPECT_EQ(Conn->FailureText(), "Cannot open socket!");
  EXPECT_EQ(Conn->ErrorText(),
            "Cannot open socket! (bind 127.0.0.1:" + std::to_string(Blocker.BindingPort()) +
                ": Address already in use)");
  EXPECT_EQ(Conn->ProgramState(), kStateSocketInit);
  EXPECT_FALSE(Conn->SockOK());
  EXPECT_FALSE(Temp->Variable());
  EXPECT_EQ(Ctl->TotalRequests(), 0u);
}

TEST_F(SimConnection, FailedReadRepeatsTheWholeExchangeWithinTheCall) {
  auto Count = TagFrom("c1000.count=77");
  auto Temp = TagFrom("c1000.temp");
  ReachRun();
  Count->SetWriteValue("78");
  Count->SetWriteReq(true);
  Ctl->SetValue("temp", 3);
  Ctl->ResetCounters();
  // One attempt per exchange: write, refused read, write again, read. The override goes
  // once the repeated write is out, so the refused read has surely met it and the second
  // read surely not.
  Conn->Comm().SetRetryCount(0);
  Ctl->SetAnswerOverride(kReadRandom, kBadParameter, {});
  int Sent = 0;
  Conn->Comm().SetOnSend([&] {
    if (++Sent == 3) Ctl->ClearAnswerOverrides();
  });
  Conn->Update(Group);
  EXPECT_EQ(Conn->ProgramState(), kStateRun);
  EXPECT_EQ(Conn->RetryCounter(), 0);
  EXPECT_EQ(Requests(kWriteRandom), 2u);  // sent again with the value it holds
  EXPECT_EQ(Requests(kReadRandom), 2u);
  EXPECT_EQ(*Ctl->Value("count"), 78);
  EXPECT_FALSE(Count->WriteReq());
  EXPECT_EQ(ValueOf(Temp), 3);
}

TEST_F(SimConnection, NewProgramIsPickedUpAtTheNextDateCheck) {
  auto Temp = TagFrom("c1000.temp");
  Ctl->SetValue("temp", 5);
  ReachRun();
  EXPECT_EQ(ValueOf(Temp), 5);
  const std::string OldDate = Conn->ProgramDate();

  // temp moves to 0x0300; the old address now holds something else.
  std::string Moved = kTestAlcText;
  Moved.replace(Moved.find("0104 2 1 0 2 global int temp"), 28, "0300 2 1 0 2 global int temp");
  Ctl->ChangeProgram(Moved);
  Ctl->SetValue("temp", 33);
  Ctl->WriteDataMemory(0x0104, {0x11, 0x00});

  Conn->Update(Group);  // within 5 s: still the old address
  EXPECT_EQ(ValueOf(Temp), 0x11);
  Now += 5001;
  Conn->Update(Group);  // reads, then the date check is due
  EXPECT_EQ(Conn->ProgramState(), kStateCheckDate);
  Ctl->ResetCounters();
  Conn->Update(Group);
  EXPECT_EQ(Conn->ProgramState(), kStateRun);
  EXPECT_EQ(ValueOf(Temp), 33);
  EXPECT_NE(Conn->ProgramDate(), OldDate);
  EXPECT_GT(Requests(kReadCode), 1u);  // the archive was downloaded
  EXPECT_EQ(Requests(kPing), 0u);      // without reopening the socket
}

TEST_F(SimConnection, BadAllocationLineLeavesUpdateAndIsDownloadedAgain) {
  std::string Broken = kTestAlcText;
  Broken += "0130 2 1 0 2 global nosuchtype broken\r\n";
  Ctl->ChangeProgram(Broken);
  auto Temp = TagFrom("c1000.temp");
  EXPECT_THROW(Conn->Update(Group), AlcParseError);
  EXPECT_EQ(Conn->ProgramState(), kStateReadAlc);
  EXPECT_EQ(Conn->VariableList().Count(), 9);  // the lines before the bad one
  EXPECT_FALSE(Temp->Variable());

  Ctl->ResetCounters();
  EXPECT_THROW(Conn->Update(Group), AlcParseError);
  EXPECT_GT(Requests(kReadCode), 1u);  // downloaded again, not from the socket
  EXPECT_EQ(Requests(kPing), 0u);

  Ctl->ChangeProgram(std::string(kTestAlcText));
  Ctl->SetValue("temp", 4);
  Conn->Update(Group);
  EXPECT_EQ(Conn->ProgramState(), kStateRun);
  EXPECT_EQ(ValueOf(Temp), 4);
}

TEST_F(SimConnection, WriteOnlyGroupWritesAndReadsNothing) {
  auto Count = TagFrom("c1000.count=77");
  auto Level = TagFrom("c1000.level=-2.5");
  for (const auto& T : Group) T->SetReadReq(false);
  Conn->Update(Group);
  EXPECT_EQ(Conn->ProgramState(), kStateRun);
  EXPECT_EQ(*Ctl->Value("count"), 77);
  EXPECT_EQ(*Ctl->Value("level"), -2.5);
  EXPECT_FALSE(Count->WriteReq());
  EXPECT_FALSE(Level->WriteReq());
  EXPECT_EQ(Requests(kWriteRandom), 1u);
  EXPECT_EQ(Requests(kReadRandom), 0u);  // an empty selection reads as success

  // Nothing pending and nothing to read: no traffic at all.
  Ctl->ResetCounters();
  Conn->Update(Group);
  EXPECT_EQ(Ctl->TotalRequests(), 0u);
}

TEST_F(SimConnection, ResetWriteOfZeroThenReadShowsTheControllerValue) {
  Ctl->SetValue("flag", 1);
  auto Flag = TagFrom("c1000.flag=0");
  ReachRun();
  EXPECT_EQ(*Ctl->Value("flag"), 0);
  EXPECT_EQ(ValueOf(Flag), 0);
  EXPECT_FALSE(Flag->WriteReq());

  Ctl->SetValue("flag", 1);  // set again by the program: read, not written over
  Conn->Update(Group);
  EXPECT_EQ(ValueOf(Flag), 1);
  EXPECT_EQ(Requests(kWriteRandom), 1u);
}

TEST_F(SimConnection, TagsBindToTheControllersVariablesByNameAndElement) {
  for (int i = 0; i < 3; ++i) Ctl->SetValue("arr", 10 + i, i);
  Ctl->SetValue("temp", -7);
  auto TempA = TagFrom("c1000.temp");
  auto TempB = TagFrom("c1000.temp");
  auto OutOfRange = TagFrom("c1000.arr[3]");
  auto Plain = TagFrom("c1000.arr");
  auto Second = TagFrom("c1000.arr[1]");
  auto Local = TagFrom("c1000.tmp");
  auto WrongCase = TagFrom("c1000.Temp");
  ReachRun();
  EXPECT_EQ(TempA->Variable(), TempB->Variable());
  EXPECT_EQ(ValueOf(TempA), -7);
  EXPECT_EQ(ValueOf(TempB), -7);
  EXPECT_FALSE(OutOfRange->Variable());
  EXPECT_EQ(ValueOf(Plain), 10);
  EXPECT_EQ(Plain->Variable()->ArrayIndex(), 0);
  EXPECT_EQ(ValueOf(Second), 11);
  EXPECT_FALSE(Local->Variable());
  EXPECT_FALSE(WrongCase->Variable());
  EXPECT_EQ(Conn->SelectedVarList().Count(), 4);
}

// Variables the connection lets go of stay readable for tags that still refer to them,
// until those tags are bound again; the sanitizer build proves nothing freed is reached.
TEST_F(SimConnection, DiscardedVariablesStayValidForTagsOfOtherGroups) {
  TagGroup Other;
  auto Kept = TagFrom("c1000.temp", &Other);
  Ctl->SetValue("temp", 21);
  Conn->Update(Other);
  ASSERT_EQ(ValueOf(Kept), 21);

  auto Mine = TagFrom("c1000.temp");
  // Allocation reloaded by a new program.
  Ctl->ChangeProgram(std::string(kTestAlcText));
  Ctl->SetValue("temp", 21);
  Now += 5001;
  Conn->Update(Group);
  Conn->Update(Group);
  ASSERT_NE(Kept->Variable(), Mine->Variable());
  EXPECT_EQ(ValueOf(Kept), 21);
  // Socket reopened after a failure.
  Ctl->SetFaults({.Silent = true});
  Conn->Comm().SetWaitTime(SilentWait);
  Conn->Update(Group);
  Ctl->ClearFaults();
  Conn->Comm().SetWaitTime(AnswerWait);
  Conn->Update(Group);
  EXPECT_EQ(ValueOf(Kept), 21);
  // The connection itself freed.
  Conn.reset();
  EXPECT_EQ(ValueOf(Kept), 21);
  EXPECT_EQ(Kept->Variable()->Name(), "temp");
}

}  // namespace

namespace {

// The allocation text as a controller's tools may save it: with a UTF-8 or a UTF-16LE
// byte-order mark the tags are bound and read as with plain text, and the list is kept (no
// new download at the next date check).
TEST_F(SimConnection, AllocationTextWithByteOrderMarkIsRead) {
  for (const TextEncoding Encoding :
       {TextEncoding::kPlain, TextEncoding::kUtf8Bom, TextEncoding::kUtf16LeBom}) {
    SCOPED_TRACE(EncodingName(Encoding));
    Ctl->ChangeProgram(EncodeText(kTestAlcText, Encoding));
    Ctl->SetValue("temp", -7);
    Ctl->SetValue("level", 2.5);
    Ctl->SetValue("arr", 9, 1);
    Conn = std::make_shared<ControllerConnection>(NAD);
    Configure(*Conn);
    Group.Clear();
    auto Temp = TagFrom("c1000.temp");
    auto Level = TagFrom("c1000.level");
    auto Element = TagFrom("c1000.arr[1]");
    ReachRun();
    EXPECT_EQ(Conn->VariableList().Count(), 9);
    EXPECT_EQ(ValueOf(Temp), -7);
    EXPECT_EQ(ValueOf(Level), 2.5);
    EXPECT_EQ(ValueOf(Element), 9);

    Now += 5001;
    Conn->Update(Group);  // read, then the date check is due
    Ctl->ResetCounters();
    Conn->Update(Group);
    EXPECT_EQ(Conn->ProgramState(), kStateRun) << Conn->ErrorText();
    EXPECT_EQ(Requests(kReadCode), 1u) << "header only, no download";
  }
}

// A controller whose answers leave 1.5 wait times late: the answer to one attempt arrives
// during the wait of the next attempt or of the next request. Taken for that request's
// answer, a ping's empty answer or a kernel header made a header read look like a missing
// program. Each answer must have the shape its request expects, so the connection reports
// nothing but a time-out on its way and reads the right values in the end. The program is
// small enough that no two requests in a row ask for different data of the same length.
TEST_F(SimConnection, LateAnswersGiveNoFalseErrorText) {
  constexpr int32_t Wait = 100;
  SimController& Slow = Sim.AddController(
      {.NAD = 1001, .AlcText = ";CPU Vemta-2 t\r\n0108 2 1 0 4 global long total\r\n"});
  Slow.SetValue("total", 123456);
  Slow.SetFaults({.DelayMs = Wait * 3 / 2});
  ControllerConnection V(1001);
  Configure(V);
  V.Comm().SetWaitTime(Wait);
  auto Total = TagFrom("c1001.total");
  for (int Update = 0; Update < 5 && V.ProgramState() != kStateRun; ++Update) {
    V.Update(Group);
    const std::string Error = V.FailureText();
    EXPECT_TRUE(Error.empty() || Error == "PLC not responding!" || Error == "Cannot read values!")
        << V.ErrorText();
    if (!Error.empty()) {
      EXPECT_NE(V.ErrorReason().find("no answer within"), std::string::npos) << V.ErrorText();
    }
  }
  ASSERT_EQ(V.ProgramState(), kStateRun) << V.ErrorText();
  EXPECT_EQ(ValueOf(Total), 123456);
}

}  // namespace
