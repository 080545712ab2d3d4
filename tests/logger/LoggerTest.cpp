#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "logger/Logger.h"
#include "model/TextLines.h"
#include "model/VersionInfo.h"
#include "tests/logger/LoggerFixture.h"

using testing::ElementsAre;
using testing::HasSubstr;

namespace {

const char kAllGroups[] =
    "[General]\nAutorun=1\n"
    "[1s]\nVar1=c1000.g0\n[10s]\nVar1=c1000.g1\n[1min]\nVar1=c1000.g2\n"
    "[10min]\nVar1=c1000.g3\n[1h]\nVar1=c1000.g4\n";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto l : SplitTextLines(text)) out.emplace_back(l);
  return out;
}

}  // namespace

class LoggingCycle : public LoggerFixture {
 protected:
  // The clock time of day in milliseconds.
  void TickAtMs(int64_t ms) {
    TickAt(static_cast<int>(ms / 3600000), static_cast<int>(ms / 60000 % 60),
           static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000));
  }
  static int64_t Ms(int h, int m, int s) { return ((h * 60LL + m) * 60 + s) * 1000; }
  std::vector<std::string> DataLines() const { return Lines(dir_.Read("VemtaNiloLogger.txt")); }
  // Of the answers ready, those of other controllers are held back again.
  void AnswerOnlyFrom(int32_t nad) {
    auto answers = std::move(pool_->ready);
    pool_->ready.clear();
    for (auto& r : answers) (r.nad == nad ? pool_->ready : pool_->held).push_back(std::move(r));
  }
  // A cycle at 10:00:s in which only controller 1000 answers; the others' answers
  // stay held past the deadline, as those of a controller whose poller retries.
  void CycleAnsweredOnlyBy1000(int s) {
    pool_->hold = true;
    TickAt(10, 0, s);
    pool_->Release();
    AnswerOnlyFrom(1000);
    AnswersArrive();
    if (!logger_->CycleRunning()) return;
    At(10, 0, s, 900);
    Advance(900);  // the deadline
  }
  // The late answers come in at 10:00:s.500.
  void LateAnswersAt(int s) {
    At(10, 0, s, 500);
    pool_->Release();
    pool_->hold = false;
    AnswersArrive();
  }
  ControllerStatus Shown(int32_t nad) const {
    for (const ControllerStatus& c : logger_->Status().controllers) {
      if (c.nad == nad) return c;
    }
    return {};
  }
  std::vector<std::string> LogLines() const { return Lines(dir_.Read("VemtaNiloLogger.log")); }
};

TEST_F(LoggingCycle, CountsSixReadsAtTheFullHourThenTwoPerSecond) {
  WriteIni(std::string(kAllGroups) + "[c1000.trig]\nVar1=c1000.b\n");
  At(11, 59, 59);
  Create();
  for (auto n : {"g0", "g1", "g2", "g3", "g4", "trig", "b"}) pool_->AddVar(1000, n);
  int64_t before = logger_->ReadCycles();
  int last_second = 59;
  for (int64_t ms = Ms(11, 59, 59) + 200; ms <= Ms(12, 0, 9) + 800; ms += 200) {
    TickAtMs(ms);
    const int second = static_cast<int>(ms / 1000 % 60);
    const int64_t expected = second == last_second ? 0 : ms == Ms(12, 0, 0) ? 6 : 2;
    EXPECT_EQ(logger_->ReadCycles() - before, expected) << "at ms " << ms;
    before = logger_->ReadCycles();
    last_second = second;
  }
}

TEST_F(LoggingCycle, GroupsFallDueAtTheirClockBoundaries) {
  WriteIni(kAllGroups);
  At(10, 5, 30);
  Create();
  for (auto n : {"g0", "g1", "g2", "g3", "g4"}) pool_->AddVar(1000, n);
  int64_t first_read[5] = {-1, -1, -1, -1, -1};
  for (int64_t ms = Ms(10, 5, 30) + 200; ms <= Ms(11, 0, 0) + 200; ms += 200) {
    TickAtMs(ms);
    for (int g = 0; g < 5; ++g) {
      if (first_read[g] < 0 && Reads(Fixed(g)) > 0) first_read[g] = ms;
    }
  }
  EXPECT_THAT(first_read,
              ElementsAre(Ms(10, 5, 31), Ms(10, 5, 40), Ms(10, 6, 0), Ms(10, 10, 0), Ms(11, 0, 0)));
}

TEST_F(LoggingCycle, StartLaterReadsEveryGroupWhoseClockPartChanged) {
  WriteIni(std::string(kAllGroups).replace(std::string(kAllGroups).find("Autorun=1"), 9, ""));
  At(10, 5, 30);
  Create();
  for (auto n : {"g0", "g1", "g2", "g3", "g4"}) pool_->AddVar(1000, n);
  EXPECT_FALSE(logger_->Running());
  At(10, 20, 0);
  logger_->Start();
  TickAt(10, 20, 0, 200);
  for (int g = 0; g < 4; ++g) EXPECT_EQ(Reads(Fixed(g)), 1) << g;
  EXPECT_EQ(Reads(Fixed(4)), 0);
  TickAt(10, 59, 59, 800);
  EXPECT_EQ(Reads(Fixed(4)), 0);
  TickAt(11, 0, 0);
  EXPECT_EQ(Reads(Fixed(4)), 1);
}

TEST_F(LoggingCycle, TriggerFiresOnEachNewNonZeroValue) {
  WriteIni("[General]\nAutorun=1\n[c1000.trig]\nVar1=c1000.b\n");
  At(10, 0, 0);
  Create();
  pool_->AddVar(1000, "trig");
  pool_->AddVar(1000, "b", 42);
  const double values[] = {0, 5, 5, 7, 0, 7};
  std::vector<int> fired;
  for (int poll = 0; poll < 6; ++poll) {
    pool_->Set(1000, "trig", values[poll]);
    const int before = Reads(Custom(0));
    TickAt(10, 0, poll + 1);
    if (Reads(Custom(0)) > before) fired.push_back(poll + 1);
  }
  EXPECT_THAT(fired, ElementsAre(2, 4, 6));
  EXPECT_EQ(logger_->ReadCycles(), 6);
  // Polls that fired nothing write no row.
  EXPECT_THAT(DataLines(),
              ElementsAre("2024-01-15 10:00:02 c1000.b=42", "2024-01-15 10:00:04 c1000.b=42",
                          "2024-01-15 10:00:06 c1000.b=42"));
}

