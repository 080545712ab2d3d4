#pragma once

#include <functional>
#include <ostream>

#include "frontend/headless/HeadlessView.h"

class EventLoop;
class Logger;
class ServiceNotifier;

// A descriptor that becomes readable when something is waiting, and the
// function that takes one waiting item (0 when none is left).
struct EventSource {
  int handle = -1;
  std::function<int()> take;
};

// The front end without a window: waits with poll on the event loop that drives
// the logger, and turns signals and show requests, two more descriptors on that
// loop, into the logger's actions: SIGTERM and SIGINT Exit, SIGHUP a reload
// request, a show request Open (there is nothing to show). Under a service
// manager it keeps the manager told through a ServiceNotifier.
class HeadlessFrontEnd : public HeadlessView {
 public:
  // The loop must outlive the front end. Signals and show requests come before
  // the controllers' answers within a turn of the loop as long as the logger is
  // made on the loop after the front end.
  HeadlessFrontEnd(std::ostream& out, EventLoop& loop, EventSource signals,
                   EventSource show_requests, bool priority_prefixes = false);
  ~HeadlessFrontEnd() override;
  HeadlessFrontEnd(const HeadlessFrontEnd&) = delete;
  HeadlessFrontEnd& operator=(const HeadlessFrontEnd&) = delete;

  // Before Run; none (the default) when no service manager listens.
  void SetServiceNotifier(ServiceNotifier* notifier) { service_ = notifier; }

  // Starts logger (made with this front end as its view and on its loop) with
  // logging on at every load, runs the loop until Exit and prints the last line.
  void Run(Logger& logger);

  void Terminate() override;
  void ConfigurationLoading() override;
  void ConfigurationLoaded(const LoadSummary& summary) override;

 private:
  void TakeSignals();
  void TakeShowRequests();
  // Events during a long load of the configuration.
  void Pump();
  void TellService();

  EventLoop& loop_;
  EventSource signals_;
  EventSource show_requests_;
  Logger* logger_ = nullptr;
  ServiceNotifier* service_ = nullptr;
};
