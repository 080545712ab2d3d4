// Pollers against the simulator: jobs in order on one controller, a silent controller
// answered at once and probed in the background, stops that do not wait out a
// controller, and the status a front end reads.

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "polling/PollerPool.h"
#include "polling/RequestReader.h"
#include "protocol/QLinkCodec.h"
#include "tests/common/WaitUntil.h"
#include "tests/integration/ClientSimFixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class ControllerPollerSim : public ClientSimFixture {
 protected:
  void TearDown() override {
    pool_.Clear();
    ClientSimFixture::TearDown();
  }

  // A controller of the pool bound to loopback and the simulator's port.
  ControllerPoller& Add(int32_t nad, int32_t wait_ms, ControllerPoller::Timing timing = Fast()) {
    pool_.AddController(nad, {.password = "", .adapter = "lo", .trace_folder = ""});
    ControllerPoller& poller = *pool_.Poller(nad);
    poller.Connection().SetPort(sim_.Port());
    poller.Connection().Client().SetWaitTime(wait_ms);
    poller.SetTiming(timing);
    return poller;
  }
  static ControllerPoller::Timing Fast() {
    ControllerPoller::Timing t;
    t.probe_interval = milliseconds(20);
    t.slow_probe_interval = milliseconds(100);
    return t;
  }
  int List(int32_t nad, std::initializer_list<const char*> texts) {
    TagGroup tags;
    for (const char* t : texts) tags.Add(std::make_shared<Tag>(t));
    return pool_.AddTagList(nad, tags);
  }
  // Waits for the next result on the pool's descriptor, as the front ends do.
  bool Next(ControllerResult& result, int timeout_ms = 5000) {
    const auto end = Clock::now() + milliseconds(timeout_ms);
    while (!pool_.TakeResult(result)) {
      const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fd{pool_.ResultHandle(), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left));
    }
    return true;
  }
  ControllerStatus StatusOf(int32_t nad) const {
    for (const ControllerStatus& s : pool_.Status()) {
      if (s.nad == nad) return s;
    }
    return {};
  }
  bool WaitForState(int32_t nad, ControllerState state, int timeout_ms = 5000) {
    return WaitUntil([&] { return StatusOf(nad).state == state; }, milliseconds(timeout_ms),
                     milliseconds(5));
  }
  // Posts a read until the controller answers it.
  bool ReadUntilAnswered(int32_t nad, int list, ControllerResult& result, int timeout_ms = 5000) {
    const auto end = Clock::now() + milliseconds(timeout_ms);
    do {
      pool_.Post(nad, {ControllerJob::Kind::kRead, list, -1, ++ticket_});
      if (!Next(result) || result.ok) return result.ok;
      std::this_thread::sleep_for(milliseconds(10));
    } while (Clock::now() < end);
    return false;
  }

  // Until the first probe has found the controller, a request is answered at once
  // with its tags unread.
  bool WaitForRequestAnswer(const std::string& request, const std::string& answer) {
    const auto end = Clock::now() + milliseconds(5000);
    while (ReadRequestString(pool_, request, kAnswerText, {}, milliseconds(5000)).text != answer) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
  }

  PollerPool pool_;
  uint64_t ticket_ = 0;
};

