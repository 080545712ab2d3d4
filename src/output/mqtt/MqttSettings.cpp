#include "output/mqtt/MqttSettings.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "model/NumberText.h"

namespace {

constexpr int64_t kMiB = 1024 * 1024;
// A terabyte of spool is far beyond any disk meant for it; larger values are typos.
constexpr int32_t kMaxSpoolMb = 1024 * 1024;

struct Reader {
  const MqttKeyReader& read;
  std::string error;

  // The key's value, empty when the key is missing.
  std::string Text(std::string_view key) const { return read(key).value_or(std::string()); }

  void Fail(std::string_view key, const std::string& value, std::string_view why) {
    if (!error.empty()) return;  // the first bad key is the one to fix first
    error = "[MQTT] " + std::string(key) + "=" + value + ": " + std::string(why) + "; MQTT is off";
  }

  // An integer key within [lo, hi]; a missing or empty key gives fallback.
  int64_t Integer(std::string_view key, int64_t fallback, int32_t lo, int32_t hi,
                  std::string_view range_text) {
    const std::string text = Text(key);
    if (text.empty()) return fallback;
    int32_t v = 0;
    if (!TryParseIntegerText(text, v) || v < lo || v > hi) {
      Fail(key, text, range_text);
      return fallback;
    }
    return v;
  }

  std::string ReadableFile(std::string_view key) {
    std::string path = Text(key);
    if (path.empty()) return path;
    std::ifstream in(path, std::ios::binary);
    if (!in || in.peek() == std::ifstream::traits_type::eof()) {
      Fail(key, path, in ? "the file is empty" : "the file cannot be read");
    }
    return path;
  }
};

// Eight hex digits of the path's FNV-1a hash.
std::string PathMark(std::string_view path) {
  uint64_t h = 14695981039346656037ull;
  for (const unsigned char c : path) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(h ^ (h >> 32)));
  return text;
}

}  // namespace

MqttSettingsResult ReadMqttSettings(const MqttKeyReader& read, std::string_view host_name,
                                    std::string_view config_file) {
  MqttSettingsResult result;
  MqttSettings& s = result.settings;
  Reader r{read, {}};
  s.host = r.Text("Host");
  if (s.host.empty()) return result;

  s.ca_file = r.ReadableFile("CAFile");
  s.cert_file = r.ReadableFile("CertFile");
  s.key_file = r.ReadableFile("KeyFile");
  if (s.cert_file.empty() != s.key_file.empty()) {
    const bool cert = !s.cert_file.empty();
    r.Fail(cert ? "CertFile" : "KeyFile", cert ? s.cert_file : s.key_file,
           cert ? "a client certificate needs its KeyFile" : "a client key needs its CertFile");
  }
  if (!s.cert_file.empty() && s.ca_file.empty()) {
    r.Fail("CertFile", s.cert_file, "a client certificate is only used with TLS (CAFile)");
  }
  s.port = static_cast<int>(r.Integer("Port", s.ca_file.empty() ? 1883 : 8883, 1, 65535,
                                      "not a port number (1 to 65535)"));
  s.qos = static_cast<int>(r.Integer("QoS", 1, 0, 2, "QoS must be 0, 1 or 2"));
  s.spool_max_bytes =
      r.Integer("SpoolMaxMB", 256, 1, kMaxSpoolMb, "not a size in MB (1 to 1048576)") * kMiB;

  // Without a ClientID the host and the configuration's name make it readable,
  // and a mark of the configuration's path makes it unique: two loggers of one
  // client id would knock each other off the broker. The default topic keeps
  // the readable part, as subscribers know it.
  const std::string readable_id =
      "vnl-" + std::string(host_name) + "-" + std::filesystem::path(config_file).stem().string();
  s.client_id = r.Text("ClientID");
  const bool default_id = s.client_id.empty();
  if (default_id) s.client_id = readable_id + "-" + PathMark(config_file);
  s.topic = r.Text("Topic");
  if (s.topic.empty()) s.topic = "vemtanilo/" + (default_id ? readable_id : s.client_id);
  while (s.topic.size() > 1 && s.topic.back() == '/') s.topic.pop_back();
  if (s.topic.find_first_of("+#") != std::string::npos) {
    r.Fail("Topic", s.topic, "a topic to publish on cannot hold the wildcards + or #");
  }

  s.username = r.Text("Username");
  s.password = r.Text("Password");
  if (!s.password.empty() && s.username.empty()) {
    r.Fail("Password", "...", "a password needs a Username");
  }
  result.error = std::move(r.error);
  return result;
}
