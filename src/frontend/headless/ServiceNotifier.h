#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "frontend/headless/ServiceStatus.h"

// Tells a service manager (systemd, Type=notify) how the logger is doing:
// ready after a load, reloading, stopping, a status line, and watchdog pings.
// The pings go out only while the main loop turns and read cycles complete, so
// a loop that hangs, or a cycle that never ends, lets the manager's watchdog
// run out and restart the program.
class ServiceNotifier {
 public:
  // Sends one notification of "NAME=VALUE" lines.
  using Sender = std::function<void(const std::string&)>;
  // Milliseconds of a monotonic clock.
  using Clock = std::function<int64_t()>;

  // A cycle that has not completed for this many cycle periods counts as hung.
  static constexpr int64_t kHungCyclePeriods = 3;
  // A status that differs only in its row count goes out at most this often.
  static constexpr int64_t kRowsRefreshMs = 10000;

  // watchdog_ms: the manager's watchdog time (0: it does not watch); a ping
  // goes out every half of it. cycle_period_ms: how often the loop completes
  // a read cycle.
  ServiceNotifier(Sender send, Clock clock, int64_t watchdog_ms, int64_t cycle_period_ms);

  // For a program started by a service manager (NOTIFY_SOCKET set), a notifier
  // that sends through it, with the watchdog time the manager gave; otherwise
  // nullptr.
  static std::unique_ptr<ServiceNotifier> FromEnvironment(Clock clock, int64_t cycle_period_ms);

  // A load of the configuration has ended: READY=1.
  void Loaded();
  // A reload begins: RELOADING=1 with the time, until the next Loaded.
  void Reloading();
  // No reload is in progress any more: READY=1 if a reload that began never
  // said it had loaded (it failed), so the manager does not wait for it forever.
  void ReloadOver();
  // The program ends; sent once, and no ping follows.
  void Stopping();
  // STATUS= when the state changed, or the row count after kRowsRefreshMs.
  void SetStatus(const ServiceStatus& status);
  // The main loop turns; completed_cycles counts the read cycles that ended.
  void Tick(int64_t completed_cycles);
  // Milliseconds until Tick has a ping to send, at least 0; -1 when none will.
  int64_t MillisecondsToNextPing() const;

  int64_t WatchdogMs() const { return watchdog_ms_; }

 private:
  void SendStatus(const ServiceStatus& status, int64_t now);

  Sender send_;
  Clock clock_;
  const int64_t watchdog_ms_;
  const int64_t cycle_period_ms_;
  bool ready_ = false;
  bool reloading_ = false;
  bool stopping_ = false;
  int64_t cycles_seen_ = -1;
  int64_t last_progress_ = 0;
  int64_t next_ping_ = 0;
  bool status_sent_ = false;
  ServiceStatus last_status_;
  int64_t last_status_at_ = 0;
};
