#pragma once
// The controller simulator: one UDP socket with its own thread, hosting controllers
// that answer Q-link requests as real ones do. Tests run it in-process:
//
//   Simulator sim("127.0.0.1", 0);                 // port 0: the system picks one
//   SimController& c = sim.AddController({.nad = 1000, .alc_text = text});
//   sim.Start();                                   // sim.Port() is now the bound port
//   c.SetFaults({.silent = true});                 // any time, from any thread
//   c.Value("level"); c.RequestCount(kReadRandom);
//
// A request is answered by the controller its receiver NAD names; a ping to NAD 0 by
// every controller (other commands to NAD 0 by none). Answers go only to the request's
// sender. Requests with a bad checksum, for an unknown NAD or that are no requests are
// ignored.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vemtasim/lib/SimController.h"

class Simulator {
 public:
  static constexpr uint16_t kDefaultPort = 8442;

  explicit Simulator(std::string bind_address = "0.0.0.0", uint16_t port = kDefaultPort);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Both before Start. Clock: of the value behaviours of controllers added afterwards.
  // Log: one line per datagram received and sent, called on the socket thread.
  void SetClock(SimClock clock);
  void SetLog(std::function<void(const std::string&)> log);

  // Before or after Start. Throws std::invalid_argument for a NAD below 1 or one already
  // hosted. The reference stays valid for the simulator's life.
  SimController& AddController(const SimControllerConfig& config);
  SimController& Controller(int32_t nad);  // throws std::out_of_range

  // Binds and starts the socket thread; throws std::system_error when binding fails.
  void Start();
  void Stop();  // returns once the socket thread has ended; pending answers are dropped
  bool Running() const { return thread_.joinable(); }
  uint16_t Port() const { return bound_port_; }

 private:
  void Run();
  void CloseSockets();
  void OnDatagram(const uint8_t* buf, size_t count, const struct sockaddr_in& peer);

  std::string bind_address_;
  uint16_t port_;
  uint16_t bound_port_ = 0;
  SimClock clock_ = SteadyMs;
  std::function<void(const std::string&)> log_;
  mutable std::mutex lock_;  // guards controllers_
  std::map<int32_t, std::unique_ptr<SimController>> controllers_;
  int socket_ = -1;
  int broadcast_socket_ = -1;  // the bound adapter's broadcasts, when bound to one adapter
  int wake_ = -1;
  std::thread thread_;
  // Delayed datagrams by due time (socket thread only).
  std::multimap<std::chrono::steady_clock::time_point,
                std::pair<struct sockaddr_in, std::vector<uint8_t>>>
      pending_;
};
