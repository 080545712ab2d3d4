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
    conn_->Update(group_);
    ASSERT_EQ(conn_->ProgramState(), kStateRun) << conn_->FailureText();
  }
  uint64_t Requests(uint8_t command) const { return ctl_->RequestCount(command); }
};

TEST_F(SimConnection, FreshConnectionReachesRunInOnePassWithTheAllocationLoaded) {
  ctl_->SetValue("temp", -5);
  ctl_->SetValue("level", 21.5);
  ctl_->SetValue("arr", 7, 2);
  auto temp = TagFrom("c1000.temp");
  auto level = TagFrom("c1000.level");
  auto element = TagFrom("c1000.arr[2]");
  auto missing = TagFrom("c1000.missing");
  auto other = TagFrom("c1001.temp");

  ReachRun();
  EXPECT_EQ(conn_->FailureText(), "");
  EXPECT_TRUE(conn_->SockOK() && conn_->PingOK() && conn_->ModelOK() && conn_->ProgramOK() &&
              conn_->AlcOK() && conn_->RunOK());
  EXPECT_EQ(conn_->VariableList().Count(), 9);  // globals, the array as three elements
  EXPECT_EQ(conn_->IP(), "127.0.0.1");          // learnt from the answer to the broadcast
  EXPECT_EQ(conn_->ProgramDate(), FormatProgramDate(ctl_->TransferDate()));
  EXPECT_EQ(conn_->LastProgramCheckTimestamp(), now_);

  EXPECT_EQ(ValueOf(temp), -5);
  EXPECT_EQ(ValueOf(level), 21.5);
  EXPECT_EQ(ValueOf(element), 7);
  EXPECT_FALSE(missing->Variable());  // no error of the connection
  EXPECT_FALSE(other->Variable());
  EXPECT_EQ(Requests(kPing), 1u);
  EXPECT_EQ(Requests(kReadStatus), 1u);
  EXPECT_EQ(Requests(kReadRandom), 1u);
  EXPECT_EQ(Requests(kWriteRandom), 0u);
}

TEST_F(SimConnection, ProgramIsCheckedAgainOnlyAfterFiveSeconds) {
  // Chosen so that the clock wraps between the checks.
  now_ = 0xFFFFE000;
  auto temp = TagFrom("c1000.temp");
  ReachRun();
  const ControllerVariablePtr loaded = conn_->VariableList()[2];
  const struct {
    uint32_t advance;
    ConnectionState after;
    uint64_t code_reads, status_reads;
  } steps[] = {
      {5000, kStateRun, 0, 0},     // within 5000 ms: straight to the exchanges
      {1, kStateCheckDate, 0, 0},  // 5001 ms: read first, date check next time
      {1, kStateRun, 1, 1},        // the date check (one header block) and the running check
      {4000, kStateRun, 0, 0},
  };
  int step = 0;
  for (const auto& s : steps) {
    now_ += s.advance;
    ctl_->ResetCounters();
    ctl_->SetValue("temp", step);
    conn_->Update(group_);
    EXPECT_EQ(conn_->ProgramState(), s.after) << "step " << step;
    EXPECT_EQ(Requests(kReadCode), s.code_reads) << "step " << step;
    EXPECT_EQ(Requests(kReadStatus), s.status_reads) << "step " << step;
    EXPECT_EQ(Requests(kReadRandom), 1u) << "step " << step;
    EXPECT_EQ(Requests(kPing) + Requests(kReadKernelHeader), 0u) << "step " << step;
    EXPECT_EQ(ValueOf(temp), step) << "step " << step;
    ++step;
  }
  EXPECT_EQ(conn_->VariableList()[2], loaded);  // an unchanged program is not downloaded again
}