TEST_F(ControllerPollerSim, ReadsValuesAndAcknowledgesATriggerAfterTheDataRead) {
  Add(kNad, kAnswerWait);
  const int data = List(kNad, {"c1000.temp", "c1000.arr[2]", "c1000.nothere"});
  const int triggers = List(kNad, {"c1000.a", "c1000.flag"});
  pool_.Start();
  ctl_->SetValue("temp", -12);
  ctl_->SetValue("arr", 9, 2);
  ctl_->SetValue("flag", 1);

  ControllerResult r;
  ASSERT_TRUE(ReadUntilAnswered(kNad, triggers, r));
  ASSERT_EQ(r.values.size(), 2u);
  ASSERT_TRUE(r.values[1].has_value());
  EXPECT_EQ(r.values[1]->ToDouble(), 1);

  // The data read and the acknowledgement are queued at once; the poller keeps
  // their order, so the data is read while the flag is still set.
  pool_.Post(kNad, {ControllerJob::Kind::kRead, data, -1, 100});
  pool_.Post(kNad, {ControllerJob::Kind::kResetTrigger, triggers, 1, 101});
  ASSERT_TRUE(Next(r));
  EXPECT_EQ(r.ticket, 100u);
  EXPECT_TRUE(r.ok);
  ASSERT_EQ(r.values.size(), 3u);
  EXPECT_EQ(r.values[0]->ToDouble(), -12);
  EXPECT_EQ(r.values[1]->ToDouble(), 9);
  EXPECT_FALSE(r.values[2].has_value()) << "not a variable of the controller";
  ASSERT_TRUE(Next(r));
  EXPECT_EQ(r.ticket, 101u);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(ctl_->Value("flag"), 0.0);

  const ControllerStatus s = StatusOf(kNad);
  EXPECT_EQ(s.state, ControllerState::kRunning);
  EXPECT_GE(s.reads, 3);
  EXPECT_GE(s.round_trip_us, 0);
  EXPECT_NE(s.last_good_answer, std::chrono::system_clock::time_point{});
}

// A controller that does not answer costs its jobs nothing: they come back at once
// with every tag unread and no request sent, while single pings probe it. The first
// answer to a probe brings it back.
TEST_F(ControllerPollerSim, SilentControllerIsAnsweredAtOnceAndProbedUntilItAnswers) {
  ctl_->SetFaults({.silent = true});
  ControllerPoller::Timing slow = Fast();
  slow.probe_interval = milliseconds(60000);  // one probe in this test, until the fault ends
  Add(kNad, 50, slow);
  const int list = List(kNad, {"c1000.temp"});
  pool_.Start();
  ASSERT_TRUE(WaitForState(kNad, ControllerState::kDown));
  EXPECT_EQ(StatusOf(kNad).last_error, "PLC not responding! (no answer within 50 ms)");

  for (int i = 0; i < 3; ++i) {
    const auto posted = Clock::now();
    pool_.Post(kNad, {ControllerJob::Kind::kRead, list, -1, 7});
    ControllerResult r;
    ASSERT_TRUE(Next(r, 0)) << "answered when posted";
    EXPECT_LT(Clock::now() - posted, milliseconds(50));
    EXPECT_FALSE(r.ok);
    ASSERT_EQ(r.values.size(), 1u);
    EXPECT_FALSE(r.values[0].has_value());
  }
  EXPECT_EQ(ctl_->RequestCount(kReadRandom), 0u);
  // One ping, without retries.
  EXPECT_EQ(ctl_->RequestCount(kPing), 1u);
  EXPECT_EQ(StatusOf(kNad).read_errors, 3);

  pool_.Clear();
  ctl_->ClearFaults();
  ctl_->SetFaults({.silent = true});
  Add(kNad, 50);  // probes every 20 ms
  const int again = List(kNad, {"c1000.temp"});
  pool_.Start();
  ASSERT_TRUE(WaitForState(kNad, ControllerState::kDown));
  ctl_->SetValue("temp", 33);
  ctl_->ClearFaults();
  ControllerResult r;
  ASSERT_TRUE(ReadUntilAnswered(kNad, again, r, 3000));
  EXPECT_EQ(r.values[0]->ToDouble(), 33);
  EXPECT_EQ(StatusOf(kNad).state, ControllerState::kRunning);
}

