#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "model/LocalDateTime.h"
#include "output/mqtt/MqttPublisher.h"

class IniReader;

// The logger's rows and controller states on an MQTT broker, next to the data
// file: the [MQTT] section, the publisher it makes, rows built from the cycle's
// tag slots, and the publisher's log lines handed over to the main thread.
// Everything here runs on the main thread.
class MqttOutput {
 public:
  struct LogLine {
    std::string text;
    bool error = false;
  };

  MqttOutput();
  ~MqttOutput();
  MqttOutput(const MqttOutput&) = delete;
  MqttOutput& operator=(const MqttOutput&) = delete;

  // Reads [MQTT] at every load. Unchanged settings keep the running publisher
  // (and its connection); changed ones replace it, the spool NAME.spool beside
  // the data file carrying the rows over. A bad value turns MQTT off and is
  // returned as the line for the program log; empty otherwise.
  std::string Configure(const IniReader& ini, const std::string& output_base_name,
                        std::string_view config_file);
  // The row's columns, after every load.
  void SetColumns(std::shared_ptr<const RowColumns> columns);
  void WriteRow(const Row& row);
  void ControllerState(int32_t nad, bool running, const std::string& error);
  // What the publisher had to say since the last call.
  std::vector<LogLine> TakeLogLines();

  bool Enabled() const { return publisher_ != nullptr; }
  MqttCounters Counters() const;
  // "host:port" of the broker; empty while MQTT is off.
  std::string Broker() const;

 private:
  struct LogQueue {
    std::mutex mutex;
    std::vector<LogLine> lines;
  };

  std::shared_ptr<LogQueue> log_;
  std::unique_ptr<MqttPublisher> publisher_;
  std::shared_ptr<const RowColumns> columns_;
  std::vector<bool> has_name_;  // columns the data file names (a tag text that parsed)
  Row row_;
};
