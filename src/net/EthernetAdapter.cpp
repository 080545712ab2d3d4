/*
 * Reads the machine's IPv4 interfaces and does the address arithmetic around them.
 * QuerySystemAdapters joins what getifaddrs lists with gateways from the kernel's route table; the
 * two finders and the list's Refresh start from that result, each asking the system anew. SetByID
 * goes through FindAdapterByID and then derives the broadcast address. Texts become host-order
 * numbers for the arithmetic and text again afterwards, so bytes are swapped only where a socket
 * address or a route entry is read.
 */
#include "net/EthernetAdapter.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "model/NumberText.h"

namespace {

std::string SockaddrToText(const sockaddr* addr) {
  if (addr == nullptr || addr->sa_family != AF_INET) return "0.0.0.0";
  const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
  return IntToIPv4Text(ntohl(in->sin_addr.s_addr));
}

// First gateway the kernel routes over each interface, from its route table text.
std::string FirstGatewayOf(const std::string& interface) {
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);  // column titles
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway_hex, flags_hex;
    if (!(fields >> iface >> destination >> gateway_hex >> flags_hex) || iface != interface)
      continue;
    constexpr unsigned long kRouteHasGateway = 0x2;
    char* end = nullptr;
    // A route without this flag leads straight to a local network and has no gateway to report.
    if ((std::strtoul(flags_hex.c_str(), &end, 16) & kRouteHasGateway) == 0) continue;
    // The table shows the address as the kernel stores it: network byte order.
    const auto raw = static_cast<uint32_t>(std::strtoul(gateway_hex.c_str(), &end, 16));
    return IntToIPv4Text(ntohl(raw));
  }
  // Also the result when the table cannot be opened, since getline then fails at once.
  return "";
}

// The error is cleared before the query, so false with an empty error means that nothing matched.
// The first match wins, and the caller's outputs are written only through fill_out, so without a
// match they keep their old values.
template <typename Match, typename Fill>
bool FindAdapter(Match matches, Fill fill_out, std::string* query_error) {
  std::vector<SystemAdapter> adapters;
  if (query_error != nullptr) query_error->clear();
  if (!QuerySystemAdapters(adapters, query_error)) return false;
  for (const auto& a : adapters) {
    if (matches(a)) {
      fill_out(a);
      return true;
    }
  }
  return false;
}

}  // namespace

bool IsIPv4Text(std::string_view text) {
  if (text.size() < 7 || text.size() > 15 || text.front() == '.') return false;
  int dots = 0;
  int digits = 0;
  int field = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      ++dots;
      digits = 0;
      field = 0;
      // A digit must follow each dot, which rules out empty fields and a dot at the end.
      if (i + 1 >= text.size() || text[i + 1] < '0' || text[i + 1] > '9') return false;
    } else if (c >= '0' && c <= '9') {
      field = field * 10 + (c - '0');
      if (++digits > 3 || field > 255) return false;
    } else {
      return false;
    }
  }
  return dots == 3;
}

uint32_t IPv4TextToInt(std::string_view text) {
  if (!IsIPv4Text(text)) return 0;
  uint32_t result = 0;
  uint32_t field = 0;
  for (char c : text) {
    if (c == '.') {
      result = (result << 8) | field;
      field = 0;
    } else {
      field = field * 10 + static_cast<uint32_t>(c - '0');
    }
  }
  return (result << 8) | field;
}

std::string IntToIPv4Text(uint32_t value) {
  return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFF) + "." +
         std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF);
}

std::string GetBroadcastIPv4(std::string_view ip, std::string_view mask) {
  const uint32_t ip_bits = IPv4TextToInt(ip);
  const uint32_t mask_bits = IPv4TextToInt(mask);
  return IntToIPv4Text((ip_bits & mask_bits) | ~mask_bits);
}

bool SplitHostAndPort(const std::string& text, std::string& host, int32_t& port) {
  std::string host_text = text;
  int32_t port_value = -1;
  if (const size_t colon = text.find(':'); colon != std::string::npos) {
    // The port is parsed before the host is looked at, so a bad one returns without a name lookup,
    // which can block.
    if (!TryParseIntegerText(std::string_view(text).substr(colon + 1), port_value)) return false;
    host_text = text.substr(0, colon);
  }
  // An empty host, as in ":5000", stays empty and is not looked up.
  if (!host_text.empty() && !IsIPv4Text(host_text)) {
    std::string resolved;
    ResolveHostIPv4(host_text, resolved);
    host_text = resolved;
  }
  host = host_text;
  port = port_value;
  return true;
}

void ResolveHostIPv4(const std::string& name, std::string& ip) {
  ip.clear();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) return;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) ip = SockaddrToText(a->ai_addr);
  freeaddrinfo(list);
}