TEST_F(LoggingCycle, AutoResetAcknowledgesEachFiringWithAZero) {
  WriteIni("[General]\nAutorun=1\n[c1000.flag]\nAutoReset=1\nVar1=c1000.b\n");
  At(10, 0, 0);
  Create();
  pool_->AddVar(1000, "flag");
  pool_->AddVar(1000, "b", 1);
  pool_->Set(1000, "flag", 1);
  TickAt(10, 0, 1);
  EXPECT_EQ(Reads(Custom(0)), 1);
  ASSERT_EQ(pool_->writes.size(), 1u);
  EXPECT_EQ(pool_->writes[0].name, "flag");
  EXPECT_EQ(pool_->writes[0].value, 0);
  EXPECT_FALSE(logger_->TriggerTags().GetItem(0)->WriteReq());

  TickAt(10, 0, 2);  // the controller's flag is 0 now
  EXPECT_EQ(Reads(Custom(0)), 1);
  pool_->Set(1000, "flag", 1);
  TickAt(10, 0, 3);
  EXPECT_EQ(Reads(Custom(0)), 2);
  EXPECT_EQ(pool_->writes.size(), 2u);
  EXPECT_EQ(DataLines().size(), 2u);
}

TEST_F(LoggingCycle, WithoutAutoResetAFlagLeftAtOneFiresOnce) {
  WriteIni("[General]\nAutorun=1\n[c1000.flag]\nAutoReset=0\nVar1=c1000.b\n");
  At(10, 0, 0);
  Create();
  pool_->AddVar(1000, "flag", 1);
  pool_->AddVar(1000, "b");
  for (int s = 1; s <= 4; ++s) TickAt(10, 0, s);
  EXPECT_EQ(Reads(Custom(0)), 1);
  EXPECT_TRUE(pool_->writes.empty());
}

// A 0 that never arrived (the controller went away in between, the write was
// lost) leaves the flag at 1, which would never fire again: each poll that still
// finds it set writes the 0 again, without logging the group twice, and the
// program log says so once per such episode.
TEST_F(LoggingCycle, LostAutoResetIsWrittenAgainUntilTheFlagIsZero) {
  WriteIni("[General]\nAutorun=1\n[c1000.flag]\nAutoReset=1\nVar1=c1000.b\n");
  At(10, 0, 0);
  Create();
  pool_->AddVar(1000, "flag", 1);
  pool_->AddVar(1000, "b", 1);
  const auto told = [&] {
    std::vector<std::string> lines;
    for (const std::string& l : Lines(dir_.Read("VemtaNiloLogger.log"))) {
      if (l.find("AutoReset") != std::string::npos) lines.push_back(l);
    }
    return lines;
  };
  pool_->lost_resets = 2;
  TickAt(10, 0, 1);  // fires; its 0 is lost
  EXPECT_EQ(Reads(Custom(0)), 1);
  EXPECT_TRUE(pool_->writes.empty());
  pool_->failing = {1000};
  TickAt(10, 0, 2);  // the controller is away: nothing to write to
  pool_->failing.clear();
  TickAt(10, 0, 3);  // back with the flag still 1: the 0 again, lost again
  TickAt(10, 0, 4);  // and again; this one arrives
  ASSERT_EQ(pool_->writes.size(), 1u);
  EXPECT_EQ(pool_->Value(1000, "flag"), 0);
  TickAt(10, 0, 5);
  EXPECT_EQ(Reads(Custom(0)), 1);
  EXPECT_EQ(pool_->writes.size(), 1u);
  EXPECT_THAT(told(), ElementsAre("2024-01-15 10:00:03: trigger c1000.flag still not 0 after "
                                  "its AutoReset; 0 written again"));

  // The next setting fires as before; another lost 0 is another episode.
  pool_->Set(1000, "flag", 1);
  pool_->lost_resets = 1;
  TickAt(10, 0, 6);
  EXPECT_EQ(Reads(Custom(0)), 2);
  TickAt(10, 0, 7);
  EXPECT_EQ(Reads(Custom(0)), 2);
  EXPECT_EQ(pool_->writes.size(), 2u);
  EXPECT_EQ(told().size(), 2u);
  EXPECT_THAT(DataLines(),
              ElementsAre("2024-01-15 10:00:01 c1000.b=1", "2024-01-15 10:00:06 c1000.b=1"));
}

TEST_F(LoggingCycle, EmptyGroupIsNeverReadNorCounted) {
  WriteIni("[General]\nAutorun=1\n[1s]\nOther=1\n[10s]\nVar1=c1000.a\n");
  At(10, 0, 5);
  Create();
  pool_->AddVar(1000, "a");
  for (int s = 6; s <= 21; ++s) TickAt(10, 0, s);
  EXPECT_EQ(Reads(Fixed(0)), 0);
  EXPECT_EQ(logger_->ReadCycles(), 2);  // 10:00:10 and 10:00:20
  EXPECT_EQ(DataLines().size(), 2u);
}

TEST_F(LoggingCycle, UnreadTagIsCountedWrittenAsQuestionMarkAndShowsTheError) {
  WriteIni("[General]\nAutorun=1\n[1s]\nVar1=c1000.a\nVar2=c1000.missing\n");
  At(10, 0, 0);
  Create();
  pool_->AddVar(1000, "a", 1);
  TickAt(10, 0, 1, 300);
  EXPECT_EQ(logger_->ReadErrors(), 1);
  EXPECT_TRUE(logger_->InError());
  EXPECT_EQ(logger_->LastErrorAt(), LocalDateTime(now_));
  EXPECT_EQ(view_.tray_state, RunState::kError);
  EXPECT_EQ(DataLines().back(), "2024-01-15 10:00:01 c1000.a=1 c1000.missing=?");

  // Nothing due: the error state stays and nothing is written.
  TickAt(10, 0, 1, 500);
  EXPECT_TRUE(logger_->InError());
  EXPECT_EQ(DataLines().size(), 1u);

  pool_->AddVar(1000, "missing", 2);
  TickAt(10, 0, 2);
  EXPECT_FALSE(logger_->InError());
  EXPECT_EQ(view_.tray_state, RunState::kRunning);
  EXPECT_THAT(view_.events, ElementsAre("loaded", "started", "error", "no error"));
}

TEST_F(LoggingCycle, UnresolvedTriggerCountsOneErrorPerPollAndReadsNothing) {
  WriteIni("[General]\nAutorun=1\n[c1000.nothere]\nVar1=c1000.b\n");
  At(10, 0, 0);
  Create();
  pool_->AddVar(1000, "b");
  for (int s = 1; s <= 3; ++s) {
    TickAt(10, 0, s);
    TickAt(10, 0, s, 400);
  }
  EXPECT_EQ(logger_->ReadErrors(), 3);
  EXPECT_EQ(logger_->ReadCycles(), 3);
  EXPECT_EQ(Reads(Custom(0)), 0);
  EXPECT_TRUE(logger_->InError());
}

