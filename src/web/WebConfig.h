#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/SettingProblem.h"

// The [Web] section: where the status page listens and the token it asks for.
struct WebConfig {
  static constexpr const char* kDefaultListen = "127.0.0.1:8480";

  std::string listen = kDefaultListen;  // empty: no web server
  std::string token;                    // empty: no token needed
};

// A listen address split up: an IPv4 address (or "localhost") and a port.
// Port 0 asks the system for any free port.
struct ListenAddress {
  std::string host;
  uint16_t port = 0;
  bool loopback = false;
};

// The address a [Web] Listen value names, or the problem with it.
struct ListenSetting {
  std::optional<ListenAddress> address;
  std::optional<SettingProblem> problem;
};

// "127.0.0.1:8480", "0.0.0.0:8480", "localhost:8480"; a problem with a short
// reason for anything else.
ListenSetting ParseListenAddress(std::string_view text);

// Whether `given` equals `token`, in a time that does not depend on where the
// two first differ, so the token cannot be guessed byte by byte.
bool TokenMatches(std::string_view given, std::string_view token);
