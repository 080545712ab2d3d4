#include <gtest/gtest.h>

#include <vector>

#include "output/UnwrittenRows.h"

namespace {

// A row's time on a local clock an hour ahead of UTC.
Instant Local(int day, int h, int m, int s) {
  return InstantFromLocalDateTime(EncodeDateTime(2024, 1, day, h, m, s), 3600);
}

}  // namespace

TEST(UnwrittenRowsText, NamesTheSpanWithDatesOnlyWhenItCrossesMidnight) {
  const struct {
    std::vector<Instant> rows;
    const char* text;
  } cases[] = {
      {{Local(15, 9, 0, 1)}, "1 row not written at 09:00:01"},
      {{Local(15, 9, 0, 1), Local(15, 9, 0, 2)},
       "2 rows not written between 09:00:01 and 09:00:02"},
      // Midnight of the local clock, not of UTC.
      {{Local(15, 23, 59, 59), Local(16, 0, 0, 0)},
       "2 rows not written between 2024-01-15 23:59:59 and 2024-01-16 00:00:00"},
  };
  for (const auto& c : cases) {
    UnwrittenRows rows;
    for (const Instant& t : c.rows) rows.Add(t);
    EXPECT_EQ(rows.Summary(FormatSettings{}), c.text);
  }
}
