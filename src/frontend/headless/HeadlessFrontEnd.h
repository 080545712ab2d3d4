#pragma once

#include <cstdint>
#include <functional>
#include <ostream>

#include "frontend/headless/HeadlessView.h"
#include "model/Time.h"

class Logger;
class ServiceNotifier;

// A descriptor that becomes readable when something is waiting, and the
// function that takes one waiting item (0 when none is left).
struct EventSource {
  int handle = -1;
  std::function<int()> take;
};

// The front end without a window: a plain loop that drives the logger's timers
// (read 200 ms, reload 10 s, read flash 150 ms, the cycle's deadline), hands it
// the controllers' answers when their descriptor becomes readable, and turns
// signals and show requests into the logger's actions: SIGTERM and SIGINT Exit,
// SIGHUP a reload request, a show request Open (there is nothing to show). Under a
// service manager it keeps the manager told through a ServiceNotifier.
class HeadlessFrontEnd : public HeadlessView {
 public:
  // Milliseconds of a monotonic clock.
  using Ticks = std::function<int64_t()>;

  HeadlessFrontEnd(std::ostream& out, EventSource signals, EventSource show_requests,
                   Ticks ticks = MonotonicMilliseconds, bool priority_prefixes = false);

  // Before Run; none (the default) when no service manager listens.
  void SetServiceNotifier(ServiceNotifier* notifier) { service_ = notifier; }

  // Starts logger (made with this front end as its view) with logging on at
  // every load, runs it until Exit and prints the last line.
  void Run(Logger& logger);

  void StartShowReadTimer() override;
  void StopShowReadTimer() override { show_read_due_ = -1; }
  void Terminate() override;
  void ConfigurationLoading() override;
  void ConfigurationLoaded(const LoadSummary& summary) override;

 private:
  void HandleEvents();
  // Events during a long load of the configuration.
  void Pump();
  void RunDueTimers();
  int PollTimeout() const;
  void TellService();

  EventSource signals_;
  EventSource show_requests_;
  Ticks ticks_;
  Logger* logger_ = nullptr;
  ServiceNotifier* service_ = nullptr;
  bool terminated_ = false;
  int64_t read_due_ = 0;
  int64_t reload_due_ = 0;
  int64_t show_read_due_ = -1;  // -1: the flash timer is off
};
