#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// IPv4 numbers are host arithmetic: the first field of the dotted text is the most
// significant byte (10.1.2.3 is 0x0A010203).
bool IsIPv4Text(std::string_view Text);
uint32_t IPv4TextToInt(std::string_view Text);
std::string IntToIPv4Text(uint32_t Value);
std::string GetBroadcastIPv4(std::string_view IP, std::string_view Mask);

// Splits "host:port"; Port is -1 without a colon. A host that is not an IPv4 text is replaced
// by its resolved address (empty when unknown). False only for a port part that is not an
// integer text; Host and Port are then untouched.
bool SplitHostAndPort(const std::string& Text, std::string& Host, int32_t& Port);
// IP becomes the last IPv4 address the name service lists for Name, empty when there is none.
void ResolveHostIPv4(const std::string& Name, std::string& IP);
// The first IPv4 address the host's own name resolves to; empty when it does not resolve.
void GetLocalIPv4(std::string& IP);

bool FindAdapterByIP(const std::string& IP, std::string& Mask, std::string& ID,
                     std::string& DescName, std::string& Gateway);
bool FindAdapterByID(const std::string& ID, std::string& IP, std::string& Mask,
                     std::string& DescName, std::string& Gateway);

// One local interface as the system reports it. Interfaces without IPv4 carry 0.0.0.0 as
// address and mask; Gateway is the first gateway routed over the interface, if any.
struct SystemAdapter {
  std::string Name;
  std::string Description;
  std::string IPAddress;
  std::string SubnetMask;
  std::string Gateway;
};
// Every interface in the system's order; false when the system could not be asked.
bool QuerySystemAdapters(std::vector<SystemAdapter>& Adapters);

class EthernetAdapter {
 public:
  EthernetAdapter() = default;
  EthernetAdapter(std::string id, std::string desc_name, std::string ip_address,
                  std::string subnet_mask);
  virtual ~EthernetAdapter() = default;

  void Clear();
  bool GetDefault();
  bool SetByID(const std::string& EthAdapterID);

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
  void RefreshFrom(bool QueryOK, const std::vector<SystemAdapter>& Adapters);

  int Count() const { return static_cast<int>(items_.size()); }
  EthernetAdapter* Items(int Index) const;
  void Delete(int index);
  int IndexOf(const std::string& AnAdapterID) const;
  int IndexOf(const EthernetAdapter& AnAdapter) const { return IndexOf(AnAdapter.ID()); }
  EthernetAdapter* GetByID(const std::string& AnAdapterID) const;
  // Appends "DescName (IPAddress)" per entry to the item texts of a drop-down list.
  void WriteToCombo(std::vector<std::string>& combo_items) const;

 private:
  void AddAdapter(const std::string& id, const std::string& desc_name,
                  const std::string& ip_address, const std::string& subnet_mask);

  std::vector<std::unique_ptr<EthernetAdapter>> items_;
};