TEST_F(SimConnection, ProgramsTransferredFrom2044OnAreNotDownloadedAtEveryCheck) {
  SimController& late = sim_.AddController(
      {.nad = 1001,
       .alc_text = kTestAlcText,
       .transfer_date = ((64u << 9 | 3u << 5 | 1u) << 16) | (8u << 11)});  // 2044-03-01 08:00
  ControllerConnection v(1001);
  Configure(v);
  TagFrom("c1001.temp");
  v.Update(group_);
  ASSERT_EQ(v.ProgramState(), kStateRun) << v.FailureText();
  EXPECT_EQ(v.ProgramDate(), "2044-03-01 08:00:00");
  const ControllerVariablePtr loaded = v.VariableList()[0];
  for (int check = 0; check < 2; ++check) {
    now_ += 5001;
    v.Update(group_);  // read, then kStateCheckDate
    late.ResetCounters();
    v.Update(group_);
    EXPECT_EQ(v.ProgramState(), kStateRun);
    EXPECT_EQ(late.RequestCount(kReadCode), 1u) << "header only, no download";
  }
  EXPECT_EQ(v.VariableList()[0], loaded);
}

// The controller switched off, seen from a fresh connection and from one in kStateRun.
TEST_F(SimConnection, SilentControllerEndsInSocketInitWithTagsUnbound) {
  for (bool from_run : {false, true}) {
    SCOPED_TRACE(from_run ? "from psRun" : "from psSocketInit");
    ctl_->ClearFaults();
    conn_ = std::make_shared<ControllerConnection>(kNad);
    Configure(*conn_);
    group_.Clear();
    auto temp = TagFrom("c1000.temp");
    auto other = TagFrom("c1001.temp");
    other->SetVariable(std::make_shared<ControllerVariable>());  // another NAD's binding stays
    if (from_run) ReachRun();
    ASSERT_EQ(temp->Variable() != nullptr, from_run);

    ctl_->SetFaults({.silent = true});
    ctl_->ResetCounters();
    conn_->Client().SetWaitTime(kSilentWait);
    std::vector<std::string> seen;  // the error texts as the waits saw them
    conn_->Client().SetPumpHook([&] {
      if (seen.empty() || seen.back() != conn_->FailureText()) seen.push_back(conn_->FailureText());
    });
    conn_->Update(group_);

    EXPECT_EQ(conn_->FailureText(), "PLC not responding!");
    EXPECT_EQ(conn_->ErrorText(), "PLC not responding! (no answer within 30 ms, 4 attempts)");
    EXPECT_EQ(conn_->ProgramState(), kStateSocketInit);
    EXPECT_FALSE(temp->Variable());
    EXPECT_TRUE(other->Variable());
    EXPECT_EQ(conn_->LastProgramCheckTimestamp(), 0u);
    EXPECT_EQ(conn_->RetryCounter(), 0);
    if (from_run) {
      // Three reads of four attempts, then one ping of four attempts.
      EXPECT_EQ(Requests(kReadRandom), 12u);
      EXPECT_EQ(Requests(kPing), 4u);
      EXPECT_EQ(seen, (std::vector<std::string>{"", "Cannot read values!"}));
      EXPECT_TRUE(conn_->SockOK());  // flags of the second attempt
      EXPECT_FALSE(conn_->PingOK());
    } else {
      EXPECT_EQ(Requests(kPing), 8u);  // two full attempts
      EXPECT_EQ(Requests(kReadRandom), 0u);
    }

    // Back on: the next update starts from the socket and reads again; the text stays.
    ctl_->ClearFaults();
    conn_->Client().SetWaitTime(kAnswerWait);
    ctl_->SetValue("temp", 12);
    conn_->Update(group_);
    EXPECT_EQ(conn_->ProgramState(), kStateRun);
    EXPECT_EQ(ValueOf(temp), 12);
    EXPECT_EQ(conn_->FailureText(), "PLC not responding!");
  }
}

struct FailureCase {
  const char* name;
  std::function<void(SimController&)> break_sim;
  const char* failure_text;
  const char* reason;  // what the program log adds in brackets
  // The flag of the failing check; those of the checks before it are true.
  bool (ControllerConnection::*failing)() const;
};

