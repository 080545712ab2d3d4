#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "output/datafile/DataRow.h"
#include "model/FormatSettings.h"
#include "output/Row.h"

// The data file as an output of rows: each row appended as text in one of the four
// layouts, with rotation beyond the size limit. A row that cannot be written goes, with
// the reason, to the error report, so that no value is lost without a trace.
class DataFileOutput : public RowOutput {
 public:
  using ErrorReport = std::function<void(const std::string& message)>;

  DataFileOutput(std::string file, DataRowLayout layout, int32_t max_size_mib,
                 FormatSettings settings, ErrorReport report);

  void Open(std::shared_ptr<const RowColumns> columns) override;
  // True also when the row has no filled cell: there is nothing to write then.
  bool Write(const Row& row) override;
  void Close() override;


 private:
  const std::string file_;
  const DataRowLayout layout_;
  const int32_t max_size_mib_;
  const FormatSettings settings_;
  ErrorReport report_;
  std::string text_;
};
