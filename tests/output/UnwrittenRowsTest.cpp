#include <gtest/gtest.h>

#include <vector>

#include "output/UnwrittenRows.h"

TEST(UnwrittenRowsText, NamesTheSpanWithDatesOnlyWhenItCrossesMidnight) {
  const struct {
    std::vector<DateTime> rows;
    const char* text;
  } cases[] = {
      {{EncodeDateTime(2024, 1, 15, 9, 0, 1)}, "1 row not written at 09:00:01"},
      {{EncodeDateTime(2024, 1, 15, 9, 0, 1), EncodeDateTime(2024, 1, 15, 9, 0, 2)},
       "2 rows not written between 09:00:01 and 09:00:02"},
      {{EncodeDateTime(2024, 1, 15, 23, 59, 59), EncodeDateTime(2024, 1, 16, 0, 0, 0)},
       "2 rows not written between 2024-01-15 23:59:59 and 2024-01-16 00:00:00"},
  };
  for (const auto& c : cases) {
    UnwrittenRows rows;
    for (DateTime t : c.rows) rows.Add(t);
    EXPECT_EQ(rows.Summary(FormatSettings{}), c.text);
  }
}
