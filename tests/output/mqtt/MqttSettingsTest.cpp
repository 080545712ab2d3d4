/*
 * Checks how the settings of the [MQTT] section are turned into a usable configuration or a single
 * error text. Each test hands a map of keys to Read, which passes it to ReadMqttSettings as a
 * lookup function together with a host name and a configuration path. The tests then look at the
 * defaults derived from these inputs, at values given explicitly, and at the wording of the error
 * when a key is rejected. Only the TLS test touches the disk, since certificate files have to
 * exist and hold something.
 */
#include <gtest/gtest.h>

#include <map>

#include "output/mqtt/MqttSettings.h"
#include "tests/common/TempDir.h"

namespace {

MqttSettingsResult Read(const std::map<std::string, std::string>& keys,
                        std::string_view config_file = "/etc/vnl/VemtaNiloLogger.ini",
                        std::string_view host_name = "plc-pc") {
  // A key missing from the map comes back as nullopt and a key set to nothing as an empty string,
  // so tests can tell the two apart.
  return ReadMqttSettings(
      [&](std::string_view key) -> std::optional<std::string> {
        const auto it = keys.find(std::string(key));
        if (it == keys.end()) return std::nullopt;
        return it->second;
      },
      host_name, config_file);
}

}  // namespace

TEST(MqttSettingsTest, NoHostMeansOffWithoutError) {
  // The second map pairs an empty Host with a port out of range: without a host the other keys
  // must not raise an error.
  for (const auto& keys :
       {std::map<std::string, std::string>{}, {{"Host", ""}, {"Port", "99999"}}}) {
    const auto r = Read(keys);
    EXPECT_FALSE(r.settings.Enabled());
    EXPECT_EQ(r.error, "");
  }
}

TEST(MqttSettingsTest, DefaultsFollowHostNameAndConfiguration) {
  const auto r = Read({{"Host", "broker.plant"}});
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.settings.Enabled());
  EXPECT_EQ(r.settings.port, 1883);
  EXPECT_EQ(r.settings.qos, 1);
  EXPECT_TRUE(r.settings.client_id.starts_with("vnl-plc-pc-VemtaNiloLogger-"))
      << r.settings.client_id;
  // The topic subscribers know stays as it was before the client id got its
  // mark of the configuration's path.
  EXPECT_EQ(r.settings.topic, "vemtanilo/vnl-plc-pc-VemtaNiloLogger");
  EXPECT_EQ(r.settings.spool_max_bytes, 256LL * 1024 * 1024);

  // Port is given in hexadecimal: 0x75B is 7*256 + 5*16 + 11 = 1883. The slash at the end of Topic
  // is expected to be dropped.
  const auto named = Read({{"Host", "b"},
                           {"ClientID", "line3"},
                           {"Topic", "plant/line3/"},
                           {"QoS", "2"},
                           {"Port", "0x75B"},
                           {"SpoolMaxMB", "8"}});
  EXPECT_EQ(named.error, "");
  EXPECT_EQ(named.settings.topic, "plant/line3");
  EXPECT_EQ(named.settings.port, 1883);
  EXPECT_EQ(named.settings.qos, 2);
  EXPECT_EQ(named.settings.spool_max_bytes, 8LL * 1024 * 1024);
}

// A broker lets one connection per client id live: two loggers that share one
// knock each other off. The default differs for each host and each
// configuration file, and stays the same for one file from start to start.
TEST(MqttSettingsTest, DefaultClientIdIsUniquePerHostAndConfiguration) {
  const std::map<std::string, std::string> keys = {{"Host", "b"}};
  const std::string id = Read(keys, "/etc/vnl/VemtaNiloLogger.ini").settings.client_id;
  // The id ends in eight lowercase hexadecimal digits after the last dash. This has to be an
  // ASSERT, because the next line computes id.size() - 8, which would wrap around for a shorter
  // id.
  ASSERT_EQ(id.size(), std::string("vnl-plc-pc-VemtaNiloLogger-").size() + 8) << id;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", id.size() - 8), std::string::npos) << id;
  EXPECT_EQ(Read(keys, "/etc/vnl/VemtaNiloLogger.ini").settings.client_id, id);
  const struct {
    const char* config_file;
    const char* host_name;
  } others[] = {
      {"/srv/line4/VemtaNiloLogger.ini", "plc-pc"},  // same name, another folder
      {"/etc/vnl/VemtaNiloLogger.ini", "plc-pc2"},   // same file, another host
  };
  // Each entry changes just one of the two inputs, so either one alone must give another id. The
  // topic follows the host name but not the folder, so the first entry keeps the topic of the
  // original file.
  for (const auto& o : others) {
    SCOPED_TRACE(o.config_file);
    const MqttSettings other = Read(keys, o.config_file, o.host_name).settings;
    EXPECT_NE(other.client_id, id);
    EXPECT_EQ(other.topic, "vemtanilo/vnl-" + std::string(o.host_name) + "-VemtaNiloLogger");
  }
  // A ClientID that is set is used as it is, and gives the default topic.
  const MqttSettings named = Read({{"Host", "b"}, {"ClientID", "line3"}}).settings;
  EXPECT_EQ(named.client_id, "line3");
  EXPECT_EQ(named.topic, "vemtanilo/line3");
}

