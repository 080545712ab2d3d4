#pragma once

#include <cstdint>
#include <functional>
#include <ostream>

#include "app/HeadlessView.h"

class TfmMain;
class ServiceNotifier;

// A descriptor that becomes readable when something is waiting, and the
// function that takes one waiting item (0 when none is left).
struct TEventSource {
  int Handle = -1;
  std::function<int()> Take;
};

// The front end without a window: a plain loop that drives the logger's timers
// (read 200 ms, reload 10 s, read flash 150 ms, the cycle's deadline), hands it
// the controllers' answers when their descriptor becomes readable, and turns
// signals and show requests into the logger's actions: SIGTERM and SIGINT Exit,
// SIGHUP a reload request, a show request Open (there is nothing to show). Under a
// service manager it keeps the manager told through a ServiceNotifier.
class THeadlessFrontEnd : public THeadlessView {
 public:
  // Milliseconds of a monotonic clock.
  using TTicks = std::function<int64_t()>;

  THeadlessFrontEnd(std::ostream& AOut, TEventSource ASignals, TEventSource AShowRequests,
                    TTicks ATicks = SteadyMilliseconds, bool APriorityPrefixes = false);

  // Before Run; none (the default) when no service manager listens.
  void SetServiceNotifier(ServiceNotifier* ANotifier) { fService = ANotifier; }

  // Starts ALogger (made with this front end as its view) with logging on at
  // every load, runs it until Exit and prints the last line.
  void Run(TfmMain& ALogger);

  void StartShowReadTimer() override;
  void StopShowReadTimer() override { fShowReadDue = -1; }
  void Terminate() override;
  void ConfigurationLoading() override;
  void ConfigurationLoaded(const TLoadSummary& ASummary) override;

  static int64_t SteadyMilliseconds();

 private:
  void HandleEvents();
  // Events during a long load of the configuration.
  void Pump();
  void RunDueTimers();
  int PollTimeout() const;
  void TellService();

  TEventSource fSignals;
  TEventSource fShowRequests;
  TTicks fTicks;
  TfmMain* fLogger = nullptr;
  ServiceNotifier* fService = nullptr;
  bool fTerminated = false;
  int64_t fReadDue = 0;
  int64_t fReloadDue = 0;
  int64_t fShowReadDue = -1;  // -1: the flash timer is off
};