TEST_F(LoggingCycle, StopDuringAWaitLetsTheCycleWriteItsRow) {
  WriteIni("[General]\nAutorun=1\n[1s]\nVar1=c1000.a\n");
  At(10, 0, 0);
  Create();
  pool_->AddVar(1000, "a", 5);
  pool_->hold = true;
  TickAt(10, 0, 1);
  EXPECT_TRUE(logger_->CycleRunning());
  TickAt(10, 0, 1, 200);  // a tick while the cycle waits starts nothing
  logger_->Stop();
  pool_->Release();
  AnswersArrive();
  EXPECT_FALSE(logger_->Running());
  EXPECT_FALSE(logger_->CycleRunning());
  EXPECT_THAT(DataLines(), ElementsAre("2024-01-15 10:00:01 c1000.a=5"));
  EXPECT_EQ(pool_->reads.size(), 1u);
  TickAt(10, 0, 2);
  EXPECT_EQ(pool_->reads.size(), 1u);
  EXPECT_EQ(DataLines().size(), 1u);
}

// The row is written as soon as every controller has answered; one that has not
// by the deadline leaves its tags "?", and its late answer is dropped.
TEST_F(LoggingCycle, RowWaitsForTheAnswersUntilTheDeadline) {
  WriteIni("[General]\nAutorun=1\n[1s]\nVar1=c1000.a\nVar2=c2000.b\n[10s]\nVar1=c2000.c\n");
  At(10, 0, 0, 500);
  Create();
  pool_->AddVar(1000, "a", 1);
  pool_->AddVar(2000, "b", 2);
  pool_->AddVar(2000, "c", 3);
  pool_->hold = true;
  TickAt(10, 0, 1);
  ASSERT_TRUE(logger_->CycleRunning());
  // Only controller 1000 answers in time.
  pool_->Release();
  AnswerOnlyFrom(1000);
  AnswersArrive();
  EXPECT_TRUE(logger_->CycleRunning());
  // The deadline: the 1 s period less 100 ms.
  At(10, 0, 1, 899);
  Advance(899);
  EXPECT_TRUE(logger_->CycleRunning());
  At(10, 0, 1, 900);
  Advance(1);
  EXPECT_FALSE(logger_->CycleRunning());
  EXPECT_THAT(DataLines(), ElementsAre("2024-01-15 10:00:01 c1000.a=1 c2000.b=?"));
  EXPECT_EQ(pool_->late, std::vector<int32_t>{2000});
  EXPECT_EQ(logger_->ReadErrors(), 1);
  EXPECT_TRUE(logger_->InError());

  // The late answer comes: it changes nothing. Controller 2000 is still busy at the
  // next cycle only while its answer is out; now it is not.
  pool_->Release();
  AnswersArrive();
  EXPECT_EQ(DataLines().size(), 1u);
  pool_->hold = false;
  TickAt(10, 0, 2);
  EXPECT_EQ(DataLines().back(), "2024-01-15 10:00:02 c1000.a=1 c2000.b=2");

  // The 10 s group with the 1 s group in one row (the shorter period sets the
  // deadline, as the next test shows).
  pool_->hold = true;
  TickAt(10, 0, 10, 100);
  pool_->Release();
  AnswersArrive();
  EXPECT_EQ(DataLines().back(), "2024-01-15 10:00:10 c1000.a=1 c2000.b=2 c2000.c=3");
}

TEST_F(LoggingCycle, DeadlineFollowsTheShortestDuePeriodAndNeverFallsBelow200Ms) {
  const struct {
    const char* groups;
    int tick_second;  // a boundary of the periods
    int deadline_ms;
  } cases[] = {{"[10s]\nVar1=c1000.a\n", 10, 9900},
               {"[1min]\nVar1=c1000.a\n", 0, 59900},
               {"[10min]\nVar1=c1000.a\n", 0, 599900},
               {"[1h]\nVar1=c1000.a\n", 0, 3599900},
               {"[10s]\nVar1=c1000.a\n[1s]\nVar1=c1000.a\n", 10, 900}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.groups);
    WriteIni(std::string("[General]\nAutorun=1\n") + c.groups);
    At(9, 59, 59, 500);
    Create();
    pool_->AddVar(1000, "a", 1);
    pool_->hold = true;
    TickAt(10, 0, c.tick_second);
    Advance(c.deadline_ms - 1);
    EXPECT_TRUE(logger_->CycleRunning());
    Advance(1);
    EXPECT_FALSE(logger_->CycleRunning());
  }
}

// A controller still answering an earlier cycle's job is left out of the next
// one: its tags are "?" and the skip is counted, while the others go on.
TEST_F(LoggingCycle, BusyControllerIsSkippedUntilItHasAnswered) {
  WriteIni("[General]\nAutorun=1\n[1s]\nVar1=c1000.a\nVar2=c2000.b\n");
  At(10, 0, 0);
  Create();
  pool_->AddVar(1000, "a", 1);
  pool_->AddVar(2000, "b", 2);
  pool_->hold = true;
  TickAt(10, 0, 1);
  pool_->Release();
  AnswerOnlyFrom(1000);
  AnswersArrive();
  At(10, 0, 1, 900);
  Advance(900);  // the deadline

  pool_->hold = false;
  TickAt(10, 0, 2);
  EXPECT_EQ(DataLines().back(), "2024-01-15 10:00:02 c1000.a=1 c2000.b=?");
  EXPECT_EQ(pool_->skipped, std::vector<int32_t>{2000});
  EXPECT_EQ(pool_->ReadsOf("c2000.b"), 1);

  pool_->Release();  // the first cycle's answer, at last
  AnswersArrive();
  TickAt(10, 0, 3);
  EXPECT_EQ(DataLines().back(), "2024-01-15 10:00:03 c1000.a=1 c2000.b=2");
  EXPECT_EQ(logger_->ReadErrors(), 2);
}

