#include "output/datafile/DataFileOutput.h"

#include "config/IniReader.h"
#include "output/datafile/OutputFiles.h"

DataFileOutput::DataFileOutput(ProgramLog& log, std::string base_name, FormatSettings settings)
    : log_(log),
      base_name_(std::move(base_name)),
      settings_(std::move(settings)),
      file_(base_name_ + "." + log_format_) {}

void DataFileOutput::Prepare() {
  // Both formats: the last run may have written the other one.
  for (const char* extension : {".txt", ".csv"}) {
    const std::string file = base_name_ + extension;
    const std::string told = CutPartialLastLine(file).Message(file);
    if (!told.empty()) log_.Write(told, Severity::kWarning);
  }
}

void DataFileOutput::Configure(const IniReader& ini) {
  // A key left out falls back for the format, and keeps its last value for the
  // table layout and the size limit.
  log_format_ = ini.ReadString("General", "LogFormat", "txt");
  if (log_format_ != "csv") log_format_ = "txt";
  file_ = base_name_ + "." + log_format_;
  layout_.csv = log_format_ == "csv";
  layout_.csv_table_format = ini.ReadInteger("General", "CsvTableFormat", layout_.csv_table_format);
  max_size_mib_ = ini.ReadInteger("General", "MaxLogSize", max_size_mib_);
}

WriteResult DataFileOutput::Write(const Row& row) {
  // Nothing stays open between rows: each row opens, appends and closes, so the
  // file may be moved or read at any time.
  if (!FormatDataRow(text_, row, layout_, settings_)) return WriteResult::NothingToWrite();
  try {
    AppendToFile(file_, text_, max_size_mib_);
    return WriteResult::Written();
  } catch (const OutputFileError& e) {
    return WriteResult::NotWritten(std::string(e.what()) + "; row not written: " + text_);
  }
}

void DataFileOutput::AddStatus(LoggerStatus& status, int64_t rows_written) const {
  status.data_file = file_;
  status.data_file_bytes = FileSizeOf(file_);
  status.rows_written = rows_written;
}