class SimConnectionFailure : public SimConnection,
                             public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SimConnectionFailure, FailingStepGivesItsTextAndTwoAttempts) {
  const FailureCase& c = GetParam();
  c.break_sim(*ctl_);
  auto temp = TagFrom("c1000.temp");
  temp->SetVariable(std::make_shared<ControllerVariable>());  // bound before: unbound after
  conn_->Update(group_);
  EXPECT_EQ(conn_->FailureText(), c.failure_text);
  EXPECT_EQ(conn_->ErrorText(), std::string(c.failure_text) + " (" + c.reason + ")");
  EXPECT_EQ(conn_->ProgramState(), kStateSocketInit);
  EXPECT_FALSE(temp->Variable());
  EXPECT_FALSE(((*conn_).*c.failing)());
  EXPECT_EQ(Requests(kPing), 2u);  // each attempt starts from the socket

  bool (ControllerConnection::*const order[])()
      const = {&ControllerConnection::SockOK,  &ControllerConnection::PingOK,
               &ControllerConnection::ModelOK, &ControllerConnection::ProgramOK,
               &ControllerConnection::AlcOK,   &ControllerConnection::RunOK};
  for (auto flag : order) {
    if (flag == c.failing) break;
    EXPECT_TRUE(((*conn_).*flag)());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SimConnectionFailure,
    ::testing::Values(
        FailureCase{"Model5",
                    [](SimController& C) {
                      C.SetAnswerOverride(kReadKernelHeader, kAcknowledge, [] {
                        std::vector<uint8_t> H(KernelHeader::kWireSize);
                        H[16] = 5;  // model
                        return H;
                      }());
                    },
                    "PLC model not supported!", "model 5", &ControllerConnection::ModelOK},
        FailureCase{"InvalidCodeHeader",
                    [](SimController& C) { C.SetCodeShape({.header_empty = 1}); },
                    "PLC has no program!", "code header with empty 1, magic 31416",
                    &ControllerConnection::ProgramOK},
        FailureCase{"WrongHeaderMagic",
                    [](SimController& C) { C.SetCodeShape({.header_magic = 31415}); },
                    "PLC has no program!", "code header with empty 0, magic 31415",
                    &ControllerConnection::ProgramOK},
        FailureCase{"NoAlcZip", [](SimController& C) { C.SetCodeShape({.alc_name = "alc.zi"}); },
                    "ALC data not found!", "no file alc.zip in the file table",
                    &ControllerConnection::AlcOK},
        FailureCase{"ArchiveEntryWithBadCrc",
                    [](SimController& C) { C.SetCodeShape({.corrupt_archive_crc = true}); },
                    "ALC data not found!", "alc.zip holds no allocation text",
                    &ControllerConnection::AlcOK},
        FailureCase{"PLCStopped", [](SimController& C) { C.SetStatus(1, 0); }, "PLC not running!",
                    "system status 1, PLC status 0", &ControllerConnection::RunOK}),
    [](const auto& Info) { return std::string(Info.param.name); });

TEST_F(SimConnection, ThreeRefusedReadsInEachAttempt) {
  ctl_->SetAnswerOverride(kReadRandom, kBadParameter, {});
  TagFrom("c1000.temp");
  conn_->Update(group_);
  EXPECT_EQ(conn_->FailureText(), "Cannot read values!");
  EXPECT_EQ(Requests(kReadRandom), 2u * 3u * 4u);
  EXPECT_TRUE(conn_->RunOK());  // reached kStateRun in the second attempt, then failed there
}

TEST_F(SimConnection, SocketThatCannotBeBoundSendsNothing) {
  UdpSocket blocker;
  blocker.SetBinding("127.0.0.1", 0);
  blocker.Activate();
  conn_->Client().SetLocalPort(blocker.BindingPort());
  auto temp = TagFrom("c1000.temp");
  temp->SetVariable(std::make_shared<ControllerVariable>());
  conn_->Update(group_);
  EXPECT_EQ(conn_->FailureText(), "Cannot open socket!");
  EXPECT_EQ(conn_->ErrorText(),
            "Cannot open socket! (bind 127.0.0.1:" + std::to_string(blocker.BindingPort()) +
                ": Address already in use)");
  EXPECT_EQ(conn_->ProgramState(), kStateSocketInit);
  EXPECT_FALSE(conn_->SockOK());
  EXPECT_FALSE(temp->Variable());
  EXPECT_EQ(ctl_->TotalRequests(), 0u);
}

TEST_F(SimConnection, FailedReadRepeatsTheWholeExchangeWithinTheCall) {
  auto count = TagFrom("c1000.count=77");
  auto temp = TagFrom("c1000.temp");
  ReachRun();
  count->SetWriteValue("78");
  count->SetWriteReq(true);
  ctl_->SetValue("temp", 3);
  ctl_->ResetCounters();
  // One attempt per exchange: write, refused read, write again, read. The override goes
  // once the repeated write is out, so the refused read has surely met it and the second
  // read surely not.
  conn_->Client().SetRetries(0);
  ctl_->SetAnswerOverride(kReadRandom, kBadParameter, {});
  int sent = 0;
  conn_->Client().SetOnSend([&] {
    if (++sent == 3) ctl_->ClearAnswerOverrides();
  });
  conn_->Update(group_);
  EXPECT_EQ(conn_->ProgramState(), kStateRun);
  EXPECT_EQ(conn_->RetryCounter(), 0);
  EXPECT_EQ(Requests(kWriteRandom), 2u);  // sent again with the value it holds
  EXPECT_EQ(Requests(kReadRandom), 2u);
  EXPECT_EQ(*ctl_->Value("count"), 78);
  EXPECT_FALSE(count->WriteReq());
  EXPECT_EQ(ValueOf(temp), 3);
}

TEST_F(SimConnection, NewProgramIsPickedUpAtTheNextDateCheck) {
  auto temp = TagFrom("c1000.temp");
  ctl_->SetValue("temp", 5);
  ReachRun();
  EXPECT_EQ(ValueOf(temp), 5);
  const std::string old_date = conn_->ProgramDate();

  // temp moves to 0x0300; the old address now holds something else.
  std::string moved = kTestAlcText;
  moved.replace(moved.find("0104 2 1 0 2 global int temp"), 28, "0300 2 1 0 2 global int temp");
  ctl_->ChangeProgram(moved);
  ctl_->SetValue("temp", 33);
  ctl_->WriteDataMemory(0x0104, {0x11, 0x00});

  conn_->Update(group_);  // within 5 s: still the old address
  EXPECT_EQ(ValueOf(temp), 0x11);
  now_ += 5001;
  conn_->Update(group_);  // reads, then the date check is due
  EXPECT_EQ(conn_->ProgramState(), kStateCheckDate);
  ctl_->ResetCounters();
  conn_->Update(group_);
  EXPECT_EQ(conn_->ProgramState(), kStateRun);
  EXPECT_EQ(ValueOf(temp), 33);
  EXPECT_NE(conn_->ProgramDate(), old_date);
  EXPECT_GT(Requests(kReadCode), 1u);  // the archive was downloaded
  EXPECT_EQ(Requests(kPing), 0u);      // without reopening the socket
}

TEST_F(SimConnection, BadAllocationLineLeavesUpdateAndIsDownloadedAgain) {
  std::string broken = kTestAlcText;
  broken += "0130 2 1 0 2 global nosuchtype broken\r\n";
  ctl_->ChangeProgram(broken);
  auto temp = TagFrom("c1000.temp");
  EXPECT_THROW(conn_->Update(group_), AlcParseError);
  EXPECT_EQ(conn_->ProgramState(), kStateReadAlc);
  EXPECT_EQ(conn_->VariableList().Count(), 9);  // the lines before the bad one
  EXPECT_FALSE(temp->Variable());

  ctl_->ResetCounters();
  EXPECT_THROW(conn_->Update(group_), AlcParseError);
  EXPECT_GT(Requests(kReadCode), 1u);  // downloaded again, not from the socket
  EXPECT_EQ(Requests(kPing), 0u);

  ctl_->ChangeProgram(std::string(kTestAlcText));
  ctl_->SetValue("temp", 4);
  conn_->Update(group_);
  EXPECT_EQ(conn_->ProgramState(), kStateRun);
  EXPECT_EQ(ValueOf(temp), 4);
}

TEST_F(SimConnection, WriteOnlyGroupWritesAndReadsNothing) {
  auto count = TagFrom("c1000.count=77");
  auto level = TagFrom("c1000.level=-2.5");
  for (const auto& t : group_) t->SetReadReq(false);
  conn_->Update(group_);
  EXPECT_EQ(conn_->ProgramState(), kStateRun);
  EXPECT_EQ(*ctl_->Value("count"), 77);
  EXPECT_EQ(*ctl_->Value("level"), -2.5);
  EXPECT_FALSE(count->WriteReq());
  EXPECT_FALSE(level->WriteReq());
  EXPECT_EQ(Requests(kWriteRandom), 1u);
  EXPECT_EQ(Requests(kReadRandom), 0u);  // an empty selection reads as success

  // Nothing pending and nothing to read: no traffic at all.
  ctl_->ResetCounters();
  conn_->Update(group_);
  EXPECT_EQ(ctl_->TotalRequests(), 0u);
}

TEST_F(SimConnection, ResetWriteOfZeroThenReadShowsTheControllerValue) {
  ctl_->SetValue("flag", 1);
  auto flag = TagFrom("c1000.flag=0");
  ReachRun();
  EXPECT_EQ(*ctl_->Value("flag"), 0);
  EXPECT_EQ(ValueOf(flag), 0);
  EXPECT_FALSE(flag->WriteReq());

  ctl_->SetValue("flag", 1);  // set again by the program: read, not written over
  conn_->Update(group_);
  EXPECT_EQ(ValueOf(flag), 1);
  EXPECT_EQ(Requests(kWriteRandom), 1u);
}

TEST_F(SimConnection, TagsBindToTheControllersVariablesByNameAndElement) {
  for (int i = 0; i < 3; ++i) ctl_->SetValue("arr", 10 + i, i);
  ctl_->SetValue("temp", -7);
  auto temp_a = TagFrom("c1000.temp");
  auto temp_b = TagFrom("c1000.temp");
  auto out_of_range = TagFrom("c1000.arr[3]");
  auto plain = TagFrom("c1000.arr");
  auto second = TagFrom("c1000.arr[1]");
  auto local = TagFrom("c1000.tmp");
  auto wrong_case = TagFrom("c1000.Temp");
  ReachRun();
  EXPECT_EQ(temp_a->Variable(), temp_b->Variable());
  EXPECT_EQ(ValueOf(temp_a), -7);
  EXPECT_EQ(ValueOf(temp_b), -7);
  EXPECT_FALSE(out_of_range->Variable());
  EXPECT_EQ(ValueOf(plain), 10);
  EXPECT_EQ(plain->Variable()->ArrayIndex(), 0);
  EXPECT_EQ(ValueOf(second), 11);
  EXPECT_FALSE(local->Variable());
  EXPECT_FALSE(wrong_case->Variable());
  EXPECT_EQ(conn_->SelectedVarList().Count(), 4);
}

// Variables the connection lets go of stay readable for tags that still refer to them,
// until those tags are bound again; the sanitizer build proves nothing freed is reached.
TEST_F(SimConnection, DiscardedVariablesStayValidForTagsOfOtherGroups) {
  TagGroup other;
  auto kept = TagFrom("c1000.temp", &other);
  ctl_->SetValue("temp", 21);
  conn_->Update(other);
  ASSERT_EQ(ValueOf(kept), 21);

  auto mine = TagFrom("c1000.temp");
  // Allocation reloaded by a new program.
  ctl_->ChangeProgram(std::string(kTestAlcText));
  ctl_->SetValue("temp", 21);
  now_ += 5001;
  conn_->Update(group_);
  conn_->Update(group_);
  ASSERT_NE(kept->Variable(), mine->Variable());
  EXPECT_EQ(ValueOf(kept), 21);
  // Socket reopened after a failure.
  ctl_->SetFaults({.silent = true});
  conn_->Client().SetWaitTime(kSilentWait);
  conn_->Update(group_);
  ctl_->ClearFaults();
  conn_->Client().SetWaitTime(kAnswerWait);
  conn_->Update(group_);
  EXPECT_EQ(ValueOf(kept), 21);
  // The connection itself freed.
  conn_.reset();
  EXPECT_EQ(ValueOf(kept), 21);
  EXPECT_EQ(kept->Variable()->Name(), "temp");
}

}  // namespace