// A controller that stops answering in the middle of its job: the job fails with
// the connection's own texts and the controller is down.
TEST_F(ControllerPollerSim, ControllerFallingSilentGoesDownWithTheConnectionsText) {
  Add(kNad, kSilentWait);
  const int list = List(kNad, {"c1000.temp"});
  pool_.Start();
  ControllerResult r;
  ASSERT_TRUE(ReadUntilAnswered(kNad, list, r));
  ctl_->SetFaults({.silent = true});
  pool_.Post(kNad, {ControllerJob::Kind::kRead, list, -1, 9});
  ASSERT_TRUE(Next(r));
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.values[0].has_value());
  EXPECT_EQ(StatusOf(kNad).state, ControllerState::kDown);
  EXPECT_EQ(StatusOf(kNad).last_error.rfind("PLC not responding! (", 0), 0u)
      << StatusOf(kNad).last_error;
}

// Stop must not wait out a controller: neither the probe of a silent one nor the
// retries of one that fell silent in the middle of a job.
TEST_F(ControllerPollerSim, StopCancelsTheWaitsAtOnce) {
  SimController& silent = sim_.AddController({.nad = 2000, .alc_text = kTestAlcText});
  silent.SetFaults({.silent = true});
  Add(kNad, 10000);
  Add(2000, 10000);
  const int list = List(kNad, {"c1000.temp"});
  pool_.Start();
  ControllerResult r;
  ASSERT_TRUE(ReadUntilAnswered(kNad, list, r));
  ctl_->SetFaults({.silent = true});
  pool_.Post(kNad, {ControllerJob::Kind::kRead, list, -1, 9});
  // Controller 1000's job is in its first wait, controller 2000's first probe too.
  std::this_thread::sleep_for(milliseconds(100));
  const auto start = Clock::now();
  pool_.Clear();
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
}

TEST_F(ControllerPollerSim, UnknownAdapterGetsNoPollerAndItsJobsFail) {
  pool_.AddController(kNad, {.password = "", .adapter = "nosuch0", .trace_folder = ""});
  EXPECT_TRUE(pool_.HasController(kNad));
  EXPECT_EQ(pool_.Poller(kNad), nullptr);
  pool_.Start();
  pool_.Post(kNad, {ControllerJob::Kind::kRead, 0, -1, 3});
  ControllerResult r;
  ASSERT_TRUE(Next(r, 0));
  EXPECT_FALSE(r.ok);
  const std::vector<ControllerStatus> status = pool_.Status();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].state, ControllerState::kDown);
  EXPECT_EQ(status[0].last_error, "Network adapter nosuch0 not found!");
  EXPECT_EQ(status[0].read_errors, 1);
  pool_.Clear();
  EXPECT_FALSE(pool_.HasController(kNad));
  EXPECT_TRUE(pool_.Status().empty());
}

TEST_F(ControllerPollerSim, UnreadableAllocationIsAFailedJobWithItsReason) {
  ctl_->ChangeProgram(std::string(kTestAlcText) + "garbage line\r\n");
  Add(kNad, kAnswerWait);
  const int list = List(kNad, {"c1000.temp"});
  pool_.Start();
  // Jobs are answered at once until the first probe has found the controller.
  ControllerResult r;
  const auto end = Clock::now() + milliseconds(5000);
  do {
    pool_.Post(kNad, {ControllerJob::Kind::kRead, list, -1, 1});
    ASSERT_TRUE(Next(r));
  } while (StatusOf(kNad).last_error.empty() && Clock::now() < end);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(StatusOf(kNad).state, ControllerState::kDown);
  EXPECT_EQ(StatusOf(kNad).last_error, "Error parsing ALC data on line 10");
}

TEST_F(ControllerPollerSim, CycleVerdictsAreCounted) {
  Add(kNad, kAnswerWait);
  pool_.Start();
  pool_.NoteLate(kNad);
  pool_.NoteSkipped(kNad);
  pool_.NoteSkipped(kNad);
  EXPECT_EQ(StatusOf(kNad).read_errors, 1);
  EXPECT_EQ(StatusOf(kNad).skipped_jobs, 2);
}