// A controller whose poller retries (its connection has not given up) misses
// the deadlines: one miss is no outage, two in a row are told once, with the
// time of its last answer, and shown as a failure until a cycle has its answer
// in time again, which is told once too.
TEST_F(LoggingCycle, ControllerMissingTwoCyclesIsToldNotAnsweringOnce) {
  WriteIni("[General]\nAutorun=1\n[1s]\nVar1=c1000.a\nVar2=c2000.b\n");
  At(10, 0, 0);
  Create();
  pool_->AddVar(1000, "a", 1);
  pool_->AddVar(2000, "b", 2);
  TickAt(10, 0, 1);
  CycleAnsweredOnlyBy1000(2);
  LateAnswersAt(2);
  TickAt(10, 0, 3);
  EXPECT_TRUE(LogLines().empty());

  CycleAnsweredOnlyBy1000(4);
  EXPECT_TRUE(LogLines().empty());
  EXPECT_EQ(Shown(2000).state, ControllerState::kRunning);
  CycleAnsweredOnlyBy1000(5);  // still busy with the read of 10:00:04
  EXPECT_THAT(LogLines(),
              ElementsAre("2024-01-15 10:00:05: c2000: not answering; last answer at 10:00:03"));
  EXPECT_EQ(Shown(2000).state, ControllerState::kDown);
  EXPECT_EQ(Shown(2000).last_error, "not answering; last answer at 10:00:03");
  EXPECT_EQ(view_.status.controllers.size(), 2u);
  EXPECT_EQ(view_.status.controllers[1].state, ControllerState::kDown);
  EXPECT_EQ(Shown(1000).state, ControllerState::kRunning);
  CycleAnsweredOnlyBy1000(6);
  LateAnswersAt(6);
  EXPECT_EQ(LogLines().size(), 1u);
  TickAt(10, 0, 7);
  EXPECT_THAT(LogLines(),
              ElementsAre("2024-01-15 10:00:05: c2000: not answering; last answer at 10:00:03",
                          "2024-01-15 10:00:07: c2000: answering again after 3 cycles without "
                          "an answer"));
  EXPECT_EQ(Shown(2000).state, ControllerState::kRunning);
  EXPECT_EQ(DataLines()[5], "2024-01-15 10:00:06 c1000.a=1 c2000.b=?");
  EXPECT_EQ(DataLines()[6], "2024-01-15 10:00:07 c1000.a=1 c2000.b=2");
}

// A connection that gives up during an outage already told tells its reason, and
// its return, as before; a controller that has never answered is left to its
// connection, whose verdict comes after a single ping.
TEST_F(LoggingCycle, ConnectionGivingUpDuringAnOutageTellsItsOwnReason) {
  WriteIni("[General]\nAutorun=1\n[1s]\nVar1=c1000.a\nVar2=c2000.b\n");
  At(10, 0, 0);
  Create();
  pool_->AddVar(1000, "a", 1);
  pool_->AddVar(2000, "b", 2);
  for (int s = 1; s <= 3; ++s) CycleAnsweredOnlyBy1000(s);
  EXPECT_TRUE(LogLines().empty());
  LateAnswersAt(3);
  TickAt(10, 0, 4);

  CycleAnsweredOnlyBy1000(5);
  CycleAnsweredOnlyBy1000(6);
  LateAnswersAt(6);
  pool_->failing = {2000};
  TickAt(10, 0, 7);
  EXPECT_EQ(Shown(2000).last_error, "PLC not responding!");
  TickAt(10, 0, 8);
  pool_->failing.clear();
  TickAt(10, 0, 9);
  EXPECT_EQ(Shown(2000).state, ControllerState::kRunning);
  EXPECT_THAT(LogLines(),
              ElementsAre("2024-01-15 10:00:06: c2000: not answering; last answer at 10:00:04",
                          "2024-01-15 10:00:07: c2000: PLC not responding!",
                          "2024-01-15 10:00:09: c2000: PLC running again",
                          "2024-01-15 10:00:09: c2000: answering again after 4 cycles without "
                          "an answer"));
}

// Exit while the fired groups are still being read: the row is written at once with
// what came in, the acknowledgement already asked for goes out, nothing follows.
TEST_F(LoggingCycle, ExitDuringAPollWritesWhatCameInAndAcknowledges) {
  WriteIni(
      "[General]\nAutorun=1\n[c1000.t1]\nAutoReset=1\nVar1=c1000.a\nVar2=c2000.x\n"
      "[c1000.t2]\nVar1=c1000.b\n");
  At(10, 0, 0);
  Create();
  pool_->AddVar(1000, "t1", 1);
  pool_->AddVar(1000, "t2", 0);
  pool_->AddVar(1000, "a", 3);
  pool_->AddVar(1000, "b", 4);
  pool_->AddVar(2000, "x", 5);
  pool_->hold = true;
  TickAt(10, 0, 2);
  pool_->Release();
  AnswersArrive();  // the triggers: t1 fired
  ASSERT_TRUE(logger_->CycleRunning());
  pool_->ready.clear();  // controller 2000's part never comes
  for (auto& r : pool_->held) {
    if (r.nad == 1000) pool_->ready.push_back(r);
  }
  pool_->held.clear();
  AnswersArrive();
  logger_->Exit();
  EXPECT_TRUE(view_.terminated);
  EXPECT_FALSE(logger_->CycleRunning());
  ASSERT_EQ(pool_->writes.size(), 1u);
  EXPECT_EQ(pool_->writes[0].name, "t1");
  EXPECT_THAT(DataLines(), ElementsAre("2024-01-15 10:00:02 c1000.a=3 c2000.x=?"));
  TickAt(10, 0, 3);
  EXPECT_EQ(DataLines().size(), 1u);
}

TEST_F(LoggingCycle, ReadFlashShowsTheReadingPictureUntilTheFlashTimerEnds) {
  WriteIni("[General]\nAutorun=1\n[1s]\nVar1=c1000.a\nVar2=c1000.missing\n");
  At(10, 0, 0);
  Create();
  pool_->AddVar(1000, "a");
  EXPECT_EQ(view_.run_state, RunState::kRunning);
  TickAt(10, 0, 1);
  EXPECT_EQ(view_.run_state, RunState::kReading);  // the error came after the flash began
  Advance(Logger::kShowReadInterval - 1);
  EXPECT_EQ(view_.run_state, RunState::kReading);
  Advance(1);
  EXPECT_EQ(view_.run_state, RunState::kError);
  TickAt(10, 0, 2);
  EXPECT_EQ(view_.run_state, RunState::kReadingInError);
  logger_->Stop();
  Advance(Logger::kShowReadInterval);
  EXPECT_EQ(view_.run_state, RunState::kStopped);
  EXPECT_EQ(view_.status_text, "stopped");
}

// ---------------------------------------------------------------------------

