/*
 * Passes each call on to the outputs in turn and keeps a tally for each of them. Write is where
 * the tally changes: Count raises rows_written or notes the time of an unwritten row, and the
 * first row written after a gap logs that gap and clears it. AddStatus later hands each output its
 * own count.
 */
#include "output/OutputSet.h"

OutputSet::OutputSet(ProgramLog& log, FormatSettings settings)
    : log_(log), settings_(std::move(settings)) {}

// A null output is dropped here, so the other methods can use the pointer unchecked.
void OutputSet::Add(std::unique_ptr<RowOutput> output) {
  if (output) entries_.push_back({std::move(output), 0, {}});
}

void OutputSet::Prepare() {
  for (Entry& e : entries_) e.output->Prepare();
}

void OutputSet::Configure(const IniReader& ini) {
  for (Entry& e : entries_) e.output->Configure(ini);
}

void OutputSet::Open(std::shared_ptr<const RowColumns> columns) {
  for (Entry& e : entries_) e.output->Open(columns);
}

bool OutputSet::Write(const Row& row) {
  bool all_written = true;
  for (Entry& e : entries_) {
    const WriteResult result = e.output->Write(row);
    Count(e, row, result);
    // No early return: the outputs after a failed one still get the row.
    if (result.outcome == WriteResult::Outcome::kNotWritten) all_written = false;
  }
  return all_written;
}

void OutputSet::Count(Entry& entry, const Row& row, const WriteResult& result) {
  switch (result.outcome) {
    case WriteResult::Outcome::kWritten:
      ++entry.rows_written;
      // Once writing works again, the gap gets its count and time span.
      if (entry.unwritten.Count() > 0) {
        log_.Write(entry.unwritten.Summary(settings_), Severity::kWarning);
        entry.unwritten.Clear();
      }
      break;
    case WriteResult::Outcome::kNothingToWrite:
      // An open gap stays open, since this result does not show that the output writes again.
      break;
    case WriteResult::Outcome::kNotWritten:
      // The reason carries the row's text, so no value is lost without a trace.
      log_.Write(result.reason, Severity::kError);
      entry.unwritten.Add(row.time);
      break;
  }
}

void OutputSet::ControllerChanged(const ControllerStatus& controller) {
  for (Entry& e : entries_) e.output->ControllerChanged(controller);
}

void OutputSet::AddStatus(LoggerStatus& status) const {
  for (const Entry& e : entries_) e.output->AddStatus(status, e.rows_written);
}

void OutputSet::ShowStatus(const LoggerStatus& status) {
  for (Entry& e : entries_) e.output->ShowStatus(status);
}

void OutputSet::Close() {
  for (Entry& e : entries_) e.output->Close();
}
