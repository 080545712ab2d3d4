#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "logger/ProgramLog.h"
#include "model/FormatSettings.h"
#include "output/RowOutput.h"
#include "output/datafile/DataRow.h"

// The data file as an output of rows: each row appended as text in one of the
// four layouts, with rotation beyond the size limit. Its settings are [General]
// LogFormat, CsvTableFormat and MaxLogSize; the file is NAME.txt or NAME.csv
// after the output base name. A row that cannot be written is not written with
// the reason and the row's text, so that no value is lost without a trace.
class DataFileOutput : public RowOutput {
 public:
  DataFileOutput(ProgramLog& log, std::string base_name, FormatSettings settings);

  // A partial line at the end of NAME.txt or NAME.csv, left by a crash in the
  // middle of a write, is cut off.
  void Prepare() override;
  void Configure(const IniReader& ini) override;
  void Open(std::shared_ptr<const RowColumns> /*columns*/) override {}
  WriteResult Write(const Row& row) override;
  // The file, its size and the rows written.
  void AddStatus(LoggerStatus& status, int64_t rows_written) const override;

  // "txt" or "csv".
  const std::string& LogFormat() const { return log_format_; }
  int32_t CsvTableFormat() const { return layout_.csv_table_format; }
  int32_t MaxLogSize() const { return max_size_mib_; }
  const std::string& File() const { return file_; }

 private:
  ProgramLog& log_;
  const std::string base_name_;
  const FormatSettings settings_;
  std::string log_format_ = "txt";
  std::string file_;
  DataRowLayout layout_;
  int32_t max_size_mib_ = 4;
  std::string text_;
};