// Request strings from outside go through the pollers of the load: values as value
// texts, nothing written, no controller made for a NAD the configuration does not name.
TEST_F(ControllerPollerSim, RequestStringsAreReadThroughThePollersOfTheLoadOnly) {
  Add(kNad, kAnswerWait);
  List(kNad, {"c1000.temp"});
  pool_.Start();
  ctl_->SetValue("temp", -12);
  ctl_->SetValue("arr", 9, 2);
  ASSERT_TRUE(WaitForRequestAnswer("c1000.temp", "c1000.temp=-12"));

  using Outcome = RequestAnswer::Outcome;
  struct Case {
    const char* request;
    AnswerFormat format;
    Outcome outcome;
    const char* text;
  } const cases[] = {
      {"c1000.temp&c1000.arr[2]&c1000.nothere", kAnswerText, Outcome::kAnswered,
       "c1000.temp=-12&c1000.arr[2]=9&c1000.nothere=?"},
      // Tags of a controller the load does not have are left out.
      {"c1000.temp&c2000.temp", kAnswerText, Outcome::kAnswered, "c1000.temp=-12"},
      {"c1000.temp", kAnswerXml, Outcome::kAnswered,
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<data>\r\n"
       "<var><name>c1000.temp</name><value>-12</value></var>\r\n</data>"},
      {"c2000.temp", kAnswerText, Outcome::kNoTag,
       "the request string names no tag of a controller this logger reads"},
      {"nothing&at all", kAnswerText, Outcome::kNoTag,
       "the request string names no tag of a controller this logger reads"},
      {"c1000.temp&c1000.temp=5", kAnswerText, Outcome::kWrites, "c1000.temp writes a value"},
  };
  for (const Case& c : cases) {
    const RequestAnswer answer =
        ReadRequestString(pool_, c.request, c.format, {}, milliseconds(5000));
    EXPECT_EQ(answer.outcome, c.outcome) << c.request;
    EXPECT_EQ(answer.text, c.text) << c.request;
  }
  EXPECT_EQ(ctl_->Value("temp"), -12.0) << "a refused request wrote its value";
  EXPECT_FALSE(pool_.HasController(2000));
  EXPECT_EQ(StatusOf(kNad).reads, 0) << "requests are no jobs of the cycle";
}

// Reads from outside wait for the cycle's jobs queued with them, so a client that
// asks fast cannot make a row late.
TEST_F(ControllerPollerSim, CycleJobsGoBeforeRequestStringsQueuedWithThem) {
  Add(kNad, kAnswerWait);
  const int list = List(kNad, {"c1000.temp"});
  pool_.Start();
  ControllerResult r;
  ASSERT_TRUE(ReadUntilAnswered(kNad, list, r));
  ctl_->SetFaults({.delay_ms = 100});

  pool_.Post(kNad, {ControllerJob::Kind::kRead, list, -1, 1});
  std::atomic<bool> read_done{false};
  auto tags = std::make_shared<TagGroup>();
  tags->Add(std::make_shared<Tag>("c1000.temp"));
  ASSERT_TRUE(pool_.ReadOnce(
      kNad, tags, [&read_done](bool, std::vector<std::optional<Variant>>) { read_done = true; }));
  pool_.Post(kNad, {ControllerJob::Kind::kRead, list, -1, 2});
  for (uint64_t ticket : {1u, 2u}) {
    ASSERT_TRUE(Next(r));
    EXPECT_EQ(r.ticket, ticket);
    EXPECT_TRUE(r.ok);
  }
  EXPECT_FALSE(read_done) << "the read from outside went before the cycle's second job";
  EXPECT_TRUE(WaitUntil([&] { return read_done.load(); }, milliseconds(5000)));
}

