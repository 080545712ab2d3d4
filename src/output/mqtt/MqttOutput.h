#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "logger/ProgramLog.h"
#include "output/RowOutput.h"
#include "output/mqtt/MqttPublisher.h"

// The logger's rows and controller states on an MQTT broker, next to the data
// file: the [MQTT] section, the publisher it makes, rows built from the cycle's
// tag slots. Everything here runs on the main thread; the publisher writes to
// the program log from its own.
class MqttOutput : public RowOutput {
 public:
  // The spool is output_base_name.spool; the client id is made of this host's
  // name and the configuration file's unless [MQTT] gives one.
  MqttOutput(ProgramLog& log, std::string output_base_name, std::string config_file);
  ~MqttOutput() override;
  MqttOutput(const MqttOutput&) = delete;
  MqttOutput& operator=(const MqttOutput&) = delete;

  // Reads [MQTT]. Unchanged settings keep the running publisher (and its
  // connection); changed ones replace it, the spool carrying the rows over. A
  // bad value turns MQTT off and is told to the program log.
  void Configure(const IniReader& ini) override;
  void Open(std::shared_ptr<const RowColumns> columns) override;
  // Written once the publisher has the row: what the broker does not take waits
  // in the spool, which tells its own trouble. Nothing to write while MQTT is off.
  WriteResult Write(const Row& row) override;
  void ControllerChanged(const ControllerStatus& controller) override;
  // The broker and the spool, while MQTT is on.
  void AddStatus(LoggerStatus& status, int64_t rows_written) const override;

 private:
  ProgramLog& log_;
  const std::string output_base_name_;
  const std::string config_file_;
  std::unique_ptr<MqttPublisher> publisher_;
  std::shared_ptr<const RowColumns> columns_;
  std::vector<bool> has_name_;  // columns the data file names (a tag text that parsed)
  Row row_;
};