class LoadConfiguration : public LoggerFixture {
 protected:
  std::vector<std::string> FullNames(const TagGroup& group) const {
    std::vector<std::string> names;
    for (int i = 0; i < group.Count(); ++i) names.push_back(group.GetItem(i)->FullName());
    return names;
  }
};

TEST_F(LoadConfiguration, NoFileGivesDefaultsAndNothingToLog) {
  Create();
  EXPECT_EQ(data_file_->LogFormat(), "txt");
  EXPECT_EQ(logger_->DataFile(), dir_.File("VemtaNiloLogger.txt"));
  EXPECT_EQ(logger_->LogFile(), dir_.File("VemtaNiloLogger.log"));
  EXPECT_EQ(logger_->MaxLogSize(), 4);
  EXPECT_FALSE(logger_->AutoRun());
  EXPECT_FALSE(logger_->Running());
  EXPECT_TRUE(logger_->ReadTimerEnabled());
  EXPECT_EQ(logger_->FixedGroups().Count(), 5);
  EXPECT_EQ(logger_->VariableCount(), 0);
  EXPECT_TRUE(pool_->statuses.empty());
  EXPECT_EQ(view_.caption, "VemtaNiloLogger v" + GetVersionText(3));
  EXPECT_EQ(view_.data_file_caption, "Open txt file");
}

TEST_F(LoadConfiguration, GeneralSettingsAndTheirDefaults) {
  WriteIni(
      "[general]\nPassword=\" secret \"\nDirectConnection=1\nMaxLogSize=0x10\nAutorun=1\n"
      "LogFormat=csv\nCsvTableFormat=-1\nAdapter=lo\n");
  Create();
  EXPECT_EQ(logger_->Password(), " secret ");
  EXPECT_TRUE(logger_->DirectConnection());
  EXPECT_EQ(logger_->MaxLogSize(), 16);
  EXPECT_TRUE(logger_->AutoRun());
  EXPECT_TRUE(logger_->Running());
  EXPECT_EQ(data_file_->LogFormat(), "csv");
  EXPECT_EQ(logger_->DataFile(), dir_.File("VemtaNiloLogger.csv"));
  EXPECT_EQ(data_file_->CsvTableFormat(), -1);
  EXPECT_EQ(logger_->Adapter(), "lo");
  EXPECT_EQ(view_.data_file_caption, "Open csv file");
  // [general] in lower case is also a custom section whose trigger never resolves.
  ASSERT_EQ(logger_->TriggerTags().Count(), 1);
  EXPECT_EQ(logger_->TriggerTags().GetItem(0)->NAD(), 0);

  // Keys removed while running: some keep their value, the others fall back.
  WriteIni("[General]\nLogFormat=CSV\nAutorun=true\n", 1700000100);
  ReloadTick();
  EXPECT_EQ(logger_->Password(), "");
  EXPECT_FALSE(logger_->DirectConnection());
  EXPECT_EQ(logger_->MaxLogSize(), 16);
  EXPECT_TRUE(logger_->AutoRun());
  EXPECT_EQ(data_file_->LogFormat(), "txt");
  EXPECT_EQ(logger_->DataFile(), dir_.File("VemtaNiloLogger.txt"));
  EXPECT_EQ(data_file_->CsvTableFormat(), -1);
  EXPECT_EQ(logger_->Adapter(), "");

  // A new start knows nothing of the former values.
  Create();
  EXPECT_EQ(logger_->MaxLogSize(), 4);
  EXPECT_FALSE(logger_->AutoRun());
  EXPECT_EQ(data_file_->CsvTableFormat(), 0);
}

TEST_F(LoadConfiguration, SectionsFillTheirGroupsInFileOrder) {
  WriteIni(
      "[1MIN]\nVar2=c1000.b\nVar1=c1000.a\nvar3=c1000.lower\nVariable count=c1000.c\n"
      "Var_temp = c1000.d \nVar4=\nX=c1000.e\nVar5=c1000.a\nVar5=c1000.dup\n"
      "[10s]\nAutoReset=1\nVar1=c1000.f\n"
      "[c1000.ready]\nautoreset=1\nVar1=c1001.g\n"
      "[ c1000.arr[2] ]\nAutoReset= 1 \n"
      "[c1000.x]\nAutoReset=2\nVar1=c1000.h\n");
  Create();
  EXPECT_THAT(FullNames(Fixed(2)),
              ElementsAre("c1000.b", "c1000.a", "c1000.c", "c1000.d", "c1000.a", "c1000.a"));
  EXPECT_THAT(FullNames(Fixed(1)), ElementsAre("c1000.f"));
  const TagGroup& triggers = logger_->TriggerTags();
  ASSERT_EQ(triggers.Count(), 3);
  ASSERT_EQ(logger_->CustomGroups().Count(), 3);
  EXPECT_EQ(triggers.GetItem(0)->FullName(), "c1000.ready");
  EXPECT_EQ(triggers.GetItem(0)->AutoResetFlag(), 0);  // "autoreset" is not AutoReset
  EXPECT_EQ(triggers.GetItem(1)->Name(), "arr");
  EXPECT_EQ(triggers.GetItem(1)->ArrayIndex(), 2);
  EXPECT_EQ(triggers.GetItem(1)->AutoResetFlag(), 1);
  EXPECT_EQ(triggers.GetItem(2)->AutoResetFlag(), 0);
  EXPECT_THAT(FullNames(Custom(0)), ElementsAre("c1001.g"));
  EXPECT_EQ(Custom(1).Count(), 0);  // a trigger without tags still polls
  EXPECT_THAT(FullNames(Custom(2)), ElementsAre("c1000.h"));
  EXPECT_EQ(logger_->VariableCount(), 6 + 1 + 3 + 2);
  EXPECT_EQ(logger_->Columns()->size(), 9u);
}

TEST_F(LoadConfiguration, ExtensionSectionsAreNoTriggerSections) {
  WriteIni("[General]\nAutorun=1\n[MQTT]\nHost=\n[Web]\nListen=\n[1s]\nVar1=c1000.a\n");
  Create();
  EXPECT_EQ(logger_->TriggerTags().Count(), 0);
  EXPECT_EQ(logger_->CustomGroups().Count(), 0);
  EXPECT_EQ(logger_->VariableCount(), 1);
}

