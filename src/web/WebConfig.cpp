#include "web/WebConfig.h"

#include <arpa/inet.h>

#include <charconv>

ListenSetting ParseListenAddress(std::string_view text) {
  auto problem = [text](std::string reason) {
    return ListenSetting{std::nullopt,
                         SettingProblem{"Web", "Listen", std::string(text), std::move(reason)}};
  };
  // The configuration reader keeps a comment after a value as part of it.
  if (text.find(';') != std::string_view::npos) {
    return problem("a comment must stand on a line of its own (write Listen=HOST:PORT only)");
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return problem("no port (write HOST:PORT, e.g. 127.0.0.1:8480)");
  }
  ListenAddress address;
  address.host = std::string(text.substr(0, colon));
  const std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return problem("bad port \"" + std::string(port) + "\" (0 to 65535)");
  }
  address.port = static_cast<uint16_t>(value);
  if (address.host == "localhost") {
    address.host = "127.0.0.1";
    address.loopback = true;
    return {address, std::nullopt};
  }
  in_addr ipv4{};
  if (inet_pton(AF_INET, address.host.c_str(), &ipv4) != 1) {
    return problem("bad address \"" + address.host + "\" (an IPv4 address such as 127.0.0.1)");
  }
  address.loopback = (ntohl(ipv4.s_addr) >> 24) == 127;
  return {address, std::nullopt};
}

bool TokenMatches(std::string_view given, std::string_view token) {
  // Every byte of the given text is compared, against the token repeated, so
  // the time depends only on the length the client chose.
  if (token.empty()) return given.empty();
  unsigned diff = given.size() == token.size() ? 0 : 1;
  for (size_t i = 0; i < given.size(); ++i) {
    diff |=
        static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(token[i % token.size()]);
  }
  // Keeps the compiler from stopping the loop at the first difference.
  volatile unsigned result = diff;
  return result == 0;
}
