#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "logger/LoggerStatus.h"
#include "logger/ProgramLog.h"
#include "model/FormatSettings.h"
#include "output/RowOutput.h"
#include "output/UnwrittenRows.h"

// The outputs of the logger's rows, each wrapped alike: the set hands every call
// to every output in the order they were added, counts what each made of a row,
// tells the program log why a row was not written and, once the output takes
// rows again, how many it lost and when. The program fills the set; the logger
// only calls it.
class OutputSet {
 public:
  OutputSet(ProgramLog& log, FormatSettings settings);
  OutputSet(const OutputSet&) = delete;
  OutputSet& operator=(const OutputSet&) = delete;

  // Before the first load.
  void Add(std::unique_ptr<RowOutput> output);

  void Prepare();
  void Configure(const IniReader& ini);
  void Open(std::shared_ptr<const RowColumns> columns);
  // False when an output did not write the row (its reason is in the program log).
  bool Write(const Row& row);
  void ControllerChanged(const ControllerStatus& controller);
  void AddStatus(LoggerStatus& status) const;
  void ShowStatus(const LoggerStatus& status);
  void Close();

 private:
  struct Entry {
    std::unique_ptr<RowOutput> output;
    int64_t rows_written = 0;
    UnwrittenRows unwritten;
  };
  void Count(Entry& entry, const Row& row, const WriteResult& result);

  ProgramLog& log_;
  const FormatSettings settings_;
  std::vector<Entry> entries_;
};
