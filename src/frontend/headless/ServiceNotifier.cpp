#include "frontend/headless/ServiceNotifier.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

#include "model/Time.h"

ServiceNotifier::ServiceNotifier(Sender send, Clock clock, int64_t watchdog_ms,
                                 int64_t cycle_period_ms)
    : send_(std::move(send)),
      clock_(std::move(clock)),
      watchdog_ms_(watchdog_ms),
      cycle_period_ms_(cycle_period_ms) {
  last_progress_ = next_ping_ = clock_();
}

std::unique_ptr<ServiceNotifier> ServiceNotifier::FromEnvironment(Clock clock,
                                                                  int64_t cycle_period_ms) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || socket[0] == '\0') return nullptr;
  uint64_t usec = 0;
  // Also checks WATCHDOG_PID, so a child that inherited the variables stays quiet.
  const int64_t watchdog_ms =
      sd_watchdog_enabled(0, &usec) > 0 ? static_cast<int64_t>(usec / 1000) : 0;
  return std::make_unique<ServiceNotifier>(
      [](const std::string& message) { sd_notify(0, message.c_str()); }, std::move(clock),
      watchdog_ms, cycle_period_ms);
}

void ServiceNotifier::Loaded() {
  if (stopping_) return;
  ready_ = true;
  reloading_ = false;
  send_("READY=1");
}

void ServiceNotifier::ReloadOver() {
  if (reloading_) Loaded();
}

void ServiceNotifier::Reloading() {
  // The first load is the start, not a reload: the manager waits for READY=1.
  if (!ready_ || stopping_) return;
  // The manager matches the time against its reload request (systemd 253 and
  // later); earlier versions just show the unit as reloading.
  reloading_ = true;
  send_("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(MonotonicNanoseconds() / 1000));
}

void ServiceNotifier::Stopping() {
  if (stopping_) return;
  stopping_ = true;
  send_("STOPPING=1");
}

void ServiceNotifier::SetStatus(const ServiceStatus& status) {
  if (stopping_) return;
  const int64_t now = clock_();
  if (!status_sent_ || !status.SameStateAs(last_status_) ||
      (status.rows != last_status_.rows && now - last_status_at_ >= kRowsRefreshMs)) {
    SendStatus(status, now);
  }
}

void ServiceNotifier::SendStatus(const ServiceStatus& status, int64_t now) {
  send_("STATUS=" + status.Text());
  status_sent_ = true;
  last_status_ = status;
  last_status_at_ = now;
}

void ServiceNotifier::Tick(int64_t completed_cycles) {
  const int64_t now = clock_();
  if (completed_cycles != cycles_seen_) {
    cycles_seen_ = completed_cycles;
    last_progress_ = now;
  }
  if (watchdog_ms_ <= 0 || stopping_ || now < next_ping_) return;
  if (now - last_progress_ > kHungCyclePeriods * cycle_period_ms_) return;
  send_("WATCHDOG=1");
  next_ping_ = now + watchdog_ms_ / 2;
}

int64_t ServiceNotifier::MillisecondsToNextPing() const {
  if (watchdog_ms_ <= 0 || stopping_) return -1;
  const int64_t now = clock_();
  // While a cycle hangs there is nothing to send; look again a period later.
  if (now - last_progress_ > kHungCyclePeriods * cycle_period_ms_) return cycle_period_ms_;
  return next_ping_ > now ? next_ping_ - now : 0;
}
