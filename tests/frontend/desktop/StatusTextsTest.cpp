#include <gtest/gtest.h>

#include <vector>

#include "frontend/desktop/StatusTexts.h"
#include "tests/frontend/desktop/RegionalSettings.h"

namespace {

constexpr double kSecond = 1.0 / 86400;

TEST(StatusTexts, RunTimeCountsWholeDaysThenTimeOfDay) {
  const DateTime start = EncodeDateTime(2024, 2, 28, 22, 0, 0);
  struct Case {
    DateTime now;
    FormatSettings settings;
    const char* text;
  };
  const std::vector<Case> cases = {
      {start, FormatSettings{}, "0 days, 00:00:00"},
      {start + 2 + (3 * 3600 + 4 * 60 + 5) * kSecond, FormatSettings{}, "2 days, 03:04:05"},
      // Across a leap day and midnight: the difference counts, not the dates.
      {EncodeDateTime(2024, 3, 1, 21, 59, 59), German(), "1 days, 23:59:59"},
      // A part of a second never shows as the next second.
      {start + 59.9 * kSecond, FormatSettings{}, "0 days, 00:00:59"},
      {start + 100 + 13 * 3600 * kSecond, UsTwelveHour(), "100 days, 01:00:00 PM"},
      // A clock put back while logging runs.
      {start - 3600 * kSecond, FormatSettings{}, "0 days, 00:00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunTimeText(start, c.now, c.settings), c.text) << c.text;
  }
}

TEST(StatusTexts, DateTimeUsesRegionalPatternsOrDashesForNever) {
  const DateTime t = EncodeDateTime(2025, 1, 7, 9, 5, 3, 700);
  EXPECT_EQ(DateTimeText(t, FormatSettings{}), "01/07/25 09:05:03");
  EXPECT_EQ(DateTimeText(t, German()), "07.01.2025 09:05:03");
  EXPECT_EQ(DateTimeText(t, UsTwelveHour()), "01/07/2025 09:05:03 AM");
  EXPECT_EQ(DateTimeText(kNeverDateTime, German()), "---");
  // Midnight keeps its time, unlike a date-only text.
  EXPECT_EQ(DateTimeText(EncodeDateTime(2025, 1, 7, 0, 0, 0), German()), "07.01.2025 00:00:00");
}

TEST(StatusTexts, WeekdayPatternsNameTheRightDay) {
  FormatSettings s;
  s.short_date_format = "%a %Y-%m-%d";
  // 2025-01-07 is a Tuesday.
  EXPECT_EQ(DateTimeText(EncodeDateTime(2025, 1, 7, 12, 0, 0), s), "Tue 2025-01-07 12:00:00");
}

}  // namespace

namespace {

TEST(StatusTexts, TrayToolTipShowsRunStateAndEachController) {
  const std::vector<ControllerStatus> connections = {
      {1000, ControllerState::kRunning, "PLC not responding!"},  // an old error after a good read
      {1001, ControllerState::kDown, "PLC not responding!"},
      {1002, ControllerState::kUnknown, ""},
      {1003, ControllerState::kDown, ""},
  };
  EXPECT_EQ(TrayToolTipText("VemtaNiloLogger v1.2.4", true, true, connections),
            "VemtaNiloLogger v1.2.4\nrunning, read errors\nNAD 1000: OK\n"
            "NAD 1001: PLC not responding!\nNAD 1002: not read yet\nNAD 1003: error");
  EXPECT_EQ(TrayToolTipText("T", false, false, {}), "T\nstopped");
  EXPECT_EQ(TrayToolTipText("T", true, false, {}), "T\nrunning");
}

TEST(StatusTexts, TrayToolTipCutsLongControllerLists) {
  std::vector<ControllerStatus> connections;
  for (int32_t nad = 1; nad <= 9; ++nad)
    connections.push_back({nad, ControllerState::kRunning, ""});
  // Nine fit; a tenth makes the last two one line.
  EXPECT_NE(TrayToolTipText("T", true, false, connections).find("NAD 9: OK"), std::string::npos);
  connections.push_back({10, ControllerState::kRunning, ""});
  const std::string tip = TrayToolTipText("T", true, false, connections);
  EXPECT_EQ(tip.find("NAD 9"), std::string::npos);
  EXPECT_NE(tip.find("NAD 8: OK\n... and 2 more"), std::string::npos) << tip;
}

}  // namespace
