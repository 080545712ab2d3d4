#include "output/mqtt/MqttOutput.h"

#include <unistd.h>

#include "config/IniReader.h"

namespace {

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

}  // namespace

MqttOutput::MqttOutput(ProgramLog& log, std::string output_base_name, std::string config_file)
    : log_(log),
      output_base_name_(std::move(output_base_name)),
      config_file_(std::move(config_file)) {}

MqttOutput::~MqttOutput() = default;

void MqttOutput::Configure(const IniReader& ini) {
  const MqttSettingsResult r = ReadMqttSettings(
      [&](std::string_view key) -> std::optional<std::string> {
        std::string value = ini.ReadString("MQTT", key, "");
        if (value.empty()) return std::nullopt;
        return value;
      },
      HostName(), config_file_);
  if (r.problem || !r.settings.Enabled()) {
    publisher_.reset();
    if (r.problem) log_.Write(MqttOffLine(*r.problem));
    return;
  }
  if (publisher_ && publisher_->Settings() == r.settings) return;
  // The old publisher says offline and gives its rows in flight a moment first.
  publisher_.reset();
  publisher_ = std::make_unique<MqttPublisher>(r.settings, output_base_name_ + ".spool", log_);
  if (columns_) publisher_->Open(columns_);
}

void MqttOutput::Open(std::shared_ptr<const RowColumns> columns) {
  has_name_.clear();
  // The data file leaves out a tag whose text did not parse; so do the rows.
  for (const RowColumn& c : *columns) has_name_.push_back(HasNameText(c));
  columns_ = std::move(columns);
  row_.columns = columns_;
  row_.cells.assign(columns_->size(), RowCell{});
  if (publisher_) publisher_->Open(columns_);
}

WriteResult MqttOutput::Write(const Row& row) {
  if (!publisher_ || !columns_) return WriteResult::NothingToWrite();
  row_.time = row.time;
  for (size_t i = 0; i < row_.cells.size(); ++i) {
    row_.cells[i] = i < row.cells.size() && has_name_[i] ? row.cells[i] : RowCell{};
  }
  publisher_->Write(row_);
  return WriteResult::Written();
}

void MqttOutput::ControllerChanged(const ControllerStatus& c) {
  if (!publisher_) return;
  const bool down = c.state == ControllerState::kDown;
  publisher_->SetControllerState(c.nad, down ? "failed" : "running", down ? c.last_error : "");
}

void MqttOutput::AddStatus(LoggerStatus& status, int64_t /*rows_written*/) const {
  if (!publisher_) return;
  const MqttCounters c = publisher_->Counters();
  const MqttSettings& settings = publisher_->Settings();
  status.mqtt = MqttStatus{c.connected,
                           settings.host + ":" + std::to_string(settings.port),
                           static_cast<int64_t>(c.rows_pending),
                           c.spool_bytes,
                           static_cast<int64_t>(c.rows_sent),
                           static_cast<int64_t>(c.rows_dropped)};
}