namespace {

// The allocation text as a controller's tools may save it: with a UTF-8 or a UTF-16LE
// byte-order mark the tags are bound and read as with plain text, and the list is kept (no
// new download at the next date check).
TEST_F(SimConnection, AllocationTextWithByteOrderMarkIsRead) {
  for (const TextEncoding encoding :
       {TextEncoding::kPlain, TextEncoding::kUtf8Bom, TextEncoding::kUtf16LeBom}) {
    SCOPED_TRACE(EncodingName(encoding));
    ctl_->ChangeProgram(EncodeText(kTestAlcText, encoding));
    ctl_->SetValue("temp", -7);
    ctl_->SetValue("level", 2.5);
    ctl_->SetValue("arr", 9, 1);
    conn_ = std::make_shared<ControllerConnection>(kNad);
    Configure(*conn_);
    group_.Clear();
    auto temp = TagFrom("c1000.temp");
    auto level = TagFrom("c1000.level");
    auto element = TagFrom("c1000.arr[1]");
    ReachRun();
    EXPECT_EQ(conn_->VariableList().Count(), 9);
    EXPECT_EQ(ValueOf(temp), -7);
    EXPECT_EQ(ValueOf(level), 2.5);
    EXPECT_EQ(ValueOf(element), 9);

    now_ += 5001;
    conn_->Update(group_);  // read, then the date check is due
    ctl_->ResetCounters();
    conn_->Update(group_);
    EXPECT_EQ(conn_->ProgramState(), kStateRun) << conn_->ErrorText();
    EXPECT_EQ(Requests(kReadCode), 1u) << "header only, no download";
  }
}

// A controller whose answers leave 1.5 wait times late: the answer to one attempt arrives
// during the wait of the next attempt or of the next request. Taken for that request's
// answer, a ping's empty answer or a kernel header made a header read look like a missing
// program, and the answer to one read gave its values to the next. Each answer must have
// the shape its request expects, and a read expects a length no attempt before it has
// expected for a while: the connection reports nothing but time-outs and late answers, and
// the tag stays unread instead of taking a value that was asked for before. (The other
// requests are the same request repeated; the program is small enough that no two requests
// in a row ask for different data of the same length.)
TEST_F(SimConnection, LateAnswersGiveNoFalseErrorTextAndNoValue) {
  constexpr int32_t kWait = 100;
  SimController& slow = sim_.AddController(
      {.nad = 1001, .alc_text = ";CPU Vemta-2 t\r\n0108 2 1 0 4 global long total\r\n"});
  slow.SetValue("total", 123456);
  slow.SetFaults({.delay_ms = kWait * 3 / 2});
  ControllerConnection v(1001);
  Configure(v);
  v.Client().SetWaitTime(kWait);
  auto total = TagFrom("c1001.total");
  for (int update = 0; update < 2; ++update) {
    v.Update(group_);
    const std::string error = v.FailureText();
    EXPECT_TRUE(error.empty() || error == "PLC not responding!" || error == "Cannot read values!")
        << v.ErrorText();
    if (!error.empty()) {
      EXPECT_TRUE(v.ErrorReason().starts_with("no answer within") ||
                  v.ErrorReason().starts_with("only late answers to earlier requests within"))
          << v.ErrorText();
    }
    EXPECT_EQ(total->Variable(), nullptr);
  }
  EXPECT_EQ(v.ErrorText(),
            "Cannot read values! (only late answers to earlier requests within 100 ms, 4 "
            "attempts)");
}

}  // namespace
