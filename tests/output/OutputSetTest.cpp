#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "output/OutputSet.h"
#include "tests/common/RecordingLog.h"

using testing::ElementsAre;

namespace {

// An output that answers each row as the test scripted it; with `reports`, it
// tells the status how many rows the set counted for it.
class ScriptedOutput : public RowOutput {
 public:
  ScriptedOutput(std::vector<Instant>& seen, bool reports) : seen_(seen), reports_(reports) {}
  void Open(std::shared_ptr<const RowColumns>) override {}
  WriteResult Write(const Row& row) override {
    seen_.push_back(row.time);
    if (answers.empty()) return WriteResult::Written();
    WriteResult r = answers.front();
    answers.pop_front();
    return r;
  }
  void AddStatus(LoggerStatus& status, int64_t rows_written) const override {
    if (reports_) status.rows_written = rows_written;
  }

  std::deque<WriteResult> answers;

 private:
  std::vector<Instant>& seen_;
  const bool reports_;
};

Row RowAt(int second) {
  Row row;
  row.time = InstantFromLocalDateTime(EncodeDateTime(2024, 1, 15, 10, 0, second), 3600);
  return row;
}

}  // namespace

// An output that loses rows: every lost row's reason goes to the program log,
// the others still get the row, and once the output writes again the gap is
// told once with its count and span; only rows written count for the status.
TEST(OutputSetTest, RowsAnOutputDidNotWriteAreLoggedCountedAndToldOnceItWritesAgain) {
  RecordingLog log;
  OutputSet set(log, FormatSettings{});
  std::vector<Instant> failing_seen, other_seen;
  auto failing = std::make_unique<ScriptedOutput>(failing_seen, true);
  ScriptedOutput& script = *failing;
  set.Add(std::move(failing));
  set.Add(std::make_unique<ScriptedOutput>(other_seen, false));

  script.answers = {WriteResult::Written(),
                    WriteResult::NotWritten("disk full; row not written: a"),
                    WriteResult::NotWritten("disk full; row not written: b"),
                    WriteResult::NothingToWrite(),
                    WriteResult::Written(),
                    WriteResult::Written()};
  std::vector<bool> taken;
  for (int second = 1; second <= 6; ++second) taken.push_back(set.Write(RowAt(second)));

  EXPECT_THAT(taken, ElementsAre(true, false, false, true, true, true));
  EXPECT_EQ(other_seen.size(), 6u);
  EXPECT_EQ(failing_seen, other_seen);
  const std::vector<RecordingLog::Line> lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "disk full; row not written: a");
  EXPECT_EQ(lines[0].severity, Severity::kError);
  EXPECT_EQ(lines[1].text, "disk full; row not written: b");
  EXPECT_EQ(lines[2].text, "2 rows not written between 10:00:02 and 10:00:03");
  EXPECT_EQ(lines[2].severity, Severity::kWarning);

  // Rows the output wrote: not the lost ones, not the one with nothing to write.
  LoggerStatus status;
  set.AddStatus(status);
  EXPECT_EQ(status.rows_written, 3);
}
