#include "frontend/headless/HeadlessFrontEnd.h"

#include <poll.h>

#include <algorithm>
#include <csignal>

#include "frontend/headless/ServiceNotifier.h"
#include "logger/Logger.h"

HeadlessFrontEnd::HeadlessFrontEnd(std::ostream& out, EventSource signals,
                                   EventSource show_requests, Ticks ticks, bool priority_prefixes)
    : HeadlessView(out, priority_prefixes),
      signals_(std::move(signals)),
      show_requests_(std::move(show_requests)),
      ticks_(std::move(ticks)) {}

void HeadlessFrontEnd::StartShowReadTimer() {
  show_read_due_ = ticks_() + Logger::kShowReadInterval;
}

void HeadlessFrontEnd::Run(Logger& logger) {
  logger_ = &logger;
  logger.SetLoadPump([this] { Pump(); });
  logger.SetStartOnLoad(true);
  logger.Initialize();
  const int64_t start = ticks_();
  read_due_ = start + Logger::kReadInterval;
  reload_due_ = start + Logger::kReloadInterval;
  // A signal that came during the first load counts as well.
  HandleEvents();
  TellService();
  while (!terminated_) {
    pollfd fds[3] = {{signals_.handle, POLLIN, 0},
                     {show_requests_.handle, POLLIN, 0},
                     {logger.ResultHandle(), POLLIN, 0}};
    poll(fds, 3, PollTimeout());  // EINTR and time-outs alike go round once more
    HandleEvents();
    if (!terminated_ && (fds[2].revents & POLLIN) != 0) logger.ResultsArrived();
    if (!terminated_) RunDueTimers();
    TellService();
  }
  if (service_ != nullptr) service_->Stopping();
  Exiting(logger.Status());
  logger.SetLoadPump({});
  logger_ = nullptr;
}

int HeadlessFrontEnd::PollTimeout() const {
  const int64_t now = ticks_();
  int64_t due = std::min(read_due_, reload_due_);
  if (show_read_due_ >= 0) due = std::min(due, show_read_due_);
  if (service_ != nullptr) {
    const int64_t ping = service_->MillisecondsToNextPing();
    if (ping >= 0) due = std::min(due, now + ping);
  }
  int64_t timeout = std::clamp<int64_t>(due - now, 0, Logger::kReloadInterval);
  if (logger_ != nullptr) {
    const int64_t deadline = logger_->MillisecondsToDeadline();
    if (deadline >= 0) timeout = std::min(timeout, deadline);
  }
  return static_cast<int>(timeout);
}

void HeadlessFrontEnd::Pump() {
  // Only a long load runs this: signals and show requests go on meanwhile, and
  // the watchdog stays fed while the load's cycle has not run on too long.
  pollfd fds[2] = {{signals_.handle, POLLIN, 0}, {show_requests_.handle, POLLIN, 0}};
  if (poll(fds, 2, 0) > 0) HandleEvents();
  if (service_ != nullptr && logger_ != nullptr) service_->Tick(logger_->ReadTimerPasses());
}

void HeadlessFrontEnd::TellService() {
  if (service_ == nullptr || logger_ == nullptr) return;
  // Between handlers no load can be in progress.
  service_->ReloadOver();
  service_->Tick(logger_->ReadTimerPasses());
  service_->SetStatus(logger_->Status());
}

void HeadlessFrontEnd::Terminate() {
  terminated_ = true;
  if (service_ != nullptr) service_->Stopping();
}

void HeadlessFrontEnd::ConfigurationLoading() {
  if (service_ != nullptr) service_->Reloading();
}

void HeadlessFrontEnd::ConfigurationLoaded(const LoadSummary& summary) {
  HeadlessView::ConfigurationLoaded(summary);
  if (service_ != nullptr) service_->Loaded();
}

void HeadlessFrontEnd::HandleEvents() {
  if (logger_ == nullptr) return;
  if (signals_.take) {
    while (const int signal = signals_.take()) {
      if (signal == SIGTERM || signal == SIGINT) {
        logger_->Exit();
      } else if (signal == SIGHUP) {
        logger_->ReloadNow();
      }
    }
  }
  if (show_requests_.take) {
    while (show_requests_.take() != 0) logger_->Open();
  }
}

void HeadlessFrontEnd::RunDueTimers() {
  // A timer that fell behind (a long cycle) fires once and then keeps its
  // rhythm from now on, as a window system's timer would.
  auto fire = [this](int64_t& due, int64_t interval) {
    const int64_t now = ticks_();
    if (now < due) return false;
    due += interval;
    if (due <= now) due = now + interval;
    return true;
  };
  if (show_read_due_ >= 0 && ticks_() >= show_read_due_) {
    show_read_due_ = -1;
    logger_->OnShowReadTimer();
  }
  if (logger_->MillisecondsToDeadline() == 0) logger_->OnDeadlineTimer();
  if (fire(reload_due_, Logger::kReloadInterval)) logger_->OnReloadTimer();
  if (fire(read_due_, Logger::kReadInterval)) logger_->OnReadTimer();
}
