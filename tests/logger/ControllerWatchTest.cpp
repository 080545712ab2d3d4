/*
 * Tests what ControllerWatch::CycleEnded reports from two inputs: the connections' own statuses,
 * and whether a controller answered the cycle in time and when it last did. It returns lines for
 * the log and the statuses that changed. Both depend on earlier calls, so a test feeds one watch
 * several cycles in a row. Connection and Cycle build the two inputs and must use the same NAD,
 * here 2000, to speak of the same controller.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logger/ControllerWatch.h"

namespace {

ControllerStatus Connection(ControllerState state, std::string error = "") {
  ControllerStatus c;
  c.nad = 2000;
  c.state = state;
  c.last_error = std::move(error);
  return c;
}

ControllerWatch::CycleAnswers Cycle(bool in_time, DateTime last_answer, DateTime now) {
  ControllerWatch::CycleAnswers cycle;
  cycle.in_time[2000] = in_time;
  cycle.last_answers[2000] = last_answer;
  cycle.now = now;
  return cycle;
}

// The time of the last answer alone on the day of the line, with its date
// after midnight, in the regional time separator.
TEST(ControllerWatch, LastAnswerIsTimedInTheRegionalFormat) {
  const struct {
    const char* separator;
    DateTime last_answer;
    const char* expected;
  } cases[] = {
      {":", EncodeDateTime(2024, 1, 15, 9, 59, 58),
       "c2000: not answering; last answer at 09:59:58"},
      {".", EncodeDateTime(2024, 1, 15, 9, 59, 58),
       "c2000: not answering; last answer at 09.59.58"},
      {":", EncodeDateTime(2024, 1, 14, 23, 59, 59),
       "c2000: not answering; last answer at 2024-01-14 23:59:59"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    FormatSettings settings;
    settings.time_separator = c.separator;
    ControllerWatch watch(settings);
    // The day of this moment decides whether the date is written: an answer on 15 January shows
    // its time alone, while one at 23:59:59 on the 14th, only two seconds earlier, shows its date
    // too.
    const DateTime now = EncodeDateTime(2024, 1, 15, 0, 0, 1);
    const std::vector<ControllerStatus> connections = {Connection(ControllerState::kRunning)};
    // A first miss gives no line, the second in a row does; a new watch for each case starts that
    // count afresh.
    EXPECT_TRUE(watch.CycleEnded(connections, Cycle(false, c.last_answer, now)).lines.empty());
    const auto changes = watch.CycleEnded(connections, Cycle(false, c.last_answer, now));
    ASSERT_EQ(changes.lines.size(), 1u);
    EXPECT_EQ(changes.lines[0].text, c.expected);
    EXPECT_EQ(changes.lines[0].severity, Severity::kWarning);
  }
}

// The outputs (a broker's controller topics) hear what the status page shows: the
// controller failed while it does not answer, the connection's reason once it has
// given up, and running again.
TEST(ControllerWatch, OutputsHearTheShownStateAndEachVerdictOfTheConnection) {
  ControllerWatch watch(FormatSettings{});
  const DateTime t = EncodeDateTime(2024, 1, 15, 10, 0, 0);
  // DateTime counts in days, so a second is 1/86400.
  const DateTime second = 1.0 / 86400;
  const auto shown = [](const ControllerWatch::Changes& changes) {
    std::vector<std::string> out;
    for (const ControllerStatus& c : changes.changed) {
      out.push_back((c.state == ControllerState::kDown ? "down: " : "up: ") + c.last_error);
    }
    return out;
  };
  const ControllerStatus running = Connection(ControllerState::kRunning);
  EXPECT_THAT(shown(watch.CycleEnded({running}, Cycle(true, t, t))), testing::ElementsAre("up: "));
  EXPECT_TRUE(shown(watch.CycleEnded({running}, Cycle(false, t, t + second))).empty());
  // The connection itself still says running here; the watch turns the reported status to down and
  // supplies the text.
  EXPECT_THAT(shown(watch.CycleEnded({running}, Cycle(false, t, t + 2 * second))),
              testing::ElementsAre("down: not answering; last answer at 10:00:00"));
  const ControllerStatus down = Connection(ControllerState::kDown, "PLC not responding!");
  EXPECT_THAT(shown(watch.CycleEnded({down}, Cycle(false, t, t + 3 * second))),
              testing::ElementsAre("down: PLC not responding!"));
  // Neither state nor text differs from the cycle before, so nothing is reported.
  EXPECT_TRUE(shown(watch.CycleEnded({down}, Cycle(false, t, t + 4 * second))).empty());
  // The old error text stays in the status of a controller that runs again, so the state, not an
  // empty text, marks the recovery.
  const ControllerStatus back = Connection(ControllerState::kRunning, "PLC not responding!");
  EXPECT_THAT(shown(watch.CycleEnded({back}, Cycle(true, t + 5 * second, t + 5 * second))),
              testing::ElementsAre("up: PLC not responding!"));
}

// The tags without variable are told as often as the poller found them anew, and
// once more after a load (which starts every poller afresh).
TEST(ControllerWatch, TagsWithoutVariableAreToldOncePerCheck) {
  ControllerWatch watch(FormatSettings{});
  const DateTime t = EncodeDateTime(2024, 1, 15, 10, 0, 0);
  auto lines = [&](const ControllerStatus& c) {
    std::vector<std::string> out;
    // Each call passes an answer in time, so no outage line mixes with those of the tags.
    for (const ControllerWatch::Line& line : watch.CycleEnded({c}, Cycle(true, t, t)).lines) {
      EXPECT_EQ(line.severity, Severity::kError);
      out.push_back(line.text);
    }
    return out;
  };
  ControllerStatus c = Connection(ControllerState::kRunning);
  EXPECT_TRUE(lines(c).empty());
  c.unbound_tags = {"c2000.a: no such variable in the program of c2000",
                    "c2000.b[9]: element out of range (b has 3 elements)"};
  // A new count of checks gets the tags told; the same count again gives nothing, and 2 tells the
  // same texts once more.
  c.tag_checks = 1;
  EXPECT_EQ(lines(c), c.unbound_tags);
  EXPECT_TRUE(lines(c).empty());
  c.tag_checks = 2;
  EXPECT_EQ(lines(c), c.unbound_tags);
  // After Clear a count of 1 is new again, although it was told before.
  watch.Clear();
  c.tag_checks = 1;
  EXPECT_EQ(lines(c), c.unbound_tags);
}

}  // namespace
