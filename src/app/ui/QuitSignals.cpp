#include "app/ui/QuitSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>

namespace {

constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
// The self-pipe: the handler may only write, the event loop reads.
int gPipe[2] = {-1, -1};

}  // namespace

void TQuitSignals::Handler(int ASignal) {
  const int saved = errno;
  const char c = static_cast<char>(ASignal);
  // A full pipe already holds a request; nothing is lost by dropping this one.
  [[maybe_unused]] const ssize_t n = write(gPipe[1], &c, 1);
  errno = saved;
}

TQuitSignals::TQuitSignals(std::function<void()> AOnQuit, QObject* AParent)
    : QObject(AParent), fOnQuit(std::move(AOnQuit)) {
  if (gPipe[0] >= 0 || pipe2(gPipe, O_NONBLOCK | O_CLOEXEC) != 0) return;
  fNotifier = new QSocketNotifier(gPipe[0], QSocketNotifier::Read, this);
  connect(fNotifier, &QSocketNotifier::activated, this, [this] {
    char buf[16];
    while (read(gPipe[0], buf, sizeof buf) > 0) {
    }
    if (fOnQuit) fOnQuit();
  });
  struct sigaction sa {};
  sa.sa_handler = &TQuitSignals::Handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &sa, &fOld[i]);
}

TQuitSignals::~TQuitSignals() {
  if (fNotifier == nullptr) return;
  for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &fOld[i], nullptr);
  delete fNotifier;
  close(gPipe[0]);
  close(gPipe[1]);
  gPipe[0] = gPipe[1] = -1;
}