TEST_F(LoadConfiguration, OneConnectionPerNamedControllerWithPasswordAndAdapter) {
  WriteIni(
      "[General]\nPassword=pw\nAdapter=lo\n"
      "[1s]\nVar1=c1000.a\nVar2=garbage\nVar3=c-5.x\n[1h]\nVar1=c1000.b\nVar2=c1001.c\n"
      "[c2000.trigger]\n");
  Create();
  std::vector<int32_t> nads;
  for (const auto& c : pool_->statuses) nads.push_back(c.nad);
  EXPECT_THAT(nads, ElementsAre(1000, 1001, 2000));
  for (int32_t nad : nads) {
    EXPECT_EQ(pool_->passwords[nad], "pw");
    EXPECT_EQ(pool_->adapters[nad], "lo");
  }
}

TEST_F(LoadConfiguration, BadTagTextsKeepTheirColumnAndOverflowIsReported) {
  WriteIni("[General]\nAutorun=1\n[1s]\nVar1=c1000.x=1e39\nVar2=c1000.a\n[c1000.y=1e39]\n");
  At(10, 0, 0);
  Create();
  ASSERT_EQ(Fixed(0).Count(), 2);
  EXPECT_EQ(Fixed(0).GetItem(0)->NAD(), 0);
  EXPECT_EQ(logger_->TriggerTags().Count(), 1);
  EXPECT_EQ(logger_->CustomGroups().Count(), 1);
  const std::string log = dir_.Read("VemtaNiloLogger.log");
  EXPECT_THAT(log, HasSubstr("[1s] Var1: c1000.x=1e39: Floating point overflow"));
  EXPECT_THAT(log, HasSubstr("[c1000.y=1e39]: c1000.y=1e39: Floating point overflow"));
  EXPECT_TRUE(logger_->Running());

  pool_->AddVar(1000, "a", 1);
  TickAt(10, 0, 1);
  EXPECT_EQ(dir_.Read("VemtaNiloLogger.txt"), "2024-01-15 10:00:01 c0.[0]=? c1000.a=1\r\n");
}

TEST_F(LoadConfiguration, LoadWithoutAnyTagSaysSoInTheProgramLog) {
  WriteIni("[General]\nAutorun=1\n[c1000.ready]\nAutoReset=1\n");
  Create();
  EXPECT_THAT(dir_.Read("VemtaNiloLogger.log"),
              HasSubstr("configuration " + Ini() + " holds no tag to log (1 triggers)"));
  // No file at all is the documented empty start, not worth a line.
  std::filesystem::remove(Ini());
  std::filesystem::remove(dir_.File("VemtaNiloLogger.log"));
  Create();
  EXPECT_FALSE(dir_.Exists("VemtaNiloLogger.log"));
}

TEST_F(LoadConfiguration, RepeatedSectionIsLoadedOnce) {
  WriteIni("[1s]\nVar1=c1000.a\n[1S]\nVar1=c1000.b\n[c1000.t]\nVar1=c1000.c\n[C1000.T]\n");
  Create();
  EXPECT_THAT(FullNames(Fixed(0)), ElementsAre("c1000.a"));
  EXPECT_EQ(logger_->TriggerTags().Count(), 1);
  EXPECT_THAT(FullNames(Custom(0)), ElementsAre("c1000.c"));
  const std::string log = dir_.Read("VemtaNiloLogger.log");
  EXPECT_THAT(log, HasSubstr("[1S] repeats an earlier section; only the first is loaded"));
  EXPECT_THAT(log, HasSubstr("[C1000.T] repeats an earlier section; only the first is loaded"));
}

TEST_F(LoadConfiguration, SectionWithoutTriggerNameIsSkippedSoGroupsStayPaired) {
  WriteIni("[ ]\nVar1=c1000.lost\n[c1000.t]\nVar1=c1000.kept\n");
  Create();
  ASSERT_EQ(logger_->TriggerTags().Count(), 1);
  ASSERT_EQ(logger_->CustomGroups().Count(), 1);
  EXPECT_THAT(FullNames(Custom(0)), ElementsAre("c1000.kept"));
}

// ---------------------------------------------------------------------------

class Reload : public LoggerFixture {};

TEST_F(Reload, TouchingTheFileRestartsRunTimeAndCounters) {
  WriteIni("[General]\nAutorun=1\n[1s]\nVar1=c1000.a\nVar2=c1000.missing\n");
  At(10, 0, 0);
  Create();
  pool_->AddVar(1000, "a");
  for (int s = 1; s <= 5; ++s) TickAt(10, 0, s);
  EXPECT_EQ(logger_->ReadCycles(), 5);
  EXPECT_TRUE(logger_->InError());

  ReloadTick();  // unchanged: nothing happens
  EXPECT_EQ(logger_->ReadCycles(), 5);

  SetIniTime(1700000050);
  ReloadTickAt(10, 0, 9);
  EXPECT_EQ(logger_->ReadCycles(), 0);
  EXPECT_EQ(logger_->ReadErrors(), 0);
  EXPECT_FALSE(logger_->InError());
  EXPECT_EQ(logger_->LoggingStartedAt(), LocalDateTime(now_));
  EXPECT_EQ(logger_->LastReadAt(), kNeverDateTime);
  EXPECT_TRUE(logger_->Running());

  // The clock values were set to the load time: the 1s group waits for 10:00:10.
  TickAt(10, 0, 9, 600);
  EXPECT_EQ(logger_->ReadCycles(), 0);
  TickAt(10, 0, 10);
  EXPECT_EQ(logger_->ReadCycles(), 1);
}

TEST_F(Reload, DeletedFileChangesNothingAndANewOneLoads) {
  WriteIni("[General]\nAutorun=1\n[1s]\nVar1=c1000.a\n");
  Create();
  std::filesystem::remove(Ini());
  ReloadTick();
  EXPECT_EQ(view_.loads.size(), 1u);
  EXPECT_EQ(logger_->VariableCount(), 1);

  WriteIni("[General]\nAutorun=1\n[1s]\nVar1=c1000.a\nVar2=c1000.b\n", 1700000500);
  ReloadTick();
  EXPECT_EQ(view_.loads.size(), 2u);
  EXPECT_EQ(logger_->VariableCount(), 2);
}

TEST_F(Reload, FileCreatedAfterAStartWithoutOneIsLoaded) {
  Create();
  EXPECT_FALSE(logger_->Running());
  WriteIni("[General]\nAutorun=1\n");
  ReloadTick();
  EXPECT_TRUE(logger_->Running());
}

TEST_F(Reload, RunningStateSurvivesAReloadAndAutorunStartsAStoppedLogger) {
  WriteIni("[1s]\nVar1=c1000.a\n");
  Create();
  EXPECT_FALSE(logger_->Running());
  logger_->Start();
  WriteIni("[1s]\nVar1=c1000.a\n", 1700000001);
  ReloadTick();
  EXPECT_TRUE(logger_->Running());

  logger_->Stop();
  WriteIni("[1s]\nVar1=c1000.a\n", 1700000002);
  ReloadTick();
  EXPECT_FALSE(logger_->Running());
  WriteIni("[General]\nAutorun=1\n", 1700000003);
  ReloadTick();
  EXPECT_TRUE(logger_->Running());
}

