#include "net/EthernetAdapter.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "model/NumberText.h"

namespace {

std::string SockaddrToText(const sockaddr* Addr) {
  if (Addr == nullptr || Addr->sa_family != AF_INET) return "0.0.0.0";
  const auto* In = reinterpret_cast<const sockaddr_in*>(Addr);
  return IntToIPv4Text(ntohl(In->sin_addr.s_addr));
}

// First gateway the kernel routes over each interface, from its route table text.
std::string FirstGatewayOf(const std::string& Interface) {
  std::ifstream Routes("/proc/net/route");
  std::string Line;
  std::getline(Routes, Line);  // column titles
  while (std::getline(Routes, Line)) {
    std::istringstream Fields(Line);
    std::string Iface, Destination, GatewayHex, FlagsHex;
    if (!(Fields >> Iface >> Destination >> GatewayHex >> FlagsHex) || Iface != Interface) continue;
    constexpr unsigned long RouteHasGateway = 0x2;
    char* End = nullptr;
    if ((std::strtoul(FlagsHex.c_str(), &End, 16) & RouteHasGateway) == 0) continue;
    // The table shows the address as the kernel stores it: network byte order.
    const auto Raw = static_cast<uint32_t>(std::strtoul(GatewayHex.c_str(), &End, 16));
    return IntToIPv4Text(ntohl(Raw));
  }
  return "";
}

template <typename Match, typename Fill>
bool FindAdapter(Match Matches, Fill FillOut) {
  std::vector<SystemAdapter> Adapters;
  if (!QuerySystemAdapters(Adapters)) return false;
  for (const auto& A : Adapters) {
    if (Matches(A)) {
      FillOut(A);
      return true;
    }
  }
  return false;
}

}  // namespace

bool IsIPv4Text(std::string_view Text) {
  if (Text.size() < 7 || Text.size() > 15 || Text.front() == '.') return false;
  int Dots = 0;
  int Digits = 0;
  int Field = 0;
  for (size_t i = 0; i < Text.size(); ++i) {
    const char C = Text[i];
    if (C == '.') {
      ++Dots;
      Digits = 0;
      Field = 0;
      if (i + 1 >= Text.size() || Text[i + 1] < '0' || Text[i + 1] > '9') return false;
    } else if (C >= '0' && C <= '9') {
      Field = Field * 10 + (C - '0');
      if (++Digits > 3 || Field > 255) return false;
    } else {
      return false;
    }
  }
  return Dots == 3;
}

uint32_t IPv4TextToInt(std::string_view Text) {
  if (!IsIPv4Text(Text)) return 0;
  uint32_t Result = 0;
  uint32_t Field = 0;
  for (char C : Text) {
    if (C == '.') {
      Result = (Result << 8) | Field;
      Field = 0;
    } else {
      Field = Field * 10 + static_cast<uint32_t>(C - '0');
    }
  }
  return (Result << 8) | Field;
}

std::string IntToIPv4Text(uint32_t Value) {
  return std::to_string(Value >> 24) + "." + std::to_string((Value >> 16) & 0xFF) + "." +
         std::to_string((Value >> 8) & 0xFF) + "." + std::to_string(Value & 0xFF);
}

std::string GetBroadcastIPv4(std::string_view IP, std::string_view Mask) {
  const uint32_t ip_bits = IPv4TextToInt(IP);
  const uint32_t mask_bits = IPv4TextToInt(Mask);
  return IntToIPv4Text((ip_bits & mask_bits) | ~mask_bits);
}

bool SplitHostAndPort(const std::string& Text, std::string& Host, int32_t& Port) {
  std::string HostText = Text;
  int32_t PortValue = -1;
  if (const size_t Colon = Text.find(':'); Colon != std::string::npos) {
    if (!TryParseIntegerText(std::string_view(Text).substr(Colon + 1), PortValue)) return false;
    HostText = Text.substr(0, Colon);
  }
  if (!HostText.empty() && !IsIPv4Text(HostText)) {
    std::string Resolved;
    ResolveHostIPv4(HostText, Resolved);
    HostText = Resolved;
  }
  Host = HostText;
  Port = PortValue;
  return true;
}

void ResolveHostIPv4(const std::string& Name, std::string& IP) {
  IP.clear();
  addrinfo Hints{};
  Hints.ai_family = AF_INET;
  Hints.ai_socktype = SOCK_DGRAM;
  addrinfo* List = nullptr;
  if (getaddrinfo(Name.c_str(), nullptr, &Hints, &List) != 0) return;
  for (const addrinfo* A = List; A != nullptr; A = A->ai_next) IP = SockaddrToText(A->ai_addr);
  freeaddrinfo(List);
}

void GetLocalIPv4(std::string& IP) {
  IP.clear();
  char Name[256] = {};
  if (gethostname(Name, sizeof(Name) - 1) != 0) return;
  addrinfo Hints{};
  Hints.ai_family = AF_INET;
  Hints.ai_socktype = SOCK_DGRAM;
  addrinfo* List = nullptr;
  if (getaddrinfo(Name, nullptr, &Hints, &List) != 0) return;
  if (List != nullptr) IP = SockaddrToText(List->ai_addr);
  freeaddrinfo(List);
}