// A silent controller answers a request at once with unread tags; one that stops
// answering in the middle lets the caller give up, and a Clear then still finds every
// reader told.
TEST_F(ControllerPollerSim, RequestStringOfASilentControllerNeverHangsItsCaller) {
  SimController& silent = sim_.AddController({.nad = 2000, .alc_text = kTestAlcText});
  silent.SetFaults({.silent = true});
  Add(kNad, kAnswerWait);
  Add(2000, 50);
  pool_.Start();
  ASSERT_TRUE(WaitForState(2000, ControllerState::kDown));
  const RequestAnswer down =
      ReadRequestString(pool_, "c2000.temp", kAnswerText, {}, milliseconds(5000));
  EXPECT_EQ(down.outcome, RequestAnswer::Outcome::kAnswered);
  EXPECT_EQ(down.text, "c2000.temp=?");

  ctl_->SetValue("temp", 3);
  ASSERT_TRUE(WaitForRequestAnswer("c1000.temp", "c1000.temp=3"));
  ctl_->SetFaults({.delay_ms = 400});
  const RequestAnswer late =
      ReadRequestString(pool_, "c1000.temp", kAnswerText, {}, milliseconds(50));
  EXPECT_EQ(late.outcome, RequestAnswer::Outcome::kTimedOut);
  EXPECT_EQ(late.text, "a controller did not answer within 50 ms");
  const auto start = Clock::now();
  pool_.Clear();
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
}

// The tags that find no variable are named in the status once per program: after the
// first download, not again at every read or when the same program is downloaded again
// after an outage, and again after a new transfer of the program.
TEST_F(ControllerPollerSim, TagsWithoutVariableAreFoundOncePerProgram) {
  std::atomic<uint32_t> ticks{100000};
  // The outage below costs two rounds of (1 + retries) waits.
  ControllerPoller& poller = Add(kNad, 500);
  poller.Connection().Client().SetRetries(1);
  poller.Connection().SetTickSource([&ticks] { return ticks.load(); });
  const int data = List(kNad, {"c1000.temp", "c1000.tmep", "c1000.arr[3]", "c1000.arr[2]",
                               "c1000.temp[1]", "c1000.tmp", "c1000.tmep"});
  const int triggers = List(kNad, {"c1000.flag", "c1000.falg", "c1000.tmep"});
  pool_.Start();
  const std::vector<std::string> expected = {
      "c1000.tmep: no such variable in the program of c1000",
      "c1000.arr[3]: element out of range (arr has 3 elements)",
      "c1000.temp[1]: element out of range (temp is no array)",
      // A local variable is none a tag can name.
      "c1000.tmp: no such variable in the program of c1000",
      "c1000.falg: no such variable in the program of c1000"};

  ControllerResult r;
  ASSERT_TRUE(ReadUntilAnswered(kNad, data, r));
  EXPECT_EQ(StatusOf(kNad).unbound_tags, expected);
  EXPECT_EQ(StatusOf(kNad).tag_checks, 1);
  ASSERT_TRUE(ReadUntilAnswered(kNad, triggers, r));
  EXPECT_EQ(StatusOf(kNad).tag_checks, 1);

  // An outage: the socket is opened again and the same program downloaded again.
  ctl_->SetFaults({.silent = true});
  pool_.Post(kNad, {ControllerJob::Kind::kRead, data, -1, ++ticket_});
  ASSERT_TRUE(Next(r));
  ASSERT_FALSE(r.ok);
  ctl_->ClearFaults();
  ASSERT_TRUE(ReadUntilAnswered(kNad, data, r));
  EXPECT_EQ(poller.Connection().AllocationLoads(), 2);
  EXPECT_EQ(StatusOf(kNad).tag_checks, 1);

  // A new transfer of the same text is another program; its date is checked at the
  // first read after the check interval.
  ctl_->ChangeProgram();
  ticks += ControllerConnection::kProgramCheckInterval + 1;
  ASSERT_TRUE(ReadUntilAnswered(kNad, data, r));
  ASSERT_TRUE(ReadUntilAnswered(kNad, data, r));
  EXPECT_EQ(StatusOf(kNad).tag_checks, 2);
  EXPECT_EQ(StatusOf(kNad).unbound_tags, expected);
}

}  // namespace
