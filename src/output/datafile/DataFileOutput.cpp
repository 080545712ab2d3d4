#include "output/datafile/DataFileOutput.h"

#include "output/datafile/OutputFiles.h"

DataFileOutput::DataFileOutput(std::string file, DataRowLayout layout, int32_t max_size_mib,
                               FormatSettings settings, ErrorReport report)
    : file_(std::move(file)),
      layout_(layout),
      max_size_mib_(max_size_mib),
      settings_(std::move(settings)),
      report_(std::move(report)) {}

void DataFileOutput::Open(std::shared_ptr<const RowColumns> /*columns*/) {
  // Nothing stays open between rows: each row opens, appends and closes, so the file
  // may be moved or read at any time.
}

bool DataFileOutput::Write(const Row& row) {
  if (!FormatDataRow(text_, row, layout_, settings_)) return true;
  try {
    AppendToFile(file_, text_, max_size_mib_);
    return true;
  } catch (const OutputFileError& e) {
    if (report_) report_(std::string(e.what()) + "; row not written: " + text_);
    return false;
  }
}

void DataFileOutput::Close() {}