TEST_F(Reload, WithoutWindowEveryLoadStartsLogging) {
  WriteIni("[1s]\nVar1=c1000.a\n");
  auto s = std::make_unique<FakePool>();
  logger_ = std::make_unique<Logger>(Ini(), std::move(s), view_, loop_, FormatSettings{},
                                     [this] { return now_; });
  logger_->SetStartOnLoad(true);
  logger_->Initialize();
  EXPECT_TRUE(logger_->Running());
  logger_->Stop();
  logger_->ReloadNow();  // unchanged file, loaded all the same at the next tick
  NextReadTick();
  EXPECT_TRUE(logger_->Running());
  EXPECT_EQ(view_.loads.size(), 2u);
}

// A reload while a cycle waits: the cycle keeps waiting until the next tick, then
// writes what it has before the load, and its answers that come later are never
// written.
TEST_F(Reload, ReloadDuringACycleWritesItsRowFirst) {
  WriteIni("[General]\nAutorun=1\n[1s]\nVar1=c1000.a\nVar2=c2000.b\n");
  At(10, 0, 0);
  Create();
  pool_->AddVar(1000, "a", 1);
  pool_->AddVar(2000, "b", 2);
  pool_->hold = true;
  // The cycle begins at the last read tick before a reload check, 100 ms before it.
  Advance(MsToReloadCheck() - 150);
  TickAt(10, 0, 1);
  pool_->Release();
  const ControllerResult late_answer = pool_->ready.back();
  pool_->ready.pop_back();
  AnswersArrive();
  ASSERT_TRUE(logger_->CycleRunning());

  WriteIni("[General]\nAutorun=1\n[1s]\nVar1=c1000.a\nVar2=c2000.b\nVar3=c1000.c\n", 1700000300);
  ReloadTick();
  logger_->ReloadNow();
  EXPECT_EQ(view_.loads.size(), 1u);
  EXPECT_TRUE(logger_->CycleRunning());
  TickAt(10, 0, 1, 200);
  EXPECT_EQ(view_.loads.size(), 2u) << "both requests make one load";
  EXPECT_EQ(logger_->VariableCount(), 3);
  EXPECT_FALSE(logger_->CycleRunning());
  EXPECT_THAT(Lines(dir_.Read("VemtaNiloLogger.txt")),
              ElementsAre("2024-01-15 10:00:01 c1000.a=1 c2000.b=?"));
  pool_->ready.push_back(late_answer);
  AnswersArrive();
  EXPECT_EQ(Lines(dir_.Read("VemtaNiloLogger.txt")).size(), 1u);
}

// Requests that pile up between two ticks make one load, after the tick's
// cycle; the 1 s group keeps a row every second throughout.
TEST_F(Reload, RequestsBetweenTwoTicksMakeOneLoadAndTheRowsGoOn) {
  WriteIni("[General]\nAutorun=1\n[1s]\nVar1=c1000.a\n");
  At(10, 0, 0);
  Create();
  pool_->AddVar(1000, "a", 3);
  // Ten seconds of ticks every 200 ms with four requests before each.
  for (int tick = 1; tick <= 50; ++tick) {
    for (int k = 0; k < 4; ++k) logger_->ReloadNow();
    TickAt(10, 0, tick / 5, tick % 5 * 200);
  }
  EXPECT_EQ(view_.loads.size(), 1u + 50u);
  const auto rows = Lines(dir_.Read("VemtaNiloLogger.txt"));
  ASSERT_EQ(rows.size(), 10u);
  for (int s = 1; s <= 10; ++s) {
    char expected[64];
    std::snprintf(expected, sizeof expected, "2024-01-15 10:00:%02d c1000.a=3", s);
    EXPECT_EQ(rows[static_cast<size_t>(s - 1)], expected);
  }
}

// What cannot be a configuration: the program does not start on it, and a
// reload keeps the configuration it has.
TEST_F(Reload, RefusedFileStopsTheStartAndLeavesARunningConfigurationAlone) {
  const struct {
    const char* what;
    std::function<void(const std::string&)> make;
    const char* reason;
  } cases[] = {
      {"link to a device",
       [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); },
       "is not a regular file (a character device)"},
      {"pipe", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); },
       "is not a regular file (a pipe)"},
      {"file over 16 MiB",
       [](const std::string& path) {
         std::ofstream(path) << "[1s]\nVar1=c1000.a\n";
         std::filesystem::resize_file(path, 16 * 1024 * 1024 + 1);
       },
       "is larger than the limit of 16777216 bytes (16777217 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(Ini());
    c.make(Ini());
    try {
      Create();
      ADD_FAILURE() << "started on it";
    } catch (const ConfigurationRefusedError& e) {
      EXPECT_EQ(std::string(e.what()), "configuration " + Ini() + " not loaded: it " + c.reason);
    }

    std::filesystem::remove(Ini());
    WriteIni("[General]\nAutorun=1\n[1s]\nVar1=c1000.a\n");
    At(10, 0, 0);
    Create();
    pool_->AddVar(1000, "a", 1);
    TickAt(10, 0, 1);
    std::filesystem::remove(Ini());
    c.make(Ini());
    logger_->ReloadNow();
    TickAt(10, 0, 2);
    EXPECT_EQ(view_.loads.size(), 1u);
    EXPECT_EQ(logger_->VariableCount(), 1);
    EXPECT_TRUE(logger_->Running());
    EXPECT_EQ(logger_->ReadCycles(), 2) << "counters go on";
    EXPECT_THAT(dir_.Read("VemtaNiloLogger.log"),
                HasSubstr("not loaded: it " + std::string(c.reason) +
                          "; the configuration loaded before stays in effect"));
    std::filesystem::remove(dir_.File("VemtaNiloLogger.log"));
    view_ = FakeView();
  }
}

