#pragma once

#include <map>
#include <memory>
#include <string>

#include "LoggingServer.h"
#include "uVemtaIntf.h"

// The logger's view of the variable server: a TVemtaServer with its controller
// connections, and what the program log needs to know of each connection.
class TVemtaLoggingServer : public TLoggingServer {
 public:
  // ATraceFolder receives the protocol trace "q-link.log" of every connection
  // (written only when a client's LogToFile is set).
  explicit TVemtaLoggingServer(std::string ATraceFolder);

  void UpdateGroup(TGadgetVarList& Group) override;
  void UpdateGroupExclusive(TGadgetVarList& Group) override;
  void Clear() override;
  bool HasConnection(int32_t NAD) const override;
  void AddConnection(int32_t NAD, const std::string& Password,
                     const std::string& EthAdapterID) override;
  std::vector<TConnectionStatus> ConnectionStatus() const override;
  void SetPumpHook(std::function<void()> Pump) override;

  TVemtaServer& Server() { return fServer; }

 private:
  TVemtaServer fServer;
  std::string fTraceFolder;
  // Connections left out because their adapter is not in the system, with the
  // text the program log gets for them.
  std::map<int32_t, std::string> fUnboundNADs;
};

std::unique_ptr<TLoggingServer> NewVemtaLoggingServer(const std::string& ATraceFolder);
