#pragma once

#include <string>

// A setting of the configuration that cannot be used: where it stands, the value
// given, and why. Every reader of a section reports with it; the line in the
// program log then says what the program does instead.
struct SettingProblem {
  std::string section;
  std::string key;
  std::string value;
  std::string reason;

  // "[MQTT] Port=0: not a port number (1 to 65535)"
  std::string Text() const { return "[" + section + "] " + key + "=" + value + ": " + reason; }
};