// An Exit that comes while a large file loads ends the load, while the file is
// read or while its tags are made: nothing of it is taken, and the program can
// end at once.
TEST_F(Reload, ExitDuringALoadEndsIt) {
  std::string one_section = "[General]\nAutorun=1\n[1s]\n";
  for (int k = 0; k < 100000; ++k) one_section += "Var" + std::to_string(k) + "=c1000.v\n";
  std::string many_sections = "[General]\nAutorun=1\n";
  for (int k = 0; k < 30000; ++k)
    many_sections += "[c1000.t" + std::to_string(k) + "]\nVar=c1000.v\n";
  const struct {
    const char* what;
    const std::string& text;
    int stop_at;  // the pump call that brings the Exit
  } cases[] = {
      {"reading one large section", one_section, 2},
      {"making the tags of one large section", one_section, 100000 / 4096 + 2},
      {"making the tags of many sections", many_sections, 60000 / 4096 + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteIni(c.text);
    view_ = FakeView();
    logger_ = std::make_unique<Logger>(Ini(), std::make_unique<FakePool>(), view_, loop_,
                                       FormatSettings{}, [this] { return now_; });
    int pumps = 0;
    logger_->SetLoadPump([&] {
      if (++pumps == c.stop_at) logger_->Exit();
    });
    logger_->Initialize();
    EXPECT_EQ(pumps, c.stop_at);
    EXPECT_TRUE(view_.terminated);
    EXPECT_TRUE(view_.loads.empty());
    EXPECT_FALSE(logger_->Running());
    logger_.reset();
  }
}

// Signals and timers that the load's pump lets through do not start a cycle
// or a second load inside it.
TEST_F(Reload, HandlersRunByTheLoadsPumpWait) {
  std::string text = "[General]\nAutorun=1\n[1s]\n";
  for (int k = 0; k < 10000; ++k) text += "Var" + std::to_string(k) + "=c1000.v\n";
  WriteIni(text);
  Create();
  int pumps = 0;
  logger_->SetLoadPump([&] {
    ++pumps;
    Advance(Logger::kReloadInterval);  // read ticks and a reload check
    logger_->ReloadNow();
  });
  SetIniTime(1700000900);
  ReloadTickAt(10, 0, 5);
  EXPECT_GT(pumps, 0);
  EXPECT_EQ(view_.loads.size(), 2u);
  EXPECT_TRUE(pool_->reads.empty());
  // The request made during the load is served once, after the next cycle.
  logger_->SetLoadPump({});
  NextReadTick();
  EXPECT_EQ(view_.loads.size(), 3u);
  NextReadTick();
  EXPECT_EQ(view_.loads.size(), 3u);
}

// ---------------------------------------------------------------------------

class OutputErrors : public LoggerFixture {};

TEST_F(OutputErrors, FailedRowGoesToTheProgramLogAndTheNextCycleWrites) {
  WriteIni("[General]\nAutorun=1\n[1s]\nVar1=c1000.a\n");
  At(10, 0, 0);
  Create();
  pool_->AddVar(1000, "a", 7);
  std::filesystem::create_directory(dir_.File("VemtaNiloLogger.txt"));
  TickAt(10, 0, 1);
  EXPECT_TRUE(logger_->InError());
  EXPECT_FALSE(logger_->CycleRunning());
  const auto log = Lines(dir_.Read("VemtaNiloLogger.log"));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], HasSubstr("VemtaNiloLogger.txt"));
  EXPECT_THAT(log[0], HasSubstr("row not written: 2024-01-15 10:00:01 c1000.a=7"));

  std::filesystem::remove(dir_.File("VemtaNiloLogger.txt"));
  TickAt(10, 0, 2);
  EXPECT_FALSE(logger_->InError());
  EXPECT_EQ(dir_.Read("VemtaNiloLogger.txt"), "2024-01-15 10:00:02 c1000.a=7\r\n");
}

// Rows lost while the data file cannot be written are counted, and the count
// and their time span are logged when a row gets through again.
TEST_F(OutputErrors, RowsNotWrittenAreCountedWhenWritingResumes) {
  WriteIni("[General]\nAutorun=1\n[1s]\nVar1=c1000.a\n");
  At(16, 37, 40);
  Create();
  pool_->AddVar(1000, "a", 7);
  std::filesystem::create_directory(dir_.File("VemtaNiloLogger.txt"));
  for (int s = 41; s <= 55; ++s) TickAt(16, 37, s);
  std::filesystem::remove(dir_.File("VemtaNiloLogger.txt"));
  TickAt(16, 37, 56);
  TickAt(16, 37, 57);
  const auto log = Lines(dir_.Read("VemtaNiloLogger.log"));
  ASSERT_EQ(log.size(), 16u);
  EXPECT_EQ(log[15], "2024-01-15 16:37:56: 15 rows not written between 16:37:41 and 16:37:55");
  EXPECT_THAT(Lines(dir_.Read("VemtaNiloLogger.txt")),
              ElementsAre("2024-01-15 16:37:56 c1000.a=7", "2024-01-15 16:37:57 c1000.a=7"));
}

TEST_F(OutputErrors, ProgramLogThatCannotBeWrittenIsReportedOnStderr) {
  WriteIni("[General]\nAutorun=1\n[1s]\nVar1=c1000.a\n");
  At(10, 0, 0);
  Create();
  std::filesystem::create_directory(dir_.File("VemtaNiloLogger.log"));
  testing::internal::CaptureStderr();
  logger_->HandleError("disk on fire");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("VemtaNiloLogger.log"));
  EXPECT_THAT(err, HasSubstr("disk on fire"));
  EXPECT_TRUE(logger_->InError());
  EXPECT_EQ(logger_->LastErrorAt(), LocalDateTime(now_));
}

TEST_F(OutputErrors, ProgramLogLinesCarryTheRegionalTimeStamp) {
  FormatSettings settings;
  settings.time_separator = ".";
  now_ = Local(EncodeDateTime(2019, 5, 1, 12, 0, 10));
  Create(settings);
  logger_->Log().Write("something failed");
  EXPECT_EQ(dir_.Read("VemtaNiloLogger.log"), "2019-05-01 12.00.10. something failed\r\n");
}

TEST_F(OutputErrors, ConnectionStateChangesAreLoggedOnceEach) {
  WriteIni("[General]\nAutorun=1\n[1s]\nVar1=c1000.a\nVar2=c1001.b\n");
  At(10, 0, 0);
  Create();
  pool_->AddVar(1000, "a");
  pool_->AddVar(1001, "b");
  pool_->failing = {1000};
  for (int s = 1; s <= 3; ++s) TickAt(10, 0, s);
  pool_->failing.clear();
  for (int s = 4; s <= 6; ++s) TickAt(10, 0, s);
  const auto log = Lines(dir_.Read("VemtaNiloLogger.log"));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "2024-01-15 10:00:01: c1000: PLC not responding!");
  EXPECT_EQ(log[1], "2024-01-15 10:00:04: c1000: PLC running again");
}