TEST(MqttSettingsTest, TlsPortDefaultsTo8883AndFilesMustBeReadable) {
  TempDir dir;
  dir.Write("ca.pem", "-----BEGIN CERTIFICATE-----\n");
  dir.Write("empty.pem", "");
  // No Port is set here, so 8883 comes from the presence of CAFile alone.
  const auto r = Read({{"Host", "b"}, {"CAFile", dir.File("ca.pem")}});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.settings.port, 8883);
  EXPECT_EQ(r.settings.ca_file, dir.File("ca.pem"));

  // The first two rows fail on the file itself, missing or empty. The other three use a readable
  // file and fail on the combination: a certificate without its key, a key without its
  // certificate, and a pair without a CAFile, which is reported under CertFile.
  const struct {
    std::map<std::string, std::string> keys;
    std::string error_start;
  } bad[] = {
      {{{"CAFile", dir.File("missing.pem")}}, "[MQTT] CAFile="},
      {{{"CAFile", dir.File("empty.pem")}}, "[MQTT] CAFile="},
      {{{"CAFile", dir.File("ca.pem")}, {"CertFile", dir.File("ca.pem")}}, "[MQTT] CertFile="},
      {{{"CAFile", dir.File("ca.pem")}, {"KeyFile", dir.File("ca.pem")}}, "[MQTT] KeyFile="},
      {{{"CertFile", dir.File("ca.pem")}, {"KeyFile", dir.File("ca.pem")}}, "[MQTT] CertFile="},
  };
  for (const auto& c : bad) {
    auto keys = c.keys;
    keys["Host"] = "b";
    const auto result = Read(keys);
    // Only the start and the end are compared, since the text between them depends on the
    // temporary folder and the reason.
    EXPECT_TRUE(result.error.starts_with(c.error_start)) << result.error;
    EXPECT_TRUE(result.error.ends_with("; MQTT is off")) << result.error;
  }
}

TEST(MqttSettingsTest, BadValueNamesItsKey) {
  // Port and QoS are tried just outside their ranges and with text that is no number. The Password
  // row expects dots in place of the value, so that a password never shows up in an error text.
  const struct {
    std::string key, value, error;
  } cases[] = {
      {"Port", "0", "[MQTT] Port=0: not a port number (1 to 65535); MQTT is off"},
      {"Port", "65536", "[MQTT] Port=65536: not a port number (1 to 65535); MQTT is off"},
      {"Port", "18 83", "[MQTT] Port=18 83: not a port number (1 to 65535); MQTT is off"},
      {"QoS", "3", "[MQTT] QoS=3: QoS must be 0, 1 or 2; MQTT is off"},
      {"QoS", "-1", "[MQTT] QoS=-1: QoS must be 0, 1 or 2; MQTT is off"},
      {"QoS", "one", "[MQTT] QoS=one: QoS must be 0, 1 or 2; MQTT is off"},
      {"SpoolMaxMB", "0", "[MQTT] SpoolMaxMB=0: not a size in MB (1 to 1048576); MQTT is off"},
      {"Topic", "plant/+/x",
       "[MQTT] Topic=plant/+/x: a topic to publish on cannot hold the wildcards + or #; MQTT is "
       "off"},
      {"Password", "secret", "[MQTT] Password=...: a password needs a Username; MQTT is off"},
  };
  for (const auto& c : cases) {
    // Besides Host only the key under test is set, so the error can come from no other key.
    const auto r = Read({{"Host", "b"}, {c.key, c.value}});
    EXPECT_EQ(r.error, c.error) << c.key << "=" << c.value;
  }
}
