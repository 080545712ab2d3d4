#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Larger configurations are refused: a hand-written one is a few kilobytes, and
// a file that grows without end (a log written to the wrong name, a link to a
// device) must not take the program's memory and time.
constexpr int64_t kMaxConfigurationBytes = 16 * 1024 * 1024;

// The bytes of the configuration file, or why there are none.
struct ConfigurationBytes {
  enum class Outcome : uint8_t {
    kRead,
    kMissing,  // no such file: every setting takes its default
    kRefused,  // there is something, but it is no configuration to load
  };
  Outcome outcome = Outcome::kMissing;
  std::string bytes;
  // For kRefused, the reason in words, as in "is not a regular file (a
  // character device)".
  std::string reason;
};

// Reads a regular file of at most max_bytes (a link is followed to its target).
// Never blocks on a pipe or device and never reads more than max_bytes + 1.
ConfigurationBytes ReadConfigurationBytes(const std::string& file_name,
                                          int64_t max_bytes = kMaxConfigurationBytes);

// [General] and the outputs' own sections ([MQTT], [Web]) hold settings; every
// other section is a fixed group or names a trigger. The names are matched
// exactly: [general] is a trigger section.
bool IsSettingsSection(std::string_view section);
