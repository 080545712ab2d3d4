#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Where and how rows are published: the [MQTT] section of the configuration.
struct MqttSettings {
  std::string host;  // empty: MQTT is off
  int port = 1883;
  std::string client_id;
  std::string topic;
  int qos = 1;
  std::string username;
  std::string password;
  std::string ca_file;  // set: TLS, the broker's certificate verified against it
  std::string cert_file;
  std::string key_file;
  int64_t spool_max_bytes = 256LL * 1024 * 1024;

  bool Enabled() const { return !host.empty(); }
  bool operator==(const MqttSettings&) const = default;
};

// The value of a key of the section, as the configuration reader returns it
// (blanks and one pair of quotes removed); nullopt when the key is missing.
using MqttKeyReader = std::function<std::optional<std::string>(std::string_view key)>;

struct MqttSettingsResult {
  MqttSettings settings;
  // Empty when the settings are usable; otherwise one line naming the key.
  std::string error;
};

// Reads the section's keys, fills the defaults and checks every value. The
// default client id is vnl-<host name>-<configuration base name>-<8 hex digits
// from the configuration's full path>, unique per host and configuration; the
// default topic is vemtanilo/<ClientID>, without those digits when ClientID is
// not set. A missing or empty Host gives settings that are off and no error.
MqttSettingsResult ReadMqttSettings(const MqttKeyReader& read, std::string_view host_name,
                                    std::string_view config_file);