bool QuerySystemAdapters(std::vector<SystemAdapter>& Adapters) {
  Adapters.clear();
  ifaddrs* List = nullptr;
  if (getifaddrs(&List) != 0) return false;
  // An interface appears once per address family; keep the system's order of first
  // appearance and the first IPv4 address of each.
  std::vector<bool> HasIPv4;
  for (const ifaddrs* A = List; A != nullptr; A = A->ifa_next) {
    if (A->ifa_name == nullptr) continue;
    size_t k = 0;
    while (k < Adapters.size() && Adapters[k].Name != A->ifa_name) ++k;
    if (k == Adapters.size()) {
      Adapters.push_back({A->ifa_name, A->ifa_name, "0.0.0.0", "0.0.0.0", ""});
      HasIPv4.push_back(false);
    }
    if (!HasIPv4[k] && A->ifa_addr != nullptr && A->ifa_addr->sa_family == AF_INET) {
      Adapters[k].IPAddress = SockaddrToText(A->ifa_addr);
      Adapters[k].SubnetMask = SockaddrToText(A->ifa_netmask);
      HasIPv4[k] = true;
    }
  }
  freeifaddrs(List);
  for (auto& A : Adapters) A.Gateway = FirstGatewayOf(A.Name);
  return true;
}

bool FindAdapterByIP(const std::string& IP, std::string& Mask, std::string& ID,
                     std::string& DescName, std::string& Gateway) {
  return FindAdapter([&](const SystemAdapter& A) { return A.IPAddress == IP; },
                     [&](const SystemAdapter& A) {
                       Mask = A.SubnetMask;
                       ID = A.Name;
                       DescName = A.Description;
                       Gateway = A.Gateway;
                     });
}

bool FindAdapterByID(const std::string& ID, std::string& IP, std::string& Mask,
                     std::string& DescName, std::string& Gateway) {
  return FindAdapter([&](const SystemAdapter& A) { return A.Name == ID; },
                     [&](const SystemAdapter& A) {
                       IP = A.IPAddress;
                       Mask = A.SubnetMask;
                       DescName = A.Description;
                       Gateway = A.Gateway;
                     });
}

EthernetAdapter::EthernetAdapter(std::string id, std::string desc_name, std::string ip_address,
                                 std::string subnet_mask)
    : ip_address_(std::move(ip_address)),
      subnet_mask_(std::move(subnet_mask)),
      desc_name_(std::move(desc_name)),
      id_(std::move(id)) {
  broadcast_address_ = GetBroadcastIPv4(ip_address_, subnet_mask_);
}

void EthernetAdapter::Clear() {
  ip_address_.clear();
  subnet_mask_.clear();
  broadcast_address_.clear();
  gateway_.clear();
  desc_name_.clear();
  id_.clear();
}

bool EthernetAdapter::GetDefault() {
  GetLocalIPv4(ip_address_);
  const bool OK = IsIPv4Text(ip_address_) &&
                  FindAdapterByIP(ip_address_, subnet_mask_, id_, desc_name_, gateway_) &&
                  IsIPv4Text(subnet_mask_) &&
                  IsIPv4Text(broadcast_address_ = GetBroadcastIPv4(ip_address_, subnet_mask_));
  if (!OK) Clear();
  return OK;
}

bool EthernetAdapter::SetByID(const std::string& EthAdapterID) {
  std::string IP, Mask, Desc, Gateway;
  if (!FindAdapterByID(EthAdapterID, IP, Mask, Desc, Gateway)) return false;
  ip_address_ = IP;
  subnet_mask_ = Mask;
  desc_name_ = Desc;
  gateway_ = Gateway;
  id_ = EthAdapterID;
  broadcast_address_ = GetBroadcastIPv4(ip_address_, subnet_mask_);
  return true;
}

void EthernetAdapterList::Clear() {
  while (!items_.empty()) items_.pop_back();
}

void EthernetAdapterList::Refresh() {
  std::vector<SystemAdapter> Adapters;
  const bool OK = QuerySystemAdapters(Adapters);
  RefreshFrom(OK, Adapters);
}

void EthernetAdapterList::RefreshFrom(bool QueryOK, const std::vector<SystemAdapter>& Adapters) {
  Clear();
  if (!QueryOK) return;
  for (const auto& A : Adapters) AddAdapter(A.Name, A.Description, A.IPAddress, A.SubnetMask);
}

EthernetAdapter* EthernetAdapterList::Items(int Index) const {
  if (Index < 0 || Index >= Count()) return nullptr;
  return items_[static_cast<size_t>(Index)].get();
}

void EthernetAdapterList::Delete(int index) {
  if (index < 0 || index >= Count()) return;
  items_.erase(items_.begin() + index);
}

int EthernetAdapterList::IndexOf(const std::string& AnAdapterID) const {
  for (int i = 0; i < Count(); ++i)
    if (items_[static_cast<size_t>(i)]->ID() == AnAdapterID) return i;
  return -1;
}

EthernetAdapter* EthernetAdapterList::GetByID(const std::string& AnAdapterID) const {
  return Items(IndexOf(AnAdapterID));
}

void EthernetAdapterList::WriteToCombo(std::vector<std::string>& combo_items) const {
  for (const auto& Item : items_)
    combo_items.push_back(Item->DescName() + " (" + Item->IPAddress() + ")");
}

void EthernetAdapterList::AddAdapter(const std::string& id, const std::string& desc_name,
                                     const std::string& ip_address,
                                     const std::string& subnet_mask) {
  items_.push_back(std::make_unique<EthernetAdapter>(id, desc_name, ip_address, subnet_mask));
}