bool QuerySystemAdapters(std::vector<SystemAdapter>& adapters, std::string* error) {
  adapters.clear();
  ifaddrs* list = nullptr;
  // It asks over a socket of its own, so it fails like any other once the process has
  // no descriptor left.
  if (getifaddrs(&list) != 0) {
    if (error != nullptr) *error = std::strerror(errno);
    return false;
  }
  // An interface appears once per address family; keep the system's order of first
  // appearance and the first IPv4 address of each.
  std::vector<bool> has_i_pv4;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    // Ends as the index of the entry with this name, or as the size when the name is new. Both
    // vectors grow together, so k fits either.
    size_t k = 0;
    while (k < adapters.size() && adapters[k].name != a->ifa_name) ++k;
    if (k == adapters.size()) {
      adapters.push_back({a->ifa_name, a->ifa_name, "0.0.0.0", "0.0.0.0", ""});
      has_i_pv4.push_back(false);
    }
    if (!has_i_pv4[k] && a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET) {
      adapters[k].ip_address = SockaddrToText(a->ifa_addr);
      adapters[k].subnet_mask = SockaddrToText(a->ifa_netmask);
      has_i_pv4[k] = true;
    }
  }
  freeifaddrs(list);
  for (auto& a : adapters) a.gateway = FirstGatewayOf(a.name);
  return true;
}

bool FindAdapterByIP(const std::string& ip, std::string& mask, std::string& id,
                     std::string& desc_name, std::string& gateway, std::string* query_error) {
  return FindAdapter([&](const SystemAdapter& a) { return a.ip_address == ip; },
                     [&](const SystemAdapter& a) {
                       mask = a.subnet_mask;
                       id = a.name;
                       desc_name = a.description;
                       gateway = a.gateway;
                     },
                     query_error);
}

bool FindAdapterByID(const std::string& id, std::string& ip, std::string& mask,
                     std::string& desc_name, std::string& gateway, std::string* query_error) {
  return FindAdapter([&](const SystemAdapter& a) { return a.name == id; },
                     [&](const SystemAdapter& a) {
                       ip = a.ip_address;
                       mask = a.subnet_mask;
                       desc_name = a.description;
                       gateway = a.gateway;
                     },
                     query_error);
}

EthernetAdapter::EthernetAdapter(std::string id, std::string desc_name, std::string ip_address,
                                 std::string subnet_mask)
    : ip_address_(std::move(ip_address)),
      subnet_mask_(std::move(subnet_mask)),
      desc_name_(std::move(desc_name)),
      id_(std::move(id)) {
  // Works from the members, because the parameters have been moved from by now. The gateway stays
  // empty until SetByID fills it.
  broadcast_address_ = GetBroadcastIPv4(ip_address_, subnet_mask_);
}

// The lookup fills locals, so a failed one leaves the object as it was.
bool EthernetAdapter::SetByID(const std::string& eth_adapter_id, std::string* query_error) {
  std::string ip, mask, desc, gateway;
  if (!FindAdapterByID(eth_adapter_id, ip, mask, desc, gateway, query_error)) return false;
  ip_address_ = ip;
  subnet_mask_ = mask;
  desc_name_ = desc;
  gateway_ = gateway;
  id_ = eth_adapter_id;
  broadcast_address_ = GetBroadcastIPv4(ip_address_, subnet_mask_);
  return true;
}

void EthernetAdapterList::Clear() {
  while (!items_.empty()) items_.pop_back();
}

void EthernetAdapterList::Refresh() {
  std::vector<SystemAdapter> adapters;
  const bool ok = QuerySystemAdapters(adapters);
  RefreshFrom(ok, adapters);
}

// The old entries go even when the query failed; the list is then empty rather than out of date.
void EthernetAdapterList::RefreshFrom(bool query_ok, const std::vector<SystemAdapter>& adapters) {
  Clear();
  if (!query_ok) return;
  for (const auto& a : adapters) AddAdapter(a.name, a.description, a.ip_address, a.subnet_mask);
}

// The list keeps ownership: the pointer is dead after Clear, and so after a refresh, even if the
// same interface is listed again.
EthernetAdapter* EthernetAdapterList::Items(int index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return items_[static_cast<size_t>(index)].get();
}

// The match is exact, including case. The -1 for an unknown ID can go straight to Items, which
// answers nullptr.
int EthernetAdapterList::IndexOf(const std::string& an_adapter_id) const {
  for (int i = 0; i < Count(); ++i)
    if (items_[static_cast<size_t>(i)]->ID() == an_adapter_id) return i;
  return -1;
}

void EthernetAdapterList::AddAdapter(const std::string& id, const std::string& desc_name,
                                     const std::string& ip_address,
                                     const std::string& subnet_mask) {
  items_.push_back(std::make_unique<EthernetAdapter>(id, desc_name, ip_address, subnet_mask));
}
