/*
 * Stands between the logger's rows and an MqttPublisher that exists only while the [MQTT] settings
 * are usable and enabled. Configure makes, keeps or drops the publisher, and WriteRow copies each
 * row into a reused one before handing it on. The columns are kept here too, so a publisher made
 * after SetColumns still gets them. Lines from the publisher gather in a locked queue until
 * TakeLogLines fetches them.
 */
#include "output/mqtt/MqttOutput.h"

#include <unistd.h>

#include "config/IniReader.h"

namespace {

std::string HostName() {
  char name[256] = {};
  // The last byte is left out of the size and stays zero, so a long name is still terminated.
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

}  // namespace

MqttOutput::MqttOutput() : log_(std::make_shared<LogQueue>()) {}

MqttOutput::~MqttOutput() = default;

std::string MqttOutput::Configure(const IniReader& ini, const std::string& output_base_name,
                                  std::string_view config_file) {
  const MqttSettingsResult r = ReadMqttSettings(
      [&](std::string_view key) -> std::optional<std::string> {
        std::string value = ini.ReadString("MQTT", key, "");
        if (value.empty()) return std::nullopt;
        return value;
      },
      HostName(), config_file);
  if (!r.error.empty() || !r.settings.Enabled()) {
    publisher_.reset();
    return r.error;
  }
  if (publisher_ && publisher_->Settings() == r.settings) return "";
  // The old publisher says offline and gives its rows in flight a moment first.
  publisher_.reset();
  std::weak_ptr<LogQueue> queue = log_;
  // The old publisher has to be gone by now, as both use the same spool path. The callback holds
  // the queue weakly and drops its line once the queue no longer exists.
  publisher_ = std::make_unique<MqttPublisher>(
      r.settings, output_base_name + ".spool", [queue](const std::string& line) {
        if (const auto q = queue.lock()) {
          std::lock_guard lock(q->mutex);
          q->lines.push_back({line, !line.starts_with("MQTT: connected")});
        }
      });
  if (columns_) publisher_->Open(columns_);
  return "";
}

void MqttOutput::SetColumns(std::shared_ptr<const RowColumns> columns) {
  has_name_.clear();
  // The data file leaves out a tag whose text did not parse; so do the rows.
  for (const RowColumn& c : *columns) has_name_.push_back(HasNameText(c));
  columns_ = std::move(columns);
  row_.columns = columns_;
  row_.cells.assign(columns_->size(), RowCell{});
  if (publisher_) publisher_->Open(columns_);
}

void MqttOutput::WriteRow(const Row& row) {
  if (!publisher_ || !columns_) return;
  row_.time = row.time;
  for (size_t i = 0; i < row_.cells.size(); ++i) {
    // A missing cell, or one whose column has no name text, becomes a default cell instead of
    // being removed, so cells and columns keep the same index.
    row_.cells[i] = i < row.cells.size() && has_name_[i] ? row.cells[i] : RowCell{};
  }
  publisher_->Write(row_);
}

void MqttOutput::ControllerState(int32_t nad, bool running, const std::string& error) {
  if (publisher_) publisher_->SetControllerState(nad, running ? "running" : "failed", error);
}

std::vector<MqttOutput::LogLine> MqttOutput::TakeLogLines() {
  std::vector<LogLine> lines;
  std::lock_guard lock(log_->mutex);
  lines.swap(log_->lines);
  return lines;
}

MqttCounters MqttOutput::Counters() const {
  return publisher_ ? publisher_->Counters() : MqttCounters{};
}

std::string MqttOutput::Broker() const {
  if (!publisher_) return {};
  return publisher_->Settings().host + ":" + std::to_string(publisher_->Settings().port);
}
