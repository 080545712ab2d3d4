#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// IPv4 numbers are host arithmetic: the first field of the dotted text is the most
// significant byte (10.1.2.3 is 0x0A010203).
bool IsIPv4Text(std::string_view text);
uint32_t IPv4TextToInt(std::string_view text);
std::string IntToIPv4Text(uint32_t value);
std::string GetBroadcastIPv4(std::string_view ip, std::string_view mask);

// Splits "host:port"; Port is -1 without a colon. A host that is not an IPv4 text is replaced
// by its resolved address (empty when unknown). False only for a port part that is not an
// integer text; Host and Port are then untouched.
bool SplitHostAndPort(const std::string& text, std::string& host, int32_t& port);
// IP becomes the last IPv4 address the name service lists for Name, empty when there is none.
void ResolveHostIPv4(const std::string& name, std::string& ip);

// False when no adapter matches or the system could not be asked; QueryError, if given,
// then tells the latter apart: the system's reason (such as "Too many open files"), empty
// when the adapter is simply not there.
bool FindAdapterByIP(const std::string& ip, std::string& mask, std::string& id,
                     std::string& desc_name, std::string& gateway,
                     std::string* query_error = nullptr);
bool FindAdapterByID(const std::string& id, std::string& ip, std::string& mask,
                     std::string& desc_name, std::string& gateway,
                     std::string* query_error = nullptr);

// One local interface as the system reports it. Interfaces without IPv4 carry 0.0.0.0 as
// address and mask; Gateway is the first gateway routed over the interface, if any.
struct SystemAdapter {
  std::string name;
  std::string description;
  std::string ip_address;
  std::string subnet_mask;
  std::string gateway;
};
// Every interface in the system's order; false when the system could not be asked, with its
// reason in Error if given.
bool QuerySystemAdapters(std::vector<SystemAdapter>& adapters, std::string* error = nullptr);

class EthernetAdapter {
 public:
  EthernetAdapter() = default;
  EthernetAdapter(std::string id, std::string desc_name, std::string ip_address,
                  std::string subnet_mask);
  virtual ~EthernetAdapter() = default;

  // False for an adapter the system does not list, or when it could not be asked (see
  // FindAdapterByID for QueryError).
  bool SetByID(const std::string& eth_adapter_id, std::string* query_error = nullptr);

  const std::string& IPAddress() const { return ip_address_; }
  const std::string& SubnetMask() const { return subnet_mask_; }
  const std::string& BroadcastAddress() const { return broadcast_address_; }
  const std::string& Gateway() const { return gateway_; }
  const std::string& DescName() const { return desc_name_; }
  const std::string& ID() const { return id_; }

 private:
  std::string ip_address_;
  std::string subnet_mask_;
  std::string broadcast_address_;
  std::string gateway_;
  std::string desc_name_;
  std::string id_;
};

class EthernetAdapterList {
 public:
  EthernetAdapterList() = default;
  virtual ~EthernetAdapterList() { Clear(); }
  EthernetAdapterList(const EthernetAdapterList&) = delete;
  EthernetAdapterList& operator=(const EthernetAdapterList&) = delete;

  void Clear();
  void Refresh();
  // Refresh from a given answer of the system (QueryOK false: the query failed).
  void RefreshFrom(bool query_ok, const std::vector<SystemAdapter>& adapters);

  int Count() const { return static_cast<int>(items_.size()); }
  EthernetAdapter* Items(int index) const;
  int IndexOf(const std::string& an_adapter_id) const;

 private:
  void AddAdapter(const std::string& id, const std::string& desc_name,
                  const std::string& ip_address, const std::string& subnet_mask);

  std::vector<std::unique_ptr<EthernetAdapter>> items_;
};
