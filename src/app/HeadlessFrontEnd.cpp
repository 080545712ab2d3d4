/*
 * Runs the logger in a single thread around one poll call. Run loads the configuration, then
 * loops: it sleeps until a descriptor is readable or the nearest timer is due, handles signals and
 * show requests, passes on arrived results, fires due timers and reports to the service notifier.
 * Terminate only sets a flag, which the loop tests between these steps, so no handler is cut
 * short. During a long load the logger calls Pump, which stands in for the loop.
 */
#include "app/HeadlessFrontEnd.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <csignal>

#include "app/Logger.h"
#include "app/ServiceNotifier.h"

THeadlessFrontEnd::THeadlessFrontEnd(std::ostream& AOut, TEventSource ASignals,
                                     TEventSource AShowRequests, TTicks ATicks,
                                     bool APriorityPrefixes)
    : THeadlessView(AOut, APriorityPrefixes),
      fSignals(std::move(ASignals)),
      fShowRequests(std::move(AShowRequests)),
      fTicks(std::move(ATicks)) {}

int64_t THeadlessFrontEnd::SteadyMilliseconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Starting it again while it is running moves the due time back, so the flash ends one full
// interval after the last start.
void THeadlessFrontEnd::StartShowReadTimer() {
  fShowReadDue = fTicks() + TfmMain::ShowReadInterval;
}

void THeadlessFrontEnd::Run(TfmMain& ALogger) {
  fLogger = &ALogger;
  // The pump has to be in place before FormCreate, since the first load can already need it.
  ALogger.SetLoadPump([this] { Pump(); });
  ALogger.SetStartOnLoad(true);
  ALogger.FormCreate();
  const int64_t start = fTicks();
  // Both periods count from the end of the first load, so a slow load does not leave them overdue
  // at once.
  fReadDue = start + TfmMain::ReadInterval;
  fReloadDue = start + TfmMain::ReloadInterval;
  // A signal that came during the first load counts as well.
  HandleEvents();
  TellService();
  while (!fTerminated) {
    pollfd fds[3] = {{fSignals.Handle, POLLIN, 0},
                     {fShowRequests.Handle, POLLIN, 0},
                     {ALogger.ResultHandle(), POLLIN, 0}};
    poll(fds, 3, PollTimeout());  // EINTR and time-outs alike go round once more
    HandleEvents();
    // HandleEvents may have ended the run, after which neither results nor timers are passed to
    // the logger.
    if (!fTerminated && (fds[2].revents & POLLIN) != 0) ALogger.ResultsArrived();
    if (!fTerminated) RunDueTimers();
    TellService();
  }
  if (fService != nullptr) fService->Stopping();
  Exiting(ALogger.Counters());
  // The pump holds a pointer to this object, so it is taken back before the logger is let go.
  ALogger.SetLoadPump({});
  fLogger = nullptr;
}

int THeadlessFrontEnd::PollTimeout() const {
  const int64_t now = fTicks();
  int64_t due = std::min(fReadDue, fReloadDue);
  if (fShowReadDue >= 0) due = std::min(due, fShowReadDue);
  if (fService != nullptr) {
    const int64_t ping = fService->MillisecondsToNextPing();
    if (ping >= 0) due = std::min(due, now + ping);
  }
  // Zero as the lower bound matters: an overdue timer would give a negative time-out, which poll
  // takes as waiting without end. The upper bound keeps the value within int.
  int64_t timeout = std::clamp<int64_t>(due - now, 0, TfmMain::ReloadInterval);
  if (fLogger != nullptr) {
    const int64_t deadline = fLogger->MillisecondsToDeadline();
    // A negative deadline means that none is set; zero makes poll return at once so that
    // RunDueTimers can fire it.
    if (deadline >= 0) timeout = std::min(timeout, deadline);
  }
  return static_cast<int>(timeout);
}

void THeadlessFrontEnd::Pump() {
  // Only a long load runs this: signals and show requests go on meanwhile, and
  // the watchdog stays fed while the load's cycle has not run on too long.
  pollfd fds[2] = {{fSignals.Handle, POLLIN, 0}, {fShowRequests.Handle, POLLIN, 0}};
  // A zero time-out, so the load is not held up when nothing is waiting.
  if (poll(fds, 2, 0) > 0) HandleEvents();
  if (fService != nullptr && fLogger != nullptr) fService->Tick(fLogger->ReadTimerPasses());
}

void THeadlessFrontEnd::TellService() {
  if (fService == nullptr || fLogger == nullptr) return;
  // Between handlers no load can be in progress.
  fService->ReloadOver();
  fService->Tick(fLogger->ReadTimerPasses());
  fService->SetStatus(ServiceStatusOf(*fLogger));
}

void THeadlessFrontEnd::Terminate() {
  fTerminated = true;
  if (fService != nullptr) fService->Stopping();
}

void THeadlessFrontEnd::ConfigurationLoading() {
  if (fService != nullptr) fService->Reloading();
}

void THeadlessFrontEnd::ConfigurationLoaded(const TLoadSummary& ASummary) {
  THeadlessView::ConfigurationLoaded(ASummary);
  if (fService != nullptr) fService->Loaded();
}

void THeadlessFrontEnd::HandleEvents() {
  if (fLogger == nullptr) return;
  if (fSignals.Take) {
    // Takes until the source is empty, as one wake-up can stand for several signals. Signals other
    // than these three are taken and dropped.
    while (const int signal = fSignals.Take()) {
      if (signal == SIGTERM || signal == SIGINT) {
        fLogger->acExitExecute();
      } else if (signal == SIGHUP) {
        fLogger->ReloadNow();
      }
    }
  }
  if (fShowRequests.Take) {
    while (fShowRequests.Take() != 0) fLogger->acOpenExecute();
  }
}

void THeadlessFrontEnd::RunDueTimers() {
  // A timer that fell behind (a long cycle) fires once and then keeps its
  // rhythm from now on, as a window system's timer would.
  auto fire = [this](int64_t& ADue, int64_t AInterval) {
    const int64_t now = fTicks();
    if (now < ADue) return false;
    ADue += AInterval;
    // With an interval of 200 and a due time of 1000, firing at 1050 sets 1200 and keeps the beat;
    // firing at 1500 sets 1700 instead of catching up on the missed ticks.
    if (ADue <= now) ADue = now + AInterval;
    return true;
  };
  if (fShowReadDue >= 0 && fTicks() >= fShowReadDue) {
    // Switched off before the call, so that a handler which starts the flash timer again is not
    // overruled.
    fShowReadDue = -1;
    fLogger->timShowReadTimer();
  }
  if (fLogger->MillisecondsToDeadline() == 0) fLogger->timDeadlineTimer();
  if (fire(fReloadDue, TfmMain::ReloadInterval)) fLogger->timReloadTimer();
  if (fire(fReadDue, TfmMain::ReadInterval)) fLogger->timReadTimer();
}
