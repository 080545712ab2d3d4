#include "frontend/headless/HeadlessFrontEnd.h"

#include <csignal>

#include "frontend/headless/ServiceNotifier.h"
#include "logger/Logger.h"
#include "loop/EventLoop.h"

HeadlessFrontEnd::HeadlessFrontEnd(std::ostream& out, EventLoop& loop, EventSource signals,
                                   EventSource show_requests, bool priority_prefixes)
    : HeadlessView(out, priority_prefixes),
      loop_(loop),
      signals_(std::move(signals)),
      show_requests_(std::move(show_requests)) {
  if (signals_.take) loop_.Watch(signals_.handle, [this] { TakeSignals(); });
  if (show_requests_.take) loop_.Watch(show_requests_.handle, [this] { TakeShowRequests(); });
}

HeadlessFrontEnd::~HeadlessFrontEnd() {
  loop_.Unwatch(signals_.handle);
  loop_.Unwatch(show_requests_.handle);
}

void HeadlessFrontEnd::Run(Logger& logger) {
  logger_ = &logger;
  logger.SetLoadPump([this] { Pump(); });
  logger.SetStartOnLoad(true);
  logger.Initialize();
  TellService();
  while (!loop_.Quitting()) {
    loop_.RunOnce(service_ != nullptr ? service_->MillisecondsToNextPing() : -1);
    TellService();
  }
  if (service_ != nullptr) service_->Stopping();
  Exiting(logger.Status());
  logger.SetLoadPump({});
  logger_ = nullptr;
}

void HeadlessFrontEnd::Pump() {
  // Only a long load runs this: signals and show requests go on meanwhile (the
  // logger's own events wait for the load's end), and the watchdog stays fed
  // while the load's cycle has not run on too long.
  loop_.Dispatch();
  if (service_ != nullptr && logger_ != nullptr) service_->Tick(logger_->ReadTimerPasses());
}

void HeadlessFrontEnd::TellService() {
  if (service_ == nullptr || logger_ == nullptr) return;
  // Between turns of the loop no load can be in progress.
  service_->ReloadOver();
  service_->Tick(logger_->ReadTimerPasses());
  service_->SetStatus(logger_->Status());
}

void HeadlessFrontEnd::Terminate() {
  loop_.Quit();
  if (service_ != nullptr) service_->Stopping();
}

void HeadlessFrontEnd::ConfigurationLoading() {
  if (service_ != nullptr) service_->Reloading();
}

void HeadlessFrontEnd::ConfigurationLoaded(const LoadSummary& summary) {
  HeadlessView::ConfigurationLoaded(summary);
  if (service_ != nullptr) service_->Loaded();
}

void HeadlessFrontEnd::TakeSignals() {
  if (logger_ == nullptr) return;  // only Run dispatches
  while (const int signal = signals_.take()) {
    if (signal == SIGTERM || signal == SIGINT) {
      logger_->Exit();
    } else if (signal == SIGHUP) {
      logger_->ReloadNow();
    }
  }
}

void HeadlessFrontEnd::TakeShowRequests() {
  if (logger_ == nullptr) return;
  while (show_requests_.take() != 0) logger_->Open();
}
