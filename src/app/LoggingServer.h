#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TGadgetVarList;

// How a controller connection came out of its last update, as far as the
// program log tells it: running after a good read, failed after an error, or
// unknown before the first verdict.
enum TConnectionHealth : uint8_t { chUnknown, chRunning, chFailed };

struct TConnectionStatus {
  int32_t NAD = 0;
  TConnectionHealth Health = chUnknown;
  // The connection's last error text, its reason in brackets where there is one; kept
  // after a later success.
  std::string ErrorS;
};

// What the logger needs of the variable server. The server owns the controller
// connections; every operation runs on the main thread.
class TLoggingServer {
 public:
  virtual ~TLoggingServer() = default;

  // Lets every connection write and read the group's tags of its NAD. Errors of a
  // connection are dropped; afterwards a tag's VemtaVar holds the value just
  // read, or is nullptr when the tag could not be read.
  virtual void UpdateGroup(TGadgetVarList& Group) = 0;
  // The same with the server's gate closed meanwhile.
  virtual void UpdateGroupExclusive(TGadgetVarList& Group) = 0;
  // Frees every connection.
  virtual void Clear() = 0;

  virtual bool HasConnection(int32_t NAD) const = 0;
  // Adds a connection for NAD with the controller password; a non-empty
  // EthAdapterID binds it to that local adapter (an interface name such as lo).
  virtual void AddConnection(int32_t NAD, const std::string& Password,
                             const std::string& EthAdapterID) = 0;
  // One entry per connection, in list order.
  virtual std::vector<TConnectionStatus> ConnectionStatus() const = 0;

  // The hook that waits for controller answers call to keep the program's
  // events going (timers, signals, the window).
  virtual void SetPumpHook(std::function<void()> Pump) = 0;
};
